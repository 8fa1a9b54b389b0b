// What the receiver is receiving and has received, for the people watching:
// the window, the terminal and the notifications read it; the upload path
// writes it.
//
// Thread safety: every member may be called from any thread. The upload
// path publishes progress with atomic stores on an entry it holds, so the
// write loop takes no lock; the registry's lock is taken when a chunk opens
// or ends and when a snapshot is made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <optional>
#include <vector>

#include "state/history.hpp"

namespace server {

enum class TransferState {
  receiving,    // bytes arrived within the stall limit
  stalled,      // unfinished, silent for longer than the stall limit
  interrupted,  // unfinished, silent so long that its phone is taken to have gone
  complete,   // answered "done": flushed and digested
  failed,     // refused or broken off: see FailureReason
};

// Why a file did not arrive, in terms a person can act on.
enum class FailureReason {
  none,
  no_room,             // the disk has no room for it (507)
  too_large,           // larger than the folder's file system can hold (507)
  folder_unavailable,  // the receive folder is gone: a stick pulled out (503)
  disk_error,          // a write or a flush failed (500)
};

// One file as people see it. Times are the system clock's (for "when").
struct TransferView {
  std::uint64_t id = 0;   // unique in the session, increasing in order of start
  std::string name;       // the stored file's name
  std::filesystem::path path;  // the stored file
  std::uint64_t size = 0;      // announced
  std::uint64_t received = 0;  // bytes in the file so far
  TransferState state = TransferState::receiving;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point last_activity;  // for a complete file, when it completed
  // What arrived since start over the time it took, once that is a second
  // or more; 0 before, and while it is not receiving.
  std::uint64_t bytes_per_second = 0;
  std::string sha256;                  // a complete file's digest
  FailureReason reason = FailureReason::none;  // a failed file's
  // Left unfinished by an earlier session: listed (as interrupted) until a
  // phone continues it or the file is removed.
  bool left_over = false;
  // Complete, and the same as a file already in the folder: this copy was
  // removed, and `name` and `path` are the earlier one's.
  bool repeat = false;
};

struct TransfersSnapshot {
  std::vector<TransferView> active;    // moving: receiving or briefly stalled, oldest first
  // Unfinished and silent past the interruption limit: the phone went away
  // (out of Wi-Fi, the app closed). Listed until the phone resumes the file
  // (it is active again) or the session ends. Oldest first.
  std::vector<TransferView> interrupted;
  // The last completed files and every failed upload, newest first. A
  // failed upload has one row however often its chunks were refused; the
  // row goes when the upload is resumed (or after Limits::failed_kept).
  std::vector<TransferView> finished;
  std::uint64_t completed = 0;         // files completed since the session started (the history's size)
  std::uint64_t completed_bytes = 0;   // their sizes, summed, repeats not counted
  std::uint64_t repeats = 0;           // of the completed, how many were already in the folder
};

// Files completed since the caller last looked, oldest first: `seen` is the
// snapshot's completed count then, and is updated here. A count that went
// down (a new session) starts again from it.
std::vector<TransferView> newly_completed(const TransfersSnapshot& snapshot, std::uint64_t& seen);

// One upload key's current file, as the upload path holds it.
class TransferEntry {
 public:
  // The bytes now in the file; lock-free, for the write loop.
  void progress(std::uint64_t received);

 private:
  friend class Transfers;
  TransferEntry(std::string key, TransferView view, std::chrono::steady_clock::time_point now);

