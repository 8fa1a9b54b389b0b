// Room on the receive folder's disk promised to the uploads under way, so
// that two videos that cannot both fit are not both started: the second is
// refused at its first chunk and the first completes.
//
// Thread safety: every member may be called from any thread; a hold of the
// lock is a map update or one pass over the uploads under way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace server {

// One upload's claim on the disk: what it announced and what it wrote.
// Progress is two atomic stores, so the write loop takes no lock.
class Reservation {
 public:
  explicit Reservation(std::uint64_t size, std::uint64_t device = 0);
  std::uint64_t device() const { return device_; }  // the file system it is promised on
  void progress(std::uint64_t written);
  std::uint64_t outstanding() const;  // what the upload still has to write
  std::chrono::steady_clock::time_point touched() const;

 private:
  const std::uint64_t size_;
  const std::uint64_t device_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::int64_t> touched_ns_{0};  // steady clock
};

class Reservations {
 public:
  // An upload silent for this long is taken for gone: its room goes to others.
  static constexpr auto default_stale_after = std::chrono::minutes(5);

  explicit Reservations(std::chrono::steady_clock::duration stale_after = default_stale_after)
      : stale_after_(stale_after) {}

  // Reserves `size` bytes for `key` (replacing its own earlier reservation)
  // on the file system `device` when `available` bytes there, less
  // `keep_free` and less what the other uploads under way on the same file
  // system still have to write, hold them: a video arriving on the home
  // disk takes no room from a stick. `available` nothing: the free space is
  // unknown, and the writes meet the disk as they are. Nothing when there
  // is no room.
  std::shared_ptr<Reservation> reserve(const std::string& key, std::uint64_t size,
                                       std::optional<std::uint64_t> available, std::uint64_t keep_free,
                                       std::uint64_t device = 0);
  // The key's reservation, if it has one.
  std::shared_ptr<Reservation> find(const std::string& key) const;
  // The upload completed or failed: its room is free again, unless the key
  // has reserved anew since (`which` is the reservation that ended).
  void release(const std::string& key, const std::shared_ptr<Reservation>& which);

 private:
  bool stale(const Reservation& r, std::chrono::steady_clock::time_point now) const;

  const std::chrono::steady_clock::duration stale_after_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Reservation>> held_;
};

}  // namespace server
