// macOS and other POSIX systems: the file system's name from statfs where
// the system has one (macOS's f_fstypename), and the largest file from
// pathconf, which macOS answers per file system (32 bits for msdos).
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/file_system.hpp"

namespace server::file_system {

namespace {

#if defined(__APPLE__)
bool windows_names(int folder) {
  struct statfs fs {};
  if (::fstatfs(folder, &fs) != 0) return false;
  const std::string_view type(fs.f_fstypename);
  return type == "msdos" || type == "exfat" || type == "ntfs" || type == "smbfs";
}

bool unstable_inodes(int folder) {
  struct statfs fs {};
  if (::fstatfs(folder, &fs) != 0) return false;
  const std::string_view type(fs.f_fstypename);
  return type == "msdos" || type == "exfat" || type == "smbfs" || type == "nfs" || type == "afpfs" ||
         type == "webdav" || type.rfind("macfuse", 0) == 0 || type.rfind("osxfuse", 0) == 0 ||
         type.rfind("fuse", 0) == 0;
}

// macOS answers per file system; elsewhere (glibc) an unknown file system
// is answered with 32 bits, which would refuse 4 GiB files on ext4.
std::uint64_t max_file_size(int folder) {
  errno = 0;
  const long bits = ::fpathconf(folder, _PC_FILESIZEBITS);
  // A signed offset of `bits` bits holds 2^(bits-1) - 1, except that 32
  // means FAT's unsigned 4 GiB - 1.
  if (bits == 32) return (std::uint64_t{1} << 32) - 1;
  if (bits > 32 && bits < 64) return (std::uint64_t{1} << (bits - 1)) - 1;
  return Traits{}.max_file_size;
}
#else
// Without a portable file-system name, every file system is taken to keep
// its inode numbers and to hold any file.
bool unstable_inodes(int) { return false; }
std::uint64_t max_file_size(int) { return Traits{}.max_file_size; }
bool windows_names(int) { return false; }
#endif

}  // namespace

Traits traits_of(int folder) {
  Traits traits;
  traits.stable_inodes = !unstable_inodes(folder);
  traits.max_file_size = max_file_size(folder);
  traits.windows_names = windows_names(folder);
  return traits;
}

std::int64_t modified_ns(const struct ::stat& st) {
#if defined(__APPLE__)
  return static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
}

}  // namespace server::file_system
