// macOS (XNU): TCP_SENDMOREACKS, the nearest lever (Network.framework calls
// it disableAckStretching). It stops the stack from acknowledging only every
// few segments on a busy connection; it does not switch off XNU's delayed
// ACK, which is governed system-wide (net.inet.tcp.delayed_ack) and left to
// the machine's owner. It stays set, so nothing is done after reads.
// Other POSIX systems: nothing to set.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "network/prompt_acks.hpp"

namespace server::sockets {

void ack_promptly([[maybe_unused]] int fd) noexcept {
#ifdef TCP_SENDMOREACKS
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_SENDMOREACKS, &on, sizeof on);
#endif
}

void keep_acking_promptly(int) noexcept {}

bool acks_wait_for_nothing() noexcept { return false; }

}  // namespace server::sockets
