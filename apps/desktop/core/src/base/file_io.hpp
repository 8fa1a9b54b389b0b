// Small whole-file writes with plain system calls.
#pragma once

#include <filesystem>
#include <string_view>

namespace server {

// Creates or truncates `path` (0666 before umask) and writes all of `bytes`.
// With `follow_links` false a symbolic link at `path` makes it fail instead
// of redirecting the write. Returns false on any failure.
bool write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool follow_links);

// Replaces `path` whole with a file readable by its owner only (0600): the
// bytes go to a temporary file created exclusively beside it, which is then
// renamed over `path`. A reader never sees a half-written file, a symbolic
// link planted at `path` is replaced rather than followed, and the secret
// is never readable by others, not even for a moment. False on any failure
// (the temporary is removed).
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to an open descriptor, retrying short writes and
// interruptions. Returns false on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace server
