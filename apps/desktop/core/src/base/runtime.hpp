// The async runtime: network threads plus a pool for blocking file work.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace server {

class Runtime {
 public:
  // network_threads: each runs an io_context of its own (at least 2, so one
  // slow handler never stalls every connection); file_threads: the blocking
  // pool.
  explicit Runtime(unsigned network_threads = default_network_threads(), unsigned file_threads = 4);
  ~Runtime();  // stop(), then destroys what the tasks left

  // Stops the network threads and the file pool and joins them. A blocking
  // job already running is waited for. Idempotent; call it before the
  // objects that queued work may reference go away.
  void stop();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first network thread: long-lived tasks (accept loop, rotation) and
  // the window's commands.
  asio::any_io_executor network() { return contexts_.front()->get_executor(); }
  // One executor per network thread, for connections to be spread over: a
  // connection that stays on one thread never has to wake another one for
  // its own completions, which costs more than the work of a small request.
  std::vector<asio::any_io_executor> network_threads() const;
  asio::any_io_executor files() { return files_.get_executor(); }
  // Writes that wait for the disk, handed over by jobs of files().
  asio::any_io_executor disk_writes() { return disk_writes_.get_executor(); }

  static unsigned default_network_threads();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  asio::thread_pool files_;
  asio::thread_pool disk_writes_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Raises the soft open-files limit to the hard one: every connection costs a
// descriptor, and the default soft limit (often 1024) is low for a server.
void raise_open_file_limit();

}  // namespace server
