// Linux: TCP_QUICKACK. The kernel leaves quick-ack mode again on its own
// (after a delayed-ACK timeout or once the connection looks interactive), so
// it is set again after every read; a setsockopt per read of up to 256 KiB
// costs nothing next to the TLS work on those bytes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "network/prompt_acks.hpp"

namespace server::sockets {

void ack_promptly(int fd) noexcept {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void keep_acking_promptly(int fd) noexcept { ack_promptly(fd); }

bool acks_wait_for_nothing() noexcept { return true; }

}  // namespace server::sockets
