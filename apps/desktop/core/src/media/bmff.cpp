/*
 * Finds a creation date in ISO base media files by walking the top-level boxes through a
 * ReadBudget. A "meta" box yields Exif bytes through its iinf, iloc and idat children, and a
 * "moov" box yields the time in its "mvhd". Box headers in the file are read on demand with
 * box_at. The meta box is read whole into memory and parsed there with inner_boxes and Cursor.
 * Each walk has a cap on boxes or entries, and each length is checked against its container before
 * use.
 */
#include "media/bmff.hpp"

#include <array>
#include <cstring>

namespace server::media {

namespace {

// Packs four characters most significant first, so fourcc("ftyp") equals big_endian of the four
// type bytes read from a box header.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(static_cast<unsigned char>(s[0])) << 24 | std::uint32_t(static_cast<unsigned char>(s[1])) << 16 |
         std::uint32_t(static_cast<unsigned char>(s[2])) << 8 | std::uint32_t(static_cast<unsigned char>(s[3]));
}

// Folds up to 8 bytes, most significant first: 00 00 01 00 gives 256.
std::uint64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// A box: where its content starts and how long it is.
struct Box {
  std::uint32_t type = 0;
  std::uint64_t content = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return content + length; }
};

// The header of the box at `at`, which must end by `end`.
std::optional<Box> box_at(ReadBudget& budget, std::uint64_t at, std::uint64_t end) {
  std::array<unsigned char, 16> head{};
  // end - at is tested only after end >= at is known, so the subtraction cannot wrap.
  if (end < at || end - at < 8 || !budget.read_exact(at, std::span(head).first(8))) return std::nullopt;
  std::uint64_t size = big_endian(head.data(), 4);
  std::uint64_t header = 8;
  // A size of 1 means a 64-bit size follows, which makes the header 16 bytes. A size of 0 means
  // the box runs to the end of its container.
  if (size == 1) {
    if (end - at < 16 || !budget.read_exact(at + 8, std::span(head).subspan(8, 8))) return std::nullopt;
    size = big_endian(head.data() + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = end - at;  // to the end of what holds it
  }
  // The size must cover its own header and fit before end. A box at 100 with size 24 has content
  // from 108, 16 bytes long.
  if (size < header || size > end - at) return std::nullopt;
  return Box{static_cast<std::uint32_t>(big_endian(head.data() + 4, 4)), at + header, size - header};
}

// Reads numbers out of bytes already in memory; once past the end, every
// read gives 0 and ok() turns false.
class Cursor {
 public:
  explicit Cursor(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t take(std::size_t width) {
    // pos_ never passes bytes_.size(), so this subtraction cannot wrap. A width of 0 returns 0 and
    // leaves ok() true, which iloc relies on for absent fields.
    if (!ok_ || width > bytes_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t v = big_endian(bytes_.data() + pos_, static_cast<int>(width));
    pos_ += width;
    return v;
  }
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A child box inside bytes in memory: [content, content + length) of `bytes`.
struct InnerBox {
  std::uint32_t type = 0;
  std::span<const unsigned char> content;
};

std::vector<InnerBox> inner_boxes(std::span<const unsigned char> bytes, std::size_t max_boxes) {
  std::vector<InnerBox> boxes;
  std::size_t at = 0;
  // Stops quietly at the first malformed box and keeps the boxes found before it. max_boxes bounds
  // the work.
  while (bytes.size() - at >= 8 && boxes.size() < max_boxes) {
    std::uint64_t size = big_endian(bytes.data() + at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (bytes.size() - at < 16) break;
      size = big_endian(bytes.data() + at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < header || size > bytes.size() - at) break;
    boxes.push_back({static_cast<std::uint32_t>(big_endian(bytes.data() + at + 4, 4)),
                     bytes.subspan(at + header, static_cast<std::size_t>(size) - header)});
    // size was already checked against bytes.size() - at, so the casts keep its value.
    at += static_cast<std::size_t>(size);
  }
  return boxes;
}

// The item id of the first "Exif" item in "iinf".
std::optional<std::uint32_t> exif_item(std::span<const unsigned char> iinf) {
  Cursor c(iinf);
  // Version, then three flag bytes that are skipped.
  const auto version = c.take(1);
  c.take(3);
  c.take(version == 0 ? 2 : 4);  // entry count: the boxes themselves say it
  if (!c.ok()) return std::nullopt;
  for (const InnerBox& infe : inner_boxes(iinf.subspan(c.pos()), 4096)) {
    if (infe.type != fourcc("infe")) continue;
    Cursor e(infe.content);
    const auto infe_version = e.take(1);
    e.take(3);
    // Version 2 stores a 16-bit item id, and later versions store a 32-bit one.
    if (infe_version < 2) continue;  // no item types before version 2
    const auto id = e.take(infe_version == 2 ? 2 : 4);
    e.take(2);  // protection index
    const auto type = e.take(4);
    // e.ok() rejects a truncated infe whose type would read as 0.
    if (e.ok() && type == fourcc("Exif")) return static_cast<std::uint32_t>(id);
  }
  return std::nullopt;
}

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ItemPlace {
  int construction = 0;  // 0: in the file; 1: in "idat"
  std::vector<Extent> extents;
};

// Where item `id` lies, from "iloc" (versions 0 to 2).
std::optional<ItemPlace> item_place(std::span<const unsigned char> iloc, std::uint32_t id) {
  Cursor c(iloc);
  const auto version = c.take(1);
  c.take(3);
  if (version > 2) return std::nullopt;
  const auto sizes = c.take(1);
  const auto more = c.take(1);
  // Four nibbles give the field widths. For 0x44 and 0x40, offsets and lengths are 4 bytes, the
  // base is 4, and the index is 0.
  const auto offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
  const auto index_size = version == 0 ? 0 : more & 15;
  // Only widths 0, 4 and 8 are accepted, so each take fits the 8 bytes that big_endian can fold.
  for (auto s : {offset_size, length_size, base_size, index_size}) {
    if (s != 0 && s != 4 && s != 8) return std::nullopt;
  }
  const auto count = c.take(version < 2 ? 2 : 4);
  // Entries before the wanted one are still parsed, to move the cursor past them. The loop ends
  // once the cursor runs out.
  for (std::uint64_t i = 0; i < count && c.ok(); ++i) {
    const auto item = c.take(version < 2 ? 2 : 4);
    ItemPlace place;
    // The construction method is the low four bits of a 16-bit field.
    if (version > 0) place.construction = static_cast<int>(c.take(2) & 15);
    c.take(2);  // data reference
    const auto base = c.take(base_size);
    const auto extents = c.take(2);
    for (std::uint64_t e = 0; e < extents && c.ok(); ++e) {
      c.take(index_size);
      const auto offset = c.take(offset_size);
      const auto length = c.take(length_size);
      // Refuses a base plus offset that would wrap past 64 bits.
      if (base > UINT64_MAX - offset) return std::nullopt;
      place.extents.push_back({base + offset, length});
    }
    // A place is returned only if the whole entry was read within bounds.
    if (c.ok() && item == id) return place;
  }
  return std::nullopt;
}

// The item's bytes, when they are small enough to be Exif.
std::optional<std::vector<unsigned char>> item_bytes(ReadBudget& budget, const ItemPlace& place,
                                                     std::span<const unsigned char> idat) {
  std::vector<unsigned char> bytes;
  for (const Extent& extent : place.extents) {
    // A length of 0 means "to the end of the file": never Exif.
    if (extent.length == 0 || extent.length > max_exif_bytes - bytes.size()) return std::nullopt;
    const std::size_t at = bytes.size();
    bytes.resize(at + static_cast<std::size_t>(extent.length));
    const auto out = std::span(bytes).subspan(at);
    if (place.construction == 0) {
      if (!budget.read_exact(extent.offset, out)) return std::nullopt;
    } else if (place.construction == 1) {
      // Checks the offset first, so idat.size() - offset cannot wrap.
      if (extent.offset > idat.size() || extent.length > idat.size() - extent.offset) return std::nullopt;
      std::memcpy(out.data(), idat.data() + extent.offset, out.size());
    } else {
      // Any other construction method gives no bytes.
      return std::nullopt;
    }
  }
  return bytes;
}

// An Exif item opens with the offset of its TIFF header; some writers
// count it from elsewhere, so a header near the start is looked for too.
std::optional<std::vector<unsigned char>> from_tiff_header(std::vector<unsigned char> item) {
  // Accepts the two TIFF byte-order marks, each followed by 42 in the matching byte order. At
  // least 8 bytes must remain from at.
  auto tiff_at = [&](std::size_t at) {
    if (item.size() < 8 || at > item.size() - 8) return false;
    const unsigned char* p = item.data() + at;
    return (p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) || (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42);
  };
  std::optional<std::size_t> start;
  if (item.size() >= 4) {
    const std::uint64_t said = big_endian(item.data(), 4);
    // said <= item.size() keeps 4 + said from wrapping. For a first word of 6, the header is
    // looked for at 10.
    if (said <= item.size() && tiff_at(4 + static_cast<std::size_t>(said))) start = 4 + static_cast<std::size_t>(said);
  }
  // The fallback scans the first 64 positions, and the first match wins because the loop ends once
  // start is set.
  for (std::size_t at = 0; !start && at < 64 && at < item.size(); ++at) {
    if (tiff_at(at)) start = at;
  }
  if (!start) return std::nullopt;
  item.erase(item.begin(), item.begin() + static_cast<std::ptrdiff_t>(*start));
  return item;
}

std::optional<std::vector<unsigned char>> exif_of_meta(ReadBudget& budget, const Box& meta) {
  // The content opens with version and flags, which subspan(4) skips. The cap bounds the memory
  // read whole.
  if (meta.length > max_meta_bytes || meta.length < 4) return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(meta.length));
  if (!budget.read_exact(meta.content, bytes)) return std::nullopt;
  std::span<const unsigned char> iinf, iloc, idat;
  // A later box of the same type replaces an earlier one.
  for (const InnerBox& box : inner_boxes(std::span<const unsigned char>(bytes).subspan(4), 256)) {
    if (box.type == fourcc("iinf")) iinf = box.content;
    if (box.type == fourcc("iloc")) iloc = box.content;
    if (box.type == fourcc("idat")) idat = box.content;
  }
  // A missing iinf leaves an empty span, so the Cursor fails and no id is found.
  const auto id = exif_item(iinf);
  if (!id) return std::nullopt;
  const auto place = item_place(iloc, *id);
  if (!place) return std::nullopt;
  auto item = item_bytes(budget, *place, idat);
  if (!item) return std::nullopt;
  return from_tiff_header(std::move(*item));
}

std::optional<std::uint64_t> created_of_moov(ReadBudget& budget, const Box& moov) {
  std::uint64_t at = moov.content;
  for (int child = 0; child < 64 && at < moov.end(); ++child) {
    const auto box = box_at(budget, at, moov.end());
    if (!box) return std::nullopt;
    if (box->type == fourcc("mvhd")) {
      std::array<unsigned char, 12> head{};
      if (box->length < 8 || !budget.read_exact(box->content, std::span(head).first(4))) return std::nullopt;
      // Version 1 stores 64-bit times and other versions 32-bit ones. The time comes after the
      // four version and flag bytes and is returned as stored.
      const int width = head[0] == 1 ? 8 : 4;
      if (box->length < 4u + width || !budget.read_exact(box->content + 4, std::span(head).subspan(4, width))) {
        return std::nullopt;
      }
      return big_endian(head.data() + 4, width);
    }
    // box_at guarantees that a child ends by moov.end(), so at only moves forward.
    at = box->end();
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_bmff(std::span<const unsigned char> head) {
  if (head.size() < 8) return false;
  const std::uint64_t size = big_endian(head.data(), 4);
  const std::uint32_t type = static_cast<std::uint32_t>(big_endian(head.data() + 4, 4));
  // An "ftyp" box must be 8 to 4096 bytes. The other listed types accept size 1 or at least 8, and
  // size 0 is refused.
  if (type == fourcc("ftyp")) return size >= 8 && size <= 4096;
  const bool quicktime = type == fourcc("moov") || type == fourcc("mdat") || type == fourcc("wide") ||
                         type == fourcc("free") || type == fourcc("skip");
  return quicktime && (size == 1 || size >= 8);
}

BmffDates read_bmff_dates(ReadBudget& budget) {
  BmffDates dates;
  std::uint64_t at = 0;
  // Caps the walk at 256 top-level boxes. A malformed header ends it with whatever was found.
  for (int n = 0; n < 256 && at < budget.size(); ++n) {
    const auto box = box_at(budget, at, budget.size());
    if (!box) break;
    if (box->type == fourcc("meta") && !dates.exif) dates.exif = exif_of_meta(budget, *box);
    if (box->type == fourcc("moov") && !dates.movie_created_1904) dates.movie_created_1904 = created_of_moov(budget, *box);
    // Either date ends the walk, so at most one field of dates is set.
    if (dates.exif || dates.movie_created_1904) break;  // one date is all a file has
    at = box->end();
  }
  return dates;
}

}  // namespace server::media
