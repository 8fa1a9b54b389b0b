// Linux: the file system's type from statfs; for FUSE mounts, which all
// share one type, the driver's name from /proc/self/mountinfo and, for a
// block device mounted by a generic FUSE driver, the type udev recorded.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file_system.hpp"

namespace server::file_system {

namespace {

constexpr std::uint64_t fat32_max_file = (std::uint64_t{1} << 32) - 1;

// statfs f_type values (linux/magic.h, and cifs/smb2 from their drivers).
constexpr long msdos_magic = 0x4d44;
constexpr long exfat_magic = 0x2011BAB0;
constexpr long fuse_magic = 0x65735546;
constexpr long nfs_magic = 0x6969;
constexpr long smb_magic = 0x517B;
constexpr long cifs_magic = static_cast<long>(0xFF534D42);
constexpr long smb2_magic = static_cast<long>(0xFE534D42);
constexpr long v9fs_magic = 0x01021997;
constexpr long ntfs3_magic = 0x7366746e;

bool is_windows_type(const std::string& type) {
  for (const char* known : {"fat", "msdos", "exfat", "ntfs", "ntfs3"}) {
    if (type.find(known) != std::string::npos) return true;
  }
  return false;
}

bool is_fat_name(const std::string& type) {
  return type == "vfat" || type == "msdos" || type == "fat" || type == "fusefat" || type == "fuse.fusefat" ||
         type == "fuse.vfat" || type == "fuseblk.vfat";
}

// The type udev found on a block device ("vfat", "exfat", "ntfs"), or "".
std::string udev_fs_type(dev_t device) {
  std::ifstream in("/run/udev/data/b" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("E:ID_FS_TYPE=", 0) == 0) return line.substr(13);
  }
  return {};
}

// The type column of the mount whose device is `device`, and, for a block
// device, the device's own type as udev knows it.
std::string fuse_fs_type(dev_t device) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    fields >> id >> parent >> numbers;
    if (numbers != wanted) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) return {};
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type == "fuseblk") {
      const std::string found = udev_fs_type(device);
      return found.empty() ? type : "fuseblk." + found;
    }
    return type;
  }
  return {};
}

}  // namespace

Traits traits_of(int folder) {
  Traits traits;
  struct statfs fs {};
  struct stat st {};
  if (::fstatfs(folder, &fs) != 0 || ::fstat(folder, &st) != 0) return traits;
  switch (static_cast<long>(fs.f_type)) {
    case msdos_magic:
      traits.stable_inodes = false;
      traits.max_file_size = fat32_max_file;
      traits.windows_names = true;
      break;
    case fuse_magic: {
      traits.stable_inodes = false;
      const std::string type = fuse_fs_type(st.st_dev);
      if (is_fat_name(type)) traits.max_file_size = fat32_max_file;
      traits.windows_names = is_windows_type(type);
      break;
    }
    case exfat_magic:
      traits.stable_inodes = false;
      traits.windows_names = true;
      break;
    case ntfs3_magic:
      traits.windows_names = true;
      break;
    case smb_magic:
    case cifs_magic:
    case smb2_magic:
      traits.stable_inodes = false;
      traits.windows_names = true;
      break;
    case nfs_magic:
    case v9fs_magic:
      traits.stable_inodes = false;
      break;
    default:
      break;
  }
  return traits;
}

std::int64_t modified_ns(const struct ::stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace server::file_system
