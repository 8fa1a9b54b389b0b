// What a receiving session's tasks share: the network path, the upload path
// and the session's own tasks all read it, so it sits below all of them.
#pragma once

#include <asio/any_io_executor.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/body_pool.hpp"
#include "state/transfers.hpp"
#include "state/credentials.hpp"
#include "state/kept_uploads.hpp"
#include "state/receive_folder.hpp"
#include "state/receive_policy.hpp"
#include "state/reservations.hpp"
#include "base/guarded.hpp"
#include "base/unique_fd.hpp"

namespace server {

struct Destination;  // storage.hpp: one received file's write lock and running digest

// Which file: the device and inode a destination had when it was claimed.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known() const { return device != 0 || inode != 0; }
  bool operator==(const FileId&) const = default;
};

// The token an upload's latest offset-0 chunk carried, kept as the 16 bytes
// its 32 lowercase hex digits stand for: a session may keep one for each of
// thousands of files. Any other text is not kept, and matches nothing.
class RecordedToken {
 public:
  RecordedToken() = default;
  explicit RecordedToken(std::string_view text) {
    if (text.size() != 2 * bytes_.size()) return;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      const int high = digit(text[2 * i]);
      const int low = digit(text[2 * i + 1]);
      if (high < 0 || low < 0) return;
      bytes_[i] = static_cast<unsigned char>(high << 4 | low);
    }
    set_ = true;
  }
  bool set() const { return set_; }
  // The token as text again, for a constant-time comparison.
  std::string text() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    if (!set_) return out;
    out.reserve(2 * bytes_.size());
    for (unsigned char b : bytes_) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  }

 private:
  static int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }
  std::array<unsigned char, 16> bytes_{};
  bool set_ = false;
};

// A file as it was when it was answered "done": enough to answer the same
// again from a look at its metadata, without opening it, and to notice
// that someone changed, replaced or removed it since.
struct FinishedFile {
  std::array<unsigned char, 32> sha256{};
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  FileId id;
};

// What a session keeps of one upload key: its token, and the file its
// chunks go to. A completed upload keeps only this (about a hundred bytes
// beside its key), so a session of many thousands of files stays small.
struct UploadRecord {
  std::string name;         // the file's name in its folder; empty until one is claimed
  RecordedToken token;      // of the latest offset-0 chunk
  bool complete = false;    // answered "done" and not restarted since
  std::uint32_t folder = 0;  // which of the session's folders holds it (ReceiveFolders index)
  FinishedFile finished;     // meaningful while `complete`
  std::int64_t sent_date_ms = 0;  // the latest plausible "modified" a chunk carried; 0: none
};

// Everything a session's tasks share. `sid`, `pin`, `port` and the
// executors are written once before any task starts and read without locks;
// the rest is guarded.
struct Shared {
  // The receive folders, held open: files are made relative to them. The
  // user may choose another while the session runs.
  ReceiveFolders folders;
  std::string sid;                  // 16 lowercase hex digits
  std::string pin;                  // SHA-256 of the certificate's DER, 64 lowercase hex digits
  // LAN addresses, sorted, never empty. They follow the machine (another
  // network, a new DHCP lease, Wi-Fi switched off): readers take a copy.
  Guarded<std::vector<std::string>> hosts;
  std::uint16_t port = 0;           // listening TCP port

  Guarded<Auth, std::shared_mutex> auth;
  // Upload key -> its token and file. Never pruned while the session runs.
  Guarded<std::unordered_map<std::string, UploadRecord>> uploads;
  // Room promised to the uploads under way.
  Reservations reservations;
  // Unfinished uploads remembered in each folder across sessions.
  KeptUploads kept;
  // Destination path -> its write lock and running digest; unfinished files only.
  Guarded<std::unordered_map<std::string, std::shared_ptr<Destination>>> destinations;
  // How many of those hold their file open between chunks (bounded).
  std::atomic<std::size_t> held_files{0};

  std::atomic<std::uint64_t> connections{0};  // connections admitted since start

  BodyPool bodies;  // chunk buffers, reused from one request to the next

  Transfers transfers;  // what is arriving and what arrived, for people to see

  // Which date a finished file keeps, and whether a repeat is kept.
  ReceivePolicy policy;

  // How a completed file's data is flushed: the platform's way when empty.
  // Tests put a flush that fails here, as a disk's lost write-back does.
  std::error_code (*flush_file)(int fd) = nullptr;

  asio::any_io_executor files;  // pool for blocking file work; never a network thread
  // Writes of large pieces, which wait for the disk while the file pool's
  // thread hashes the same piece. Its jobs never wait on anything, so a full
  // file pool waiting on them cannot deadlock. Empty: writes stay inline.
  asio::any_io_executor disk_writes;
};

}  // namespace server
