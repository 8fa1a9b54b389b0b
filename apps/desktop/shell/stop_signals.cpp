#include "stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace shell {

namespace {

std::atomic<int> write_end{-1};
struct sigaction previous_int {};
struct sigaction previous_term {};
struct sigaction previous_hup {};

void on_stop_signal(int) {
  const int saved = errno;
  const int fd = write_end.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);  // full pipe: a byte is already there
  }
  errno = saved;
}

void set_flags(int fd, int status_flags) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | status_flags);
}

}  // namespace

StopSignals::StopSignals() {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("stop signals: no pipe");
  set_flags(ends[0], O_NONBLOCK);
  set_flags(ends[1], O_NONBLOCK);  // the handler never blocks
  read_fd_ = ends[0];
  write_end.store(ends[1]);
  // Caught even when the shell started us with them ignored (a background
  // job): a stop request is a stop request. SA_RESTART keeps other threads'
  // system calls from failing with EINTR.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
  ::sigaction(SIGHUP, &action, &previous_hup);  // the terminal closed, or the user logged out
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  ::sigaction(SIGHUP, &previous_hup, nullptr);
  ::close(write_end.exchange(-1));
  ::close(read_fd_);
}

bool StopSignals::wait_for(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  pollfd entry{read_fd_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  if (ready > 0 && (entry.revents & POLLIN) != 0) {
    char byte = 0;
    while (::read(read_fd_, &byte, 1) == 1) {
    }
    stopped_ = true;
  } else if (ready > 0) {
    // Only another part closing a descriptor it does not own gets here:
    // a broken invariant, not a stop request.
    throw std::logic_error("stop signals: the pipe was closed under us");
  }
  return stopped_;
}

}  // namespace shell
