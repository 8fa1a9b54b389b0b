// One flush for many callers who need it at about the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace server {

// Callers that each need "a flush that began after my change" share one:
// whoever asks while a flush runs waits for it to end, and the next flush,
// run by one of the waiters, answers all of them at once. Files completing
// together thus cost one folder flush instead of one each, and every caller
// still gets a flush that started after its own request (so after its own
// change). Blocks the calling thread: for the blocking-file pool only.
class BatchedFlush {
 public:
  // Runs `flush` (returning a std::error_code), or waits for a flush that
  // another caller started after this call; its result either way.
  template <typename Flush>
  std::error_code run(Flush&& flush) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++requested_;
    while (finished_ < ticket) {
      if (!running_) {
        running_ = true;
        const std::uint64_t covers = requested_;  // every request made before this flush starts
        lock.unlock();
        const std::error_code result = flush();
        lock.lock();
        running_ = false;
        finished_ = covers;
        result_ = result;
        ended_.notify_all();
        return result;
      }
      ended_.wait(lock);
    }
    // The flush that finished last started after our request: its result is ours.
    return result_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t requested_ = 0;  // tickets handed out
  std::uint64_t finished_ = 0;   // every ticket up to this one has its answer
  bool running_ = false;
  std::error_code result_;
};

}  // namespace server
