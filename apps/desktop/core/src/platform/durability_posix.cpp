// macOS and other POSIX systems. On macOS fsync only hands the data to the
// drive, which may keep it in its volatile cache; F_FULLFSYNC asks the drive
// to write its cache out too, which is what Linux's fdatasync does on ext4.
// A phone may delete its original once told "done", so the stronger flush
// is used, with fsync where the file system does not support it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "upload/durability.hpp"

namespace server::durability {

namespace {

std::error_code full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace

void start_writeback(int, std::uint64_t, std::uint64_t) {}  // no portable way to start it early

std::error_code flush_data(int fd) { return full_sync(fd); }

std::error_code flush_folder(int folder) {
  std::error_code result = full_sync(folder);
  if (result == std::errc::invalid_argument || result == std::errc::read_only_file_system) result = {};
  return result;
}

// macOS's F_NOCACHE would be the counterpart; until it is measured on a
// Mac, every write goes through the cache.
std::optional<DirectAlignment> direct_alignment(int) { return std::nullopt; }

std::error_code set_direct(int, bool) { return std::make_error_code(std::errc::not_supported); }

}  // namespace server::durability
