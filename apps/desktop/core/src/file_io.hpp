// Small whole-file writes with plain system calls.
#pragma once

#include <filesystem>
#include <string_view>

namespace server {

// Creates or truncates `path` (0666 before umask) and writes all of `bytes`.
// With `follow_links` false a symbolic link at `path` makes it fail instead
// of redirecting the write. Returns false on any failure.
bool write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool follow_links);

// Writes all of `bytes` to an open descriptor, retrying short writes and
// interruptions. Returns false on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace server
