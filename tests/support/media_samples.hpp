// Small photos and videos built byte by byte, with the metadata a phone
// writes: Exif capture dates (in a JPEG's APP1, in a HEIF "Exif" item laid
// out the ways iPhones and libheif lay it out), and an MP4's movie header.
// Only what the date reader looks at is real; the pixels are not.
#pragma once

#include <cstdint>
#include <string>

namespace media_samples {

inline void put16le(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32le(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put_be(std::string& s, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A little-endian TIFF whose Exif IFD holds `date` under `date_tag`
// (0x9003 DateTimeOriginal, 0x9004 DateTimeDigitized) and, when given,
// `offset` under the matching OffsetTime tag (0x9011 or 0x9012).
inline std::string exif_tiff(const std::string& date, const std::string& offset = "",
                             std::uint16_t date_tag = 0x9003) {
  std::string t = "II";
  put16le(t, 42);
  put32le(t, 8);
  // IFD0: only the pointer to the Exif IFD.
  put16le(t, 1);
  put16le(t, 0x8769);
  put16le(t, 4);
  put32le(t, 1);
  put32le(t, 26);
  put32le(t, 0);
  const std::uint16_t entries = offset.empty() ? 1 : 2;
  const std::uint32_t data = 26 + 2 + 12 * entries + 4;
  const std::string date_text = date + std::string(1, '\0');
  const std::string offset_text = offset + std::string(1, '\0');
  put16le(t, entries);
  put16le(t, date_tag);
  put16le(t, 2);  // ASCII
  put32le(t, static_cast<std::uint32_t>(date_text.size()));
  put32le(t, data);
  if (!offset.empty()) {
    put16le(t, date_tag == 0x9003 ? 0x9011 : 0x9012);
    put16le(t, 2);
    put32le(t, static_cast<std::uint32_t>(offset_text.size()));
    if (offset_text.size() <= 4) {
      std::string inline_value = offset_text + std::string(4 - offset_text.size(), '\0');
      t += inline_value;
    } else {
      put32le(t, data + static_cast<std::uint32_t>(date_text.size()));
    }
  }
  put32le(t, 0);
  t += date_text;
  if (!offset.empty() && offset_text.size() > 4) t += offset_text;
  return t;
}

// A JPEG: SOI, APP1 "Exif" with `tiff`, a few bytes of scan, EOI.
inline std::string jpeg(const std::string& tiff) {
  std::string j = "\xFF\xD8";
  j += "\xFF\xE1";
  put_be(j, 2 + 6 + tiff.size(), 2);
  j += std::string("Exif\0\0", 6);
  j += tiff;
  j += "\xFF\xDA";
  put_be(j, 8, 2);
  j += std::string(6, '\x01');
  j += std::string(64, '\x55');
  j += "\xFF\xD9";
  return j;
}

inline std::string box(const std::string& type, const std::string& content) {
  std::string b;
  put_be(b, 8 + content.size(), 4);
  return b + type + content;
}
inline std::string full_box(const std::string& type, int version, const std::string& content) {
  std::string v;
  put_be(v, static_cast<std::uint64_t>(version) << 24, 4);
  return box(type, v + content);
}

enum class ExifPlace {
  iphone,      // iloc v0, absolute offset; the item opens with offset 6 then "Exif\0\0"
  base_offset, // iloc v1 with a base offset, the item opening with offset 0 (libheif's heif-enc)
  in_idat,     // iloc v1, construction method 1: the item inside the meta box's "idat"
};

// A HEIC still image whose Exif item holds `tiff`.
inline std::string heic(const std::string& tiff, ExifPlace place = ExifPlace::iphone) {
  const std::string ftyp = box("ftyp", std::string("heic") + std::string(4, '\0') + "mif1heic");
  std::string item;
  if (place == ExifPlace::iphone) {
    put_be(item, 6, 4);
    item += std::string("Exif\0\0", 6);
  } else {
    put_be(item, 0, 4);
  }
  item += tiff;
  const std::string hdlr = full_box("hdlr", 0, std::string(4, '\0') + "pict" + std::string(12, '\0') + '\0');
  std::string infe_content;
  put_be(infe_content, 1, 2);  // item 1
  put_be(infe_content, 0, 2);
  infe_content += "Exif";
  infe_content += '\0';
  std::string hvc1_content;
  put_be(hvc1_content, 2, 2);  // item 2: the picture, never read
  put_be(hvc1_content, 0, 2);
  hvc1_content += "hvc1";
  hvc1_content += '\0';
  std::string iinf_content;
  put_be(iinf_content, 2, 2);
  iinf_content += full_box("infe", 2, hvc1_content) + full_box("infe", 2, infe_content);
  const std::string iinf = full_box("iinf", 0, iinf_content);
  const std::string pixels(40, '\x33');

  // The iloc's size does not depend on the offsets in it: built twice.
  auto build = [&](std::uint64_t mdat_content) {
    std::string iloc_content;
    std::string idat;
    if (place == ExifPlace::iphone) {
      iloc_content += '\x44';
      iloc_content += '\x00';
      put_be(iloc_content, 2, 2);
      put_be(iloc_content, 2, 2);  // the picture first
      put_be(iloc_content, 0, 2);
      put_be(iloc_content, 1, 2);
      put_be(iloc_content, mdat_content + item.size(), 4);
      put_be(iloc_content, pixels.size(), 4);
      put_be(iloc_content, 1, 2);
      put_be(iloc_content, 0, 2);
      put_be(iloc_content, 1, 2);
      put_be(iloc_content, mdat_content, 4);
      put_be(iloc_content, item.size(), 4);
      return ftyp + full_box("meta", 0, hdlr + iinf + full_box("iloc", 0, iloc_content));
    }
    iloc_content += '\x44';
    iloc_content += '\x40';  // base offsets of 4 bytes
    put_be(iloc_content, 2, 2);
    put_be(iloc_content, 2, 2);
    put_be(iloc_content, 0, 2);  // construction method 0
    put_be(iloc_content, 0, 2);
    put_be(iloc_content, mdat_content, 4);
    put_be(iloc_content, 1, 2);
    put_be(iloc_content, item.size(), 4);
    put_be(iloc_content, pixels.size(), 4);
    put_be(iloc_content, 1, 2);
    put_be(iloc_content, place == ExifPlace::in_idat ? 1 : 0, 2);
    put_be(iloc_content, 0, 2);
    put_be(iloc_content, place == ExifPlace::in_idat ? 0 : mdat_content, 4);
    put_be(iloc_content, 1, 2);
    put_be(iloc_content, 0, 4);
    put_be(iloc_content, item.size(), 4);
    if (place == ExifPlace::in_idat) idat = box("idat", item);
    return ftyp + full_box("meta", 0, hdlr + iinf + full_box("iloc", 1, iloc_content) + idat);
  };
  const std::string head = build(0);
  const std::string mdat_body = place == ExifPlace::in_idat ? std::string(item.size(), '\0') + pixels : item + pixels;
  return build(head.size() + 8) + box("mdat", mdat_body);
}

// An MP4: "ftyp", `mdat_bytes` of media, then "moov" with an "mvhd" of
// `version` (0: 32-bit times, 1: 64-bit) saying `created_1904` (seconds
// since 1904-01-01 UTC). With `moov_first`, the movie header leads (a
// file made for streaming).
inline std::string mp4(std::uint64_t created_1904, int version = 0, std::size_t mdat_bytes = 256,
                       bool moov_first = false) {
  const std::string ftyp = box("ftyp", std::string("isom") + std::string(3, '\0') + '\x01' + "isomavc1mp41");
  std::string mvhd;
  const int width = version == 1 ? 8 : 4;
  put_be(mvhd, created_1904, width);
  put_be(mvhd, created_1904, width);
  put_be(mvhd, 1000, 4);   // timescale
  put_be(mvhd, 5000, width);  // duration
  put_be(mvhd, 0x00010000, 4);
  put_be(mvhd, 0x0100, 2);
  mvhd += std::string(10 + 36 + 24, '\0');
  put_be(mvhd, 2, 4);
  const std::string moov = box("moov", full_box("mvhd", version, mvhd) + box("trak", std::string(32, '\0')));
  const std::string mdat = box("mdat", std::string(mdat_bytes, '\x42'));
  return moov_first ? ftyp + moov + mdat : ftyp + mdat + moov;
}

// Seconds from 1904-01-01 to the given Unix time.
inline std::uint64_t since_1904(std::int64_t unix_seconds) { return static_cast<std::uint64_t>(unix_seconds + 2082844800); }

}  // namespace media_samples
