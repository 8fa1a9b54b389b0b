// Received files: safe names, collision-free destinations, chunk writes, digests.
//
// Everything here blocks on the file system: call it on the file pool
// (`Shared::files`), never on a network thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "chunk_digest.hpp"
#include "result.hpp"
#include "state.hpp"

namespace server {

inline constexpr std::size_t max_name_chars = 180;
inline constexpr int max_collision_number = 9999;
inline constexpr std::size_t digest_block = 262144;

// The last path component of `name` (after "/" or "\"), without control
// characters and surrounding whitespace, cut to 180 code points. Nothing when
// no usable name is left (empty, "." or ".."). `name` must be valid UTF-8.
std::optional<std::string> sanitize_name(std::string_view name);

// `dir`/`name`, or "stem (i).ext" for the first i in 1..9999 that is free, or
// "stem-<unix seconds>" when all are taken. An entry of any kind, a symbolic
// link included (dangling or not), counts as taken.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);

// The file an upload key writes to. The first time a key is seen, a free name
// is chosen and claimed by creating the file exclusively while the
// `upload_paths` lock is held, so two keys never share a file.
std::filesystem::path destination_path(Shared& shared, const std::string& key, const std::string& safe_name);

struct Written {
  FileStamp before;  // the file as opened, before the write
  FileStamp after;   // the file after the write
};
struct OffsetMismatch {
  std::uint64_t length;  // the file's current length: where the upload can resume
};
struct WriteFailed {
  std::error_code error;
};
using WriteOutcome = std::variant<Written, OffsetMismatch, WriteFailed>;

// Writes `bytes` at `offset`. Offset 0 restarts the file (truncates it); any
// other offset must equal the file's length or nothing is written. Creates the
// file (0666 before umask) when missing; never follows a symbolic link and
// refuses anything but a regular file.
WriteOutcome write_chunk(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

// SHA-256 of the file's content, 64 lowercase hex digits, or the I/O error.
Result<std::string> sha256_file(const std::filesystem::path& path);

// One received file: its lock keeps two chunks' length check, write and
// digest from interleaving; the digest is only touched under the lock.
struct Destination {
  std::mutex lock;
  ChunkDigest digest;
};

// The Destination for a path (created on first use).
std::shared_ptr<Destination> destination_for(Shared& shared, const std::filesystem::path& path);

// The file's current stamp (lstat), or nothing.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

}  // namespace server
