// Linux: one system call closes the whole range (close_range, Linux 5.9),
// with a walk up to the descriptor limit where the kernel is older.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/process.hpp"

namespace server::process {

void close_descriptors_from(int first) noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  rlimit limit{};
  const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : 1024;
  for (long fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace server::process