  friend class TransferWriter;
  const std::string key_;
  TransferView view_;  // guarded by the registry's lock
  std::atomic<int> writers_{0};  // chunks being written for it now
  std::uint64_t base_ = 0;  // bytes already there when this run began, for the speed
  std::chrono::steady_clock::time_point started_steady_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::int64_t> last_activity_ns_{0};  // steady clock
  bool ended_ = false;  // complete or failed: off the active list (registry's lock)
  bool completed_ = false;  // counted as complete (registry's lock)
  bool left_over_ = false;  // an earlier session's unfinished file (registry's lock)
};

// A chunk being written for an entry, counted for as long as it lives: a
// refusal answered to another request for the same upload (a retry that
// got 503 or 500) does not end an entry whose chunk is still arriving.
class TransferWriter {
 public:
  TransferWriter() = default;
  explicit TransferWriter(std::shared_ptr<TransferEntry> entry) : entry_(std::move(entry)) {
    if (entry_) entry_->writers_.fetch_add(1);
  }
  TransferWriter(TransferWriter&& other) noexcept : entry_(std::move(other.entry_)) {}
  TransferWriter& operator=(TransferWriter&& other) noexcept {
    if (this != &other) {
      leave();
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  ~TransferWriter() { leave(); }
  const std::shared_ptr<TransferEntry>& entry() const { return entry_; }
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  void leave() {
    if (entry_) entry_->writers_.fetch_sub(1);
    entry_.reset();
  }
  std::shared_ptr<TransferEntry> entry_;
};

class Transfers {
 public:
  struct Limits {
    std::chrono::milliseconds stall_after{10'000};
    std::chrono::milliseconds interrupt_after{30'000};
    std::size_t finished_kept = 100;                 // completed rows in full; the history keeps them all
    std::chrono::milliseconds failed_kept{86'400'000};  // in effect the session
    // Failed rows, newest first: a burst onto a full stick fails every file,
    // and each look at the list copies them all.
    std::size_t failed_rows_kept = 1000;
    // A file no connection is writing to is stalled after this: a phone's
    // next chunk follows its last one well within it.
    std::chrono::milliseconds between_chunks{1'500};
  };
  Transfers() : Transfers(Limits{}) {}
  explicit Transfers(Limits limits) : limits_(limits) {}

  // A chunk for `key` was accepted into `path` at `offset`: the key's
  // active entry (restarted when `offset` is 0), or a new one when the key
  // has none or its file changed.
  std::shared_ptr<TransferEntry> opened(const std::string& key, const std::filesystem::path& path,
                                        std::uint64_t size, std::uint64_t offset);
  // The file reached its size and was answered "done" with `sha256`:
  // counted once, even when a failure had ended the entry before.
  // `already_there`: the copy was removed for this earlier one, which the
  // row then names (a repeat, not counted in the bytes received).
  void completed(const std::shared_ptr<TransferEntry>& entry, const std::string& sha256,
                 const std::optional<std::filesystem::path>& already_there = std::nullopt);
  // Writing failed; the sender may still resume it with a later chunk.
  // While another chunk for the same file is still being written (the
  // caller counts as one writer), the entry goes on.
  void failed(const std::shared_ptr<TransferEntry>& entry, FailureReason reason);
  // A chunk of `key` was refused before any of it was written (no room,
  // too large, no folder): the key's row shows it, once. `name` is the
  // name as sent, when no file was chosen yet. An entry whose chunk is
  // being written on another connection is left as it is.
  void refused(const std::string& key, const std::string& name, std::uint64_t size, FailureReason reason);

  // A file an earlier session left unfinished in `path` (`received` of
  // `size` bytes, last written at `when`): listed with the interrupted ones
  // until an upload opens the same file, or it is dropped.
  void left_over(const std::filesystem::path& path, std::uint64_t size, std::uint64_t received,
                 std::chrono::system_clock::time_point when);
  // The files listed as left over, and dropping one (removed by the user).
  std::vector<std::filesystem::path> left_over_paths() const;
  void drop_left_over(const std::filesystem::path& path);

  // What is arriving and what arrived.
  TransfersSnapshot snapshot();

  // Completed files [from, from + limit), in the order they completed: the
  // window asks only for the ones it has not seen.
  std::vector<HistoryRow> history(std::size_t from, std::size_t limit) const;
  // The stored file of a completed transfer.
  std::optional<std::filesystem::path> completed_path(std::uint64_t id) const;

 private:
  TransferView view_of(TransferEntry& entry, std::chrono::steady_clock::time_point now) const;
  // Moves the entry off the active list; the registry's lock is held.
  void finish_locked(const std::shared_ptr<TransferEntry>& entry, TransferState state, const std::string& sha256,
                     FailureReason reason, std::chrono::steady_clock::time_point now);
  // Puts a finished row first; a failed one replaces the key's earlier failed row.
  void push_finished_locked(const std::string& key, TransferView view);
  void drop_failed_locked(const std::string& key);

  struct Finished {
    std::string key;
    TransferView view;
    std::chrono::steady_clock::time_point at;
  };

  Limits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::uint64_t completed_ = 0;
  std::unordered_map<std::string, std::shared_ptr<TransferEntry>> active_;
  std::deque<Finished> finished_;  // newest first
  CompletedHistory history_;
};

}  // namespace server
