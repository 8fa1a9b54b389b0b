/*
 * Keeps one disk claim per upload key: reserve() drops stale claims, sums what other live uploads
 * on the same device still have to write, and grants the new claim only if free space less
 * keep_free covers that sum plus the new size. Uploads report progress through lock-free atomics,
 * and release() ends only the claim it was given.
 */
#include "state/reservations.hpp"

namespace server {

namespace {

using steady = std::chrono::steady_clock;

std::int64_t ticks(steady::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// Stamping the time now keeps a fresh claim from counting as stale, which a zero tick count would.
Reservation::Reservation(std::uint64_t size, std::uint64_t device) : size_(size), device_(device) { touched_ns_.store(ticks(steady::now())); }

void Reservation::progress(std::uint64_t written) {
  written_.store(written, std::memory_order_relaxed);
  touched_ns_.store(ticks(steady::now()), std::memory_order_relaxed);
}

std::uint64_t Reservation::outstanding() const {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  // Writing past the announced size promises nothing more, rather than wrapping.
  return written < size_ ? size_ - written : 0;
}

steady::time_point Reservation::touched() const {
  return steady::time_point(steady::duration(touched_ns_.load(std::memory_order_relaxed)));
}

bool Reservations::stale(const Reservation& r, steady::time_point now) const { return now - r.touched() >= stale_after_; }

std::shared_ptr<Reservation> Reservations::reserve(const std::string& key, std::uint64_t size,
                                                   std::optional<std::uint64_t> available, std::uint64_t keep_free,
                                                   std::uint64_t device) {
  const auto now = steady::now();
  const std::lock_guard lock(mutex_);
  std::uint64_t promised = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    if (stale(*it->second, now)) {
      it = held_.erase(it);  // a phone that walked away keeps no room
      continue;
    }
    // The key's own earlier claim is left out, since this call replaces it.
    if (it->first != key && it->second->device() == device) promised += it->second->outstanding();
    ++it;
  }
  if (available) {
    const std::uint64_t usable = *available > keep_free ? *available - keep_free : 0;
    // With 10 GB available, 1 GB keep_free and 6 GB promised, 3 GB remain, so a 4 GB size is
    // refused; the first test stops the subtraction from underflowing.
    if (promised > usable || usable - promised < size) return nullptr;
  }
  auto reservation = std::make_shared<Reservation>(size, device);
  held_.insert_or_assign(key, reservation);
  return reservation;
}

std::shared_ptr<Reservation> Reservations::find(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  auto it = held_.find(key);
  return it == held_.end() ? nullptr : it->second;
}

void Reservations::release(const std::string& key, const std::shared_ptr<Reservation>& which) {
  if (!which) return;
  const std::lock_guard lock(mutex_);
  // Comparing pointers means a late release of an old claim leaves a newer one for the same key in
  // place.
  if (auto it = held_.find(key); it != held_.end() && it->second == which) held_.erase(it);
}

}  // namespace server
