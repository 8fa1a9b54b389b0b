// The async runtime: network threads plus a pool for blocking file work.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace server {

class Runtime {
 public:
  // network_threads: threads running the io_context (at least 2, so one slow
  // handler never stalls every connection); file_threads: the blocking pool.
  explicit Runtime(unsigned network_threads = default_network_threads(), unsigned file_threads = 4);
  ~Runtime();  // stops both and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor network() { return io_.get_executor(); }
  asio::any_io_executor files() { return files_.get_executor(); }

  static unsigned default_network_threads();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool files_;
  std::vector<std::thread> threads_;
};

// Raises the soft open-files limit to the hard one: every connection costs a
// descriptor, and the default soft limit (often 1024) is low for a server.
void raise_open_file_limit();

}  // namespace server
