#include "media/capture_date.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // exiv2 0.27 still names std::auto_ptr
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "media/bmff.hpp"

namespace server::media {

namespace {

// Seconds between 1904-01-01 (QuickTime's epoch) and 1970-01-01.
constexpr std::uint64_t quicktime_epoch_offset = 2082844800;

void prepare_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Its XMP toolkit must be set up before threads read files at once,
    // and its warnings about a stranger's malformed file are not ours to print.
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// "+03:00" -> +180 minutes; nothing for anything else.
std::optional<int> zone_minutes(std::string_view offset) {
  while (!offset.empty() && (offset.back() == '\0' || offset.back() == ' ')) offset.remove_suffix(1);
  int hours = 0, minutes = 0;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':' ||
      !digits(offset, 1, 2, hours) || !digits(offset, 4, 2, minutes) || hours > 14 || minutes > 59) {
    return std::nullopt;
  }
  const int total = hours * 60 + minutes;
  return offset[0] == '-' ? -total : total;
}

std::optional<std::string> tag(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end()) return std::nullopt;
  return it->toString();
}

std::optional<std::int64_t> capture_of(const Exiv2::ExifData& exif) {
  static constexpr std::pair<const char*, const char*> dates[] = {
      {"Exif.Photo.DateTimeOriginal", "Exif.Photo.OffsetTimeOriginal"},
      {"Exif.Photo.DateTimeDigitized", "Exif.Photo.OffsetTimeDigitized"},
  };
  for (const auto& [date_key, offset_key] : dates) {
    const auto date = tag(exif, date_key);
    if (!date) continue;
    if (auto ms = exif_time_ms(*date, tag(exif, offset_key).value_or(""))) return ms;
  }
  return std::nullopt;
}

std::optional<std::int64_t> capture_of_tiff(const std::vector<unsigned char>& tiff) {
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, tiff.data(), static_cast<std::uint32_t>(tiff.size()));
  return capture_of(exif);
}

std::optional<std::int64_t> capture_of_image(const std::vector<unsigned char>& head) {
  auto image = Exiv2::ImageFactory::open(head.data(), static_cast<long>(head.size()));
  if (!image.get()) return std::nullopt;
  image->readMetadata();
  return capture_of(image->exifData());
}

bool starts_with(std::span<const unsigned char> head, std::string_view magic, std::size_t at = 0) {
  return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// The photo formats handed to exiv2; anything else (a PDF, a ZIP, a
// video) is not parsed at all.
bool photo_magic(std::span<const unsigned char> head) {
  using namespace std::string_view_literals;
  return starts_with(head, "\xFF\xD8\xFF"sv) ||                              // JPEG
         starts_with(head, "\x89PNG\r\n\x1A\n"sv) ||                        // PNG
         (starts_with(head, "RIFF"sv) && starts_with(head, "WEBP"sv, 8)) ||  // WebP
         starts_with(head, "II*\0"sv) || starts_with(head, "MM\0*"sv) ||     // TIFF, DNG, CR2, NEF, ARW...
         starts_with(head, "IIRO"sv) || starts_with(head, "IIRS"sv) ||       // Olympus ORF
         starts_with(head, "IIU\0"sv) ||                                     // Panasonic RW2
         starts_with(head, "FUJIFILMCCD-RAW"sv);                             // Fujifilm RAF
}

}  // namespace

std::optional<std::int64_t> exif_time_ms(std::string_view date, std::string_view offset) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const auto separator = [&](std::size_t at, std::string_view allowed) {
    return at < date.size() && allowed.find(date[at]) != std::string_view::npos;
  };
  if (!digits(date, 0, 4, year) || !separator(4, ":-") || !digits(date, 5, 2, month) || !separator(7, ":-") ||
      !digits(date, 8, 2, day) || !separator(10, " T") || !digits(date, 11, 2, hour) || !separator(13, ":") ||
      !digits(date, 14, 2, minute) || !separator(16, ":") || !digits(date, 17, 2, second)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;  // zeros: unset
  if (const auto zone = zone_minutes(offset)) {
    const auto utc = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(*zone);
    return duration_cast<milliseconds>(utc.time_since_epoch()).count();
  }
  // No zone: the receiver's own, as a camera set to local time means it.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

std::optional<std::int64_t> capture_time_ms(const ByteSource& file) {
  ReadBudget budget(file, max_date_read_bytes, max_date_reads);
  std::vector<unsigned char> head(static_cast<std::size_t>(std::min<std::uint64_t>(16, file.size())));
  if (head.size() < 8 || !budget.read_exact(0, head)) return std::nullopt;
  prepare_exiv2();
  try {
    if (looks_like_bmff(head)) {
      const BmffDates dates = read_bmff_dates(budget);
      if (dates.exif) return capture_of_tiff(*dates.exif);
      // 0 is "not set"; a time before 1980 is the caller's to refuse.
      if (dates.movie_created_1904 && *dates.movie_created_1904 > quicktime_epoch_offset) {
        const auto unix_seconds = *dates.movie_created_1904 - quicktime_epoch_offset;
        if (unix_seconds > static_cast<std::uint64_t>(INT64_MAX / 1000)) return std::nullopt;
        return static_cast<std::int64_t>(unix_seconds) * 1000;
      }
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a malformed file has no date; it is stored as sent all the same
  }
  if (!photo_magic(head)) return std::nullopt;
  // Exif sits at the start of nearly every photo: a short head first, the
  // whole bound only when that held no date.
  for (const std::uint64_t bound : {first_photo_look, max_photo_head}) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), bound));
    head.resize(length);
    if (!budget.read_exact(0, head)) return std::nullopt;
    try {
      if (auto date = capture_of_image(head)) return date;
    } catch (const std::exception&) {
      // Cut short by the bound, or malformed: the longer look may read it.
    }
    if (length == file.size()) break;  // the whole photo was looked at
  }
  return std::nullopt;
}

}  // namespace server::media
