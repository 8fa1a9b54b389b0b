#include "state/transfers.hpp"

#include <algorithm>

namespace server {

namespace {

using steady = std::chrono::steady_clock;
using system = std::chrono::system_clock;

std::int64_t ticks(steady::time_point t) { return t.time_since_epoch().count(); }
steady::time_point at(std::int64_t ticks) { return steady::time_point(steady::duration(ticks)); }

// Bytes per second over an interval; 0 for one shorter than a second: a
// small file that lands in a few milliseconds says nothing about the link
// (it went into the socket's buffers long before).
std::uint64_t rate(std::uint64_t bytes, steady::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  return seconds >= 1.0 ? static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds) : 0;
}

}  // namespace

std::vector<TransferView> newly_completed(const TransfersSnapshot& snapshot, std::uint64_t& seen) {
  std::uint64_t wanted = snapshot.completed - std::min(seen, snapshot.completed);
  seen = snapshot.completed;
  std::vector<TransferView> result;
  for (const auto& t : snapshot.finished) {  // newest first
    if (wanted == 0) break;
    if (t.state != TransferState::complete) continue;
    result.insert(result.begin(), t);
    --wanted;
  }
  return result;
}

TransferEntry::TransferEntry(std::string key, TransferView view, steady::time_point now)
    : key_(std::move(key)), view_(std::move(view)), started_steady_(now) {
  base_ = view_.received;
  received_.store(view_.received);
  last_activity_ns_.store(ticks(now));
}

void TransferEntry::progress(std::uint64_t received) {
  received_.store(received, std::memory_order_relaxed);
  last_activity_ns_.store(ticks(steady::now()), std::memory_order_relaxed);
}

std::shared_ptr<TransferEntry> Transfers::opened(const std::string& key, const std::filesystem::path& path,
                                                 std::uint64_t size, std::uint64_t offset) {
  const auto now = steady::now();
  const std::lock_guard lock(mutex_);
  // Resumed: it is arriving again, under the number its failure had, so a
  // second failure is the same row and not a new one.
  std::uint64_t earlier_id = 0;
  for (const auto& row : finished_) {
    if (row.key == key && row.view.state == TransferState::failed) earlier_id = row.view.id;
  }
  drop_failed_locked(key);
  // The earlier session's row for this file goes: it is arriving again.
  std::erase_if(active_, [&](const auto& item) { return item.second->left_over_ && item.second->view_.path == path; });
  if (auto it = active_.find(key); it != active_.end() && it->second->view_.path == path) {
    TransferEntry& entry = *it->second;
    entry.view_.size = size;
    if (offset == 0) {
      // Sent again from the start: the speed and the start time begin anew.
      entry.base_ = 0;
      entry.started_steady_ = now;
      entry.view_.started = system::now();
    }
    entry.progress(offset);
    return it->second;
  }
  TransferView view;
  view.id = earlier_id != 0 ? earlier_id : next_id_++;
  view.name = path.filename().string();
  view.path = path;
  view.size = size;
  view.received = offset;
  view.started = system::now();
  auto entry = std::shared_ptr<TransferEntry>(new TransferEntry(key, std::move(view), now));
  active_.insert_or_assign(key, entry);
  return entry;
}

void Transfers::completed(const std::shared_ptr<TransferEntry>& entry, const std::string& sha256,
                          const std::optional<std::filesystem::path>& already_there) {
  const std::lock_guard lock(mutex_);
  entry->progress(entry->view_.size);
  if (already_there && !entry->completed_) {
    entry->view_.path = *already_there;
    entry->view_.name = already_there->filename().string();
    entry->view_.repeat = true;
  }
  if (entry->completed_) return;
  if (entry->ended_) {
    // Ended as failed by a chunk that met trouble while this one arrived:
    // the file is here after all, so its failure row goes.
    drop_failed_locked(entry->key_);
    entry->ended_ = false;
  }
  entry->completed_ = true;
  finish_locked(entry, TransferState::complete, sha256, FailureReason::none, steady::now());
  ++completed_;
  const TransferView& done = finished_.front().view;
  history_.add(done.id, done.path, done.size,
               std::chrono::duration_cast<std::chrono::milliseconds>(done.last_activity.time_since_epoch()).count(),
               done.repeat);
}

void Transfers::failed(const std::shared_ptr<TransferEntry>& entry, FailureReason reason) {
  const std::lock_guard lock(mutex_);
  if (entry->writers_.load() > 1) return;
  finish_locked(entry, TransferState::failed, {}, reason, steady::now());
}

void Transfers::refused(const std::string& key, const std::string& name, std::uint64_t size, FailureReason reason) {
  const auto now = steady::now();
  const std::lock_guard lock(mutex_);
  if (auto it = active_.find(key); it != active_.end()) {
    const auto entry = it->second;
    if (entry->writers_.load() > 0) return;  // its chunk is still arriving elsewhere
    finish_locked(entry, TransferState::failed, {}, reason, now);
    return;
  }
  TransferView view;
  // The same refusal again (a phone retrying) keeps its row and its number,
  // so whoever lists failures shows it once.
  for (const auto& row : finished_) {
    if (row.key == key && row.view.state == TransferState::failed) view.id = row.view.id;
  }
  if (view.id == 0) view.id = next_id_++;
  view.name = name;
  view.size = size;
  view.state = TransferState::failed;
  view.reason = reason;
  view.started = system::now();
  view.last_activity = view.started;
  push_finished_locked(key, std::move(view));
}

