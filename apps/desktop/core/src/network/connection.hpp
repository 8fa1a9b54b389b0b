// One admitted connection: TLS, one request, one response, close.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state/shared.hpp"

namespace server {

inline constexpr std::uint64_t max_chunk = 67108864;  // 64 MiB
inline constexpr std::size_t body_read_size = 65536;
inline constexpr std::string_view failure_body = R"({"error":"request failed"})";
inline constexpr std::string_view chunk_too_large_body = R"({"error":"chunk too large"})";
// The interim reply to "Expect: 100-continue", sent once the head is accepted.
inline constexpr std::string_view continue_response = "HTTP/1.1 100 Continue\r\n\r\n";

// Time limits: a peer that stalls is closed, never waited on for ever.
struct ConnectionLimits {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_idle = std::chrono::seconds(60);  // without any progress
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);
  // After a reply, what the peer still sends of its body (at most 64 MiB)
  // is read and dropped while it keeps arriving, with this limit between
  // reads rather than in all: a phone on slow Wi-Fi refused mid-chunk still
  // gets to read the 401 instead of a connection reset.
  std::chrono::steady_clock::duration drain_idle = std::chrono::seconds(10);
};

// "OK", "Unauthorized", "Forbidden", "Not Found", "Conflict",
// "Payload Too Large"; "Error" for anything else.
std::string_view reason_phrase(std::uint16_t status);

// The complete response: status line, the three headers, blank line, body.
std::string format_response(std::uint16_t status, std::string_view body);

// Serves one connection to its end. The socket's executor must be a strand of
// its own. Failures are reported as "соединение <peer>: <error>" on standard
// error and never escape.
asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<Shared> shared,
                                      ConnectionLimits limits = {});

}  // namespace server
