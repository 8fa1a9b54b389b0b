#include "base/runtime.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace server {

unsigned Runtime::default_network_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned network_threads, unsigned file_threads)
    : files_(std::max(1u, file_threads)), disk_writes_(std::max(1u, file_threads)) {
  const unsigned count = std::max(1u, network_threads);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: Asio then skips waking other threads of the
    // same context for every handler it queues.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = *context] { io.run(); });
  }
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
  files_.stop();
  files_.join();
  // Only now: a file job may still be waiting for its write here.
  disk_writes_.stop();
  disk_writes_.join();
}

Runtime::~Runtime() {
  stop();
  // The first context goes first: its tasks (the accept loop) may own a
  // socket of another context, never the other way round.
  for (auto& context : contexts_) context.reset();
}

std::vector<asio::any_io_executor> Runtime::network_threads() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& context : contexts_) executors.push_back(context->get_executor());
  return executors;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace server
