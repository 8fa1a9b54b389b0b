// What the receive folder's file system allows: the one place where Linux
// and macOS tell file systems apart. One implementation file per platform.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>

namespace server::file_system {

struct Traits {
  // Whether a file keeps its inode number for as long as it exists. FAT,
  // exFAT, FUSE and network file systems make one up each time the kernel
  // meets the file again (after a pause, memory pressure, a remount).
  bool stable_inodes = true;
  // The largest file the file system can hold (FAT32: 4 GiB - 1).
  std::uint64_t max_file_size = std::numeric_limits<std::uint64_t>::max();
  // Whether names follow Windows' rules (FAT, exFAT, NTFS, SMB shares): no
  // : ? " * < > | \ and no trailing dot or space. Some drivers accept such
  // a name and store another (Linux's vfat drops a trailing dot), or one
  // that Windows cannot open; the portable form is used from the start.
  bool windows_names = false;
};

// What the file system of the open folder `folder` allows; the defaults
// above when it cannot be told.
Traits traits_of(int folder);

// Whether a create that failed with `error` may have failed for the name
// alone: FAT and exFAT refuse : ? " * < > | \ and trailing dots, and their
// FUSE drivers say so in different ways (EINVAL, EPERM, ENOENT, EILSEQ).
bool may_be_refused_name(int error);

// A file's modification time in nanoseconds since the epoch, from its stat
// (Linux names the field st_mtim, macOS st_mtimespec).
std::int64_t modified_ns(const struct ::stat& st);

}  // namespace server::file_system
