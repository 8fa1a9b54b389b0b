#include "base/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace server {

TaskHandle::TaskHandle(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)), signal_(std::make_shared<asio::cancellation_signal>()) {}

void TaskHandle::start(TaskHandle& handle, asio::awaitable<void> task) {
  // The signal is kept alive by the completion handler as well as the handle,
  // so an abort after the task ended is harmless.
  auto signal = handle.signal_;
  asio::co_spawn(handle.strand_, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void TaskHandle::abort() const {
  asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace server