void Transfers::finish_locked(const std::shared_ptr<TransferEntry>& entry, TransferState state,
                              const std::string& sha256, FailureReason reason, steady::time_point now) {
  if (entry->ended_) return;
  entry->ended_ = true;
  if (auto it = active_.find(entry->key_); it != active_.end() && it->second == entry) active_.erase(it);
  TransferView view = view_of(*entry, now);
  view.state = state;
  view.sha256 = sha256;
  view.reason = reason;
  push_finished_locked(entry->key_, std::move(view));
}

void Transfers::push_finished_locked(const std::string& key, TransferView view) {
  if (view.state == TransferState::failed) drop_failed_locked(key);
  finished_.push_front(Finished{key, std::move(view), steady::now()});
  // Completed rows beyond the bound leave (the history keeps them); failed
  // ones stay until resumed, the oldest leaving beyond their own bound.
  std::size_t complete = 0;
  std::size_t failed = 0;
  std::erase_if(finished_, [&](const Finished& row) {
    return row.view.state == TransferState::complete ? ++complete > limits_.finished_kept
                                                     : ++failed > limits_.failed_rows_kept;
  });
}

void Transfers::drop_failed_locked(const std::string& key) {
  std::erase_if(finished_, [&](const Finished& row) { return row.key == key && row.view.state == TransferState::failed; });
}

TransferView Transfers::view_of(TransferEntry& entry, steady::time_point now) const {
  TransferView view = entry.view_;
  view.received = entry.received_.load(std::memory_order_relaxed);
  const steady::time_point last = at(entry.last_activity_ns_.load(std::memory_order_relaxed));
  view.last_activity = system::now() - std::chrono::duration_cast<system::duration>(now - last);
  view.bytes_per_second = rate(view.received - std::min(view.received, entry.base_), last - entry.started_steady_);
  if (entry.left_over_) {
    view.state = TransferState::interrupted;
    view.last_activity = view.started;  // when the earlier session last wrote it
    view.bytes_per_second = 0;
    return view;
  }
  // No chunk of it is being written: its connection closed (the sender
  // died, or the phone left the Wi-Fi), and nothing is moving, whatever the
  // last bytes' pace was.
  const bool carried = entry.writers_.load() > 0;
  view.state = now - last >= limits_.interrupt_after                           ? TransferState::interrupted
               : now - last >= limits_.stall_after                              ? TransferState::stalled
               : !carried && now - last >= limits_.between_chunks ? TransferState::stalled
                                                                                : TransferState::receiving;
  if (view.state != TransferState::receiving) view.bytes_per_second = 0;
  return view;
}

void Transfers::left_over(const std::filesystem::path& path, std::uint64_t size, std::uint64_t received,
                          std::chrono::system_clock::time_point when) {
  const std::lock_guard lock(mutex_);
  TransferView view;
  view.id = next_id_++;
  view.name = path.filename().string();
  view.path = path;
  view.size = size;
  view.received = received;
  view.started = when;
  view.left_over = true;
  const std::string key = "left over:" + path.string();  // never an upload's key ("i…" or "n…")
  auto entry = std::shared_ptr<TransferEntry>(new TransferEntry(key, std::move(view), steady::now()));
  entry->left_over_ = true;
  entry->base_ = received;
  active_.insert_or_assign(key, std::move(entry));
}

std::vector<std::filesystem::path> Transfers::left_over_paths() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  for (const auto& [key, entry] : active_) {
    if (entry->left_over_) out.push_back(entry->view_.path);
  }
  return out;
}

void Transfers::drop_left_over(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  std::erase_if(active_, [&](const auto& item) { return item.second->left_over_ && item.second->view_.path == path; });
}

TransfersSnapshot Transfers::snapshot() {
  const auto now = steady::now();
  const std::lock_guard lock(mutex_);
  TransfersSnapshot result;
  for (const auto& [key, entry] : active_) {
    TransferView view = view_of(*entry, now);
    (view.state == TransferState::interrupted ? result.interrupted : result.active).push_back(std::move(view));
  }
  const auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(result.active.begin(), result.active.end(), by_id);
  std::sort(result.interrupted.begin(), result.interrupted.end(), by_id);
  std::erase_if(finished_, [&](const Finished& row) {
    return row.view.state == TransferState::failed && now - row.at >= limits_.failed_kept;
  });
  result.finished.reserve(finished_.size());
  for (const auto& row : finished_) result.finished.push_back(row.view);
  result.completed = completed_;
  result.completed_bytes = history_.bytes();
  result.repeats = history_.repeats();
  return result;
}

std::vector<HistoryRow> Transfers::history(std::size_t from, std::size_t limit) const {
  const std::lock_guard lock(mutex_);
  return history_.rows(from, limit);
}

std::optional<std::filesystem::path> Transfers::completed_path(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  return history_.path_of(id);
}

}  // namespace server
