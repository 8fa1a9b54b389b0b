// What the user chose about received files (settings.conf): which date a
// file keeps, and whether the same file sent again is stored again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

enum class FileDates {
  original,  // the sender's modification time, else the photo's or video's own capture date
  arrival,   // the time it arrived, as the disk gives it
};

struct ReceivePolicy {
  FileDates dates = FileDates::original;
  // Same name, same size and same digest as a file already in the folder:
  // the new copy is removed unless kept.
  bool keep_duplicates = false;
};

inline constexpr std::int64_t min_file_date_ms = 315532800000;  // 1980-01-01 UTC: FAT's first day
inline constexpr std::int64_t max_date_lead_ms = 86400000;      // a day past the receiver's clock (zones, skew)

// Whether a date may be given to a file: from 1980-01-01 to a day after `now_ms`.
inline bool plausible_date(std::int64_t unix_ms, std::int64_t now_ms) {
  return unix_ms >= min_file_date_ms && unix_ms <= now_ms + max_date_lead_ms;
}

// The sender's "modified" parameter: decimal Unix milliseconds, at most 15
// digits, and plausible; anything else is no date at all.
std::optional<std::int64_t> sent_date(std::string_view text, std::int64_t now_ms);

}  // namespace server
