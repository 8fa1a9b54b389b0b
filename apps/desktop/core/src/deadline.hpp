// A per-connection time limit that closes the socket when it passes.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace server {

// Watches one socket from a coroutine on the socket's executor (which must be
// a strand shared with the socket's user). When an armed limit passes before
// it is re-armed, disarmed or stopped, the socket is closed, failing whatever
// operation waits on it, and expired() tells why.
class Deadline {
 public:
  explicit Deadline(asio::ip::tcp::socket& socket);
  ~Deadline();  // stops the watch
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Starts (or restarts) the limit for `phase`, a short text for messages.
  void arm(std::chrono::steady_clock::duration limit, std::string phase);
  // No limit until the next arm().
  void disarm();

  bool expired() const;
  const std::string& phase() const;

  struct State;  // shared with the watching coroutine

 private:
  std::shared_ptr<State> state_;
};

}  // namespace server
