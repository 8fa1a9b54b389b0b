// Linux: write-back started per piece with sync_file_range, data flushed
// with fdatasync (ext4 and btrfs also flush the drive's cache there).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "upload/durability.hpp"

namespace server::durability {

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::error_code flush_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

std::error_code flush_folder(int folder) {
  if (::fsync(folder) != 0 && errno != EINVAL && errno != EROFS) return {errno, std::generic_category()};
  return {};
}

}  // namespace server::durability
