// Long-lived tasks that their owner can abort.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <memory>

namespace server {

// Handle to a coroutine spawned on a strand of its own. abort() delivers a
// terminal cancellation through that strand, so it never races the task's own
// handlers. Dropping the handle without abort() leaves the task running.
class TaskHandle {
 public:
  // Starts `task` (created by `make`, which runs on the task's strand). An
  // exception that ends the task, cancellation included, is swallowed: a
  // failing task never takes the process down.
  template <typename Make>
  static TaskHandle spawn(const asio::any_io_executor& executor, Make make) {
    TaskHandle handle(executor);
    start(handle, make());
    return handle;
  }

  // Asks the task to stop at its next wait. Safe from any thread, idempotent.
  void abort() const;

  // An executor that runs on the task's strand (for sockets the task owns).
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

 private:
  explicit TaskHandle(const asio::any_io_executor& executor);
  static void start(TaskHandle& handle, asio::awaitable<void> task);

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

}  // namespace server
