// Acknowledging what a peer sends at once. One implementation file per
// platform (platform/sockets_linux.cpp, platform/sockets_posix.cpp).
//
// Phones' HTTP stacks (Java's sockets, so OkHttp) keep Nagle's algorithm on:
// a request's last small segment waits until everything before it is
// acknowledged, and a receiver that delays its acknowledgement (40 ms on
// Linux) makes every small upload pay that wait once or more. Prompt
// acknowledgements end it whatever the sender does.
#pragma once

namespace server::sockets {

// Set on each accepted connection, before its first read.
void ack_promptly(int fd) noexcept;

// After each read from the connection: Linux forgets TCP_QUICKACK as soon
// as it has acted on it, so it is set again; elsewhere nothing is needed.
void keep_acking_promptly(int fd) noexcept;

// Whether these end delayed acknowledgements altogether on this system
// (Linux), rather than only making them more frequent (macOS).
bool acks_wait_for_nothing() noexcept;

}  // namespace server::sockets
