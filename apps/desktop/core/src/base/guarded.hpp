// A value reachable only while its lock is held.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace server {

// Keeps a value and the lock that guards it together, so no caller can touch
// the value unlocked. Holds are meant to be short: a copy, a compare or a map
// lookup, never a wait on the network or the disk.
template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs f(T&) under the exclusive lock and returns what f returns.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy of the value, taken under the lock.
  T snapshot() const {
    return read([](const T& value) { return value; });
  }

  // Replaces the value under the exclusive lock.
  void assign(T value) {
    with([&](T& held) { held = std::move(value); });
  }

  // Runs f(const T&) under a shared lock where the mutex has one.
  template <typename F>
  decltype(auto) read(F&& f) const {
    if constexpr (requires(Mutex& m) { m.lock_shared(); }) {
      std::shared_lock lock(mutex_);
      return std::forward<F>(f)(static_cast<const T&>(value_));
    } else {
      std::unique_lock lock(mutex_);
      return std::forward<F>(f)(static_cast<const T&>(value_));
    }
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace server
