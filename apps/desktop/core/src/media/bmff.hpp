// ISO base media files (MP4, MOV, 3GP, HEIC/HEIF, AVIF): where their dates
// lie. A small reader of box headers, not a demuxer: it never reads sample
// data, and every length it meets is checked against the box around it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/byte_source.hpp"

namespace server::media {

// Whether the file's first bytes open an ISO base media file: an "ftyp"
// box, or (old QuickTime files) a "moov", "mdat", "wide", "free" or "skip"
// box of a plausible size.
bool looks_like_bmff(std::span<const unsigned char> head);

struct BmffDates {
  // The movie header's creation time, in seconds since 1904-01-01 UTC, as
  // the file says it (0 when unset); none without a "moov/mvhd".
  std::optional<std::uint64_t> movie_created_1904;
  // An image's Exif item ("meta/iinf" + "meta/iloc"), from its TIFF header
  // on, at most max_exif_bytes; none without one.
  std::optional<std::vector<unsigned char>> exif;
};

inline constexpr std::uint64_t max_meta_bytes = 1 << 20;   // a "meta" box larger than this is not read
inline constexpr std::uint64_t max_exif_bytes = 256 << 10;  // an Exif item larger than this is not read

// Walks the top-level boxes (at most 256), then the movie's ("moov", at
// most 64 children) and the image's ("meta", read whole when it fits
// max_meta_bytes). Reads only through `budget`; what the budget or a
// malformed box stops is simply not found.
BmffDates read_bmff_dates(ReadBudget& budget);

}  // namespace server::media
