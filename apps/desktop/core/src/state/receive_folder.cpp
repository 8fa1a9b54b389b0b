#include "state/receive_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace server {

namespace {

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The top of the file system that holds `dir`: the highest folder above it
// on the same device. Empty when that is "/".
std::filesystem::path mount_root_of(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  std::filesystem::path root = dir;
  while (root.has_parent_path() && root.parent_path() != root) {
    struct stat up {};
    if (::stat(root.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    root = root.parent_path();
  }
  return root == root.root_path() ? std::filesystem::path() : root;
}

// Whether a file system is mounted at `root` now: its device differs from
// its parent's.
bool mounted_at(const std::filesystem::path& root) {
  struct stat here {};
  struct stat up {};
  return ::stat(root.c_str(), &here) == 0 && ::stat(root.parent_path().c_str(), &up) == 0 && here.st_dev != up.st_dev;
}

// Still a folder with a name somewhere: not deleted, and its file system
// still mounted where it was (a stick's mount can be detached while held).
bool alive(const FolderHandle& handle, const std::filesystem::path& mount_root) {
  struct stat st {};
  if (::fstat(handle.fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_nlink == 0) return false;
  struct stat root {};
  return mount_root.empty() || (::stat(mount_root.c_str(), &root) == 0 && root.st_dev == st.st_dev);
}

std::shared_ptr<const FolderHandle> open_handle(const std::filesystem::path& real) {
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return nullptr;
  auto handle = std::make_shared<FolderHandle>();
  handle->traits = file_system::traits_of(fd.get());
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) handle->device = static_cast<std::uint64_t>(st.st_dev);
  handle->fd = std::move(fd);
  return handle;
}

}  // namespace

bool ReceiveFolder::open(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  auto handle = open_handle(real);
  if (!handle) return false;
  dir_ = dir;
  real_ = real;
  mount_root_ = mount_root_of(real);
  handle_.assign(std::move(handle));
  available_ = true;
  return true;
}

std::shared_ptr<const FolderHandle> ReceiveFolder::current() {
  auto handle = handle_.snapshot();
  if (real_.empty()) return nullptr;  // never opened
  if (handle) {
    struct stat held {};
    struct stat named {};
    if (::fstat(handle->fd.get(), &held) == 0 && ::stat(real_.c_str(), &named) == 0 && same_entry(held, named)) {
      available_ = true;
      return handle;
    }
  }
  auto fresh = reopen();
  if (!fresh && handle && alive(*handle, mount_root_)) {
    // The folder was moved away and its name now leads elsewhere (a link):
    // the session keeps the folder it has rather than follow.
    available_ = true;
    return handle;
  }
  available_ = fresh != nullptr;
  handle_.with([&](auto& held_handle) {
    // A retired folder's handle serves one chunk and is kept by nobody;
    // checked under the lock that retire() takes, so none is kept late.
    if (retired()) return;
    if (!fresh) {
      // Gone: let go of it, so that a stick's file system can be released
      // and mounted again (a block device's FUSE mount reuses the old one
      // while anything holds it).
      if (held_handle == handle) held_handle = nullptr;
      return;
    }
    // Another caller may have reopened it meanwhile: one handle for all.
    struct stat theirs {};
    struct stat ours {};
    if (held_handle && held_handle != handle && ::fstat(held_handle->fd.get(), &theirs) == 0 &&
        ::fstat(fresh->fd.get(), &ours) == 0 && same_entry(theirs, ours)) {
      fresh = held_handle;
    } else {
      held_handle = fresh;
    }
  });
  return fresh;
}

std::shared_ptr<const FolderHandle> ReceiveFolder::reopen() {
  // The same checks as at start, and no link anywhere on the way: the path
  // must still resolve to itself.
  std::error_code ec;
  if (std::filesystem::canonical(real_, ec) != real_ || ec) return nullptr;
  if (!mount_root_.empty() && !mounted_at(mount_root_)) return nullptr;
  return open_handle(real_);
}

void ReceiveFolder::retire() {
  retired_ = true;
  handle_.assign(nullptr);
}

bool ReceiveFolder::writable() {
  const auto handle = current();
  if (!handle) return false;
  // access() also answers EROFS for a read-only mount; statvfs says it for
  // file systems that let root's access() through.
  struct statvfs fs {};
  if (::fstatvfs(handle->fd.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return false;
  return ::faccessat(handle->fd.get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool ReceiveFolders::open(const std::filesystem::path& dir) {
  auto folder = std::make_shared<ReceiveFolder>();
  if (!folder->open(dir)) return false;
  const auto before = current().folder;
  list_.with([&](auto& list) { list.push_back(std::move(folder)); });
  if (before) before->retire();
  return true;
}

ReceiveFolders::Entry ReceiveFolders::current() const {
  return list_.read([](const auto& list) {
    return list.empty() ? Entry{} : Entry{static_cast<std::uint32_t>(list.size() - 1), list.back()};
  });
}

std::shared_ptr<ReceiveFolder> ReceiveFolders::at(std::uint32_t index) const {
  return list_.read([&](const auto& list) { return index < list.size() ? list[index] : nullptr; });
}

}  // namespace server
