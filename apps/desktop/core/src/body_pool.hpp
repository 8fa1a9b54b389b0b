// Reusable request-body buffers.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace server {

// Keeps a few large body buffers between requests. A fresh 64 MiB buffer per
// chunk costs page faults and zeroing of new memory on every chunk, which
// profiling showed to be one of the receiver's largest costs; a reused buffer
// costs nothing. At most `keep` buffers are held while idle.
class BodyPool {
 public:
  explicit BodyPool(std::size_t keep = 2) : keep_(keep) {}

  // An empty buffer, with the capacity of an earlier one when there is one.
  std::string take();
  // Returns a buffer for reuse; dropped when enough are kept already.
  void give(std::string buffer);

 private:
  std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

}  // namespace server
