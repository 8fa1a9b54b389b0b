// Ctrl-C, SIGTERM and SIGHUP as an event the main thread waits for.
#pragma once

#include <chrono>

namespace shell {

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process: a handler
// records them on a pipe, whichever thread the kernel hands them to (WebKit
// starts threads of its own before main). Plain POSIX, the same on Linux
// and macOS. One at a time per process; not copyable or movable.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `limit` (zero: only looks); true once a stop signal has
  // arrived, and from then on.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  int read_fd_ = -1;
  bool stopped_ = false;
};

}  // namespace shell
