// The receive folder of a session, held by descriptor and followed when it
// goes away and comes back (a USB stick pulled out and plugged in again).
//
// Thread safety: every member may be called from any thread. current()
// blocks on the file system (a few stat calls): call it on the file pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/batched_flush.hpp"
#include "base/file_system.hpp"
#include "base/guarded.hpp"
#include "base/unique_fd.hpp"

namespace server {

// One opening of the folder: every file of an upload is made and reopened
// relative to `fd`, so a folder swapped for a link mid-session redirects
// nothing. Kept alive by whoever still uses it.
struct FolderHandle {
  UniqueFd fd;
  file_system::Traits traits;
  std::uint64_t device = 0;  // its file system's, to tell disks apart
  // The folder's own flush, shared by the files that complete in it together.
  mutable BatchedFlush flush;
};

class ReceiveFolder {
 public:
  // Opens `dir`: its real path is resolved once (a Downloads folder that is
  // itself a link is followed now), then opened as a directory without
  // following links. False, with errno set, when it cannot be opened.
  bool open(const std::filesystem::path& dir);

  // The folder as it was named to open() (for people and the session file).
  const std::filesystem::path& dir() const { return dir_; }

  // The folder as it is now: the handle opened before while it is still the
  // folder at the real path; a new one when another folder stands there (a
  // stick plugged in again, a folder made again) and passes the checks
  // open() made; the old one while the path leads nowhere usable but the
  // old folder still exists (moved away, a link left in its place);
  // nothing while no folder can be used. A folder that lay on a file system of its
  // own (a stick's mount) is only taken again once something is mounted
  // there again: the empty mount point left behind is on the system disk,
  // and files written into it would be hidden by the next mount.
  std::shared_ptr<const FolderHandle> current();

  // The handle in use, without looking at the disk; nothing before open()
  // and while the folder is gone.
  std::shared_ptr<const FolderHandle> last() const { return handle_.snapshot(); }

  // Whether current() found the folder the last time it looked.
  bool available() const { return available_.load(std::memory_order_relaxed); }

  const std::filesystem::path& real_path() const { return real_; }

  // The user chose another folder: this one no longer keeps a descriptor
  // of its own, so a stick can be ejected once no chunk writes there.
  // current() still finds it for the uploads that finish in it, opening it
  // afresh each time (with the checks open() made).
  void retire();
  bool retired() const { return retired_.load(std::memory_order_relaxed); }

  // Whether this user may make files in the folder as it is now: false for a
  // folder without write permission and for a read-only mount (a locked SD
  // card, a stick the kernel remounted read-only after errors). Blocks
  // like current().
  bool writable();

 private:
  std::shared_ptr<const FolderHandle> reopen();

  std::filesystem::path dir_;         // as named
  std::filesystem::path real_;        // the folder's real path, resolved by open()
  std::filesystem::path mount_root_;  // where its file system was mounted; empty for "/"
  Guarded<std::shared_ptr<const FolderHandle>> handle_;
  std::atomic<bool> available_{false};
  std::atomic<bool> retired_{false};
};

// The folders a session has received into, in the order they were chosen.
// The last one receives new uploads; an upload under way finishes in the
// folder it began in. Nothing is ever removed, so a record names its folder
// by index for as long as the session runs.
class ReceiveFolders {
 public:
  struct Entry {
    std::uint32_t index = 0;
    std::shared_ptr<ReceiveFolder> folder;  // never null once one was opened
  };

  // Opens `dir` (ReceiveFolder::open) and makes it the current folder; the
  // one before is retired. False, with errno set, when it cannot be
  // opened: the current one stays.
  bool open(const std::filesystem::path& dir);

  // The folder new uploads go to; an empty entry before the first open().
  Entry current() const;

  // The folder with that index; null for an index never given out.
  std::shared_ptr<ReceiveFolder> at(std::uint32_t index) const;

 private:
  Guarded<std::vector<std::shared_ptr<ReceiveFolder>>> list_;
};

}  // namespace server
