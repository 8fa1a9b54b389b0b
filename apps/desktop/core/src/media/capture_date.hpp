// When a photo or a video was taken, as the file itself says.
//
// Photos (JPEG, HEIC/HEIF, AVIF, PNG, WebP, TIFF and the TIFF-like camera
// raw formats): the Exif capture date ("DateTimeOriginal", else
// "DateTimeDigitized"), in the zone its "OffsetTime..." tag names, else in
// the receiver's local zone. Videos (MP4, MOV, 3GP): the movie header's
// creation time (UTC). exiv2 decodes Exif; HEIF's Exif item is found by
// bmff.hpp, which the packaged exiv2 (0.27) misplaces when the item's
// location has a base offset, as libheif writes it.
//
// Reads at most max_date_read_bytes of the file, in at most
// max_date_reads reads, whatever it holds; never writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "media/byte_source.hpp"

namespace server::media {

inline constexpr std::uint64_t first_photo_look = 256 << 10;  // a photo's first 256 KiB, then
inline constexpr std::uint64_t max_photo_head = 4 << 20;       // its first 4 MiB
inline constexpr std::uint64_t max_date_read_bytes = first_photo_look + max_photo_head + (2 << 20);
inline constexpr std::uint32_t max_date_reads = 1024;

// Unix time in milliseconds; nothing when the file names no date (or an
// unset one: zeros, blanks), is of no kind read here, or is malformed.
// The date is as the file says it: whether it is plausible is the caller's.
std::optional<std::int64_t> capture_time_ms(const ByteSource& file);

// An Exif date ("2019:07:14 12:30:00", dashes allowed between the date's
// parts) with its zone ("+03:00", "-05:30"; empty or malformed: the local
// zone), as Unix milliseconds. Exposed for tests.
std::optional<std::int64_t> exif_time_ms(std::string_view date, std::string_view offset);

}  // namespace server::media
