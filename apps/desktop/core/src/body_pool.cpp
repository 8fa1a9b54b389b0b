/*
 * Holds a mutex-guarded stack of spare strings. take pops and clears the most recently given
 * buffer, and give keeps buffers of 1 MiB or more, up to keep_.
 */
#include "body_pool.hpp"

namespace server {

std::string BodyPool::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string buffer = std::move(spare_.back());
  spare_.pop_back();
  buffer.clear();
  return buffer;
}

void BodyPool::give(std::string buffer) {
  if (buffer.capacity() < (1u << 20)) return;  // small ones are cheap to make
  std::lock_guard lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(buffer));
}

}  // namespace server
