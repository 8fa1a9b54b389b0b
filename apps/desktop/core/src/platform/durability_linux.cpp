// Linux: write-back started per piece with sync_file_range, data flushed
// with fdatasync (ext4 and btrfs also flush the drive's cache there); large
// pieces written with O_DIRECT where statx reports how.
#include <fcntl.h>
#include <sys/stat.h>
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

std::optional<DirectAlignment> direct_alignment(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0) return std::nullopt;
  // Older kernels and file systems without direct I/O leave the mask unset
  // or the figures zero.
  if ((st.stx_mask & STATX_DIOALIGN) == 0 || st.stx_dio_mem_align == 0 || st.stx_dio_offset_align == 0) {
    return std::nullopt;
  }
  return DirectAlignment{st.stx_dio_mem_align, st.stx_dio_offset_align};
}

std::error_code set_direct(int fd, bool direct) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return {errno, std::generic_category()};
  const int wanted = direct ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace server::durability
