/*
 * Runs one io_context on several network threads, kept from returning while idle by a work guard,
 * beside a separate pool for blocking file work.
 */
#include "runtime.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace server {

unsigned Runtime::default_network_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned network_threads, unsigned file_threads)
    : work_(io_.get_executor()), files_(std::max(1u, file_threads)) {
  for (unsigned i = 0; i < std::max(1u, network_threads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  files_.stop();
  files_.join();
}

void raise_open_file_limit() {
  rlimit limit{};
  // Raises only when the soft limit is below the hard one; a failed setrlimit is ignored and the
  // old limit stays.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace server
