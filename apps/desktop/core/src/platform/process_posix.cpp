// macOS and other POSIX systems: walk up to the descriptor limit.
#include <sys/resource.h>
#include <unistd.h>

#include "base/process.hpp"

namespace server::process {

void close_descriptors_from(int first) noexcept {
  rlimit limit{};
  long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<long>(limit.rlim_cur) : 1024;
  if (last < 0 || last > 1 << 20) last = 1 << 20;  // RLIM_INFINITY on some systems
  for (long fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace server::process
