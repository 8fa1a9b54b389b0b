#include "connection.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <stdexcept>
#include <system_error>

#include "deadline.hpp"
#include "diagnostics.hpp"
#include "http_head.hpp"
#include "router.hpp"

namespace server {

namespace {

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
using asio::use_awaitable;

// A failure that ends a connection, with the text for its "соединение" line.
struct ConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<void> respond(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                              std::uint16_t status, std::string_view body) {
  const std::string response = format_response(status, body);
  deadline.arm(limits.write, "ответ");
  // One write: the TLS layer flushes every record before it completes.
  co_await asio::async_write(stream, asio::buffer(response), use_awaitable);
}

// Stops sending, then reads and drops what the peer still sends, up to
// `budget` bytes or the drain time; its end, error or silence closes it.
asio::awaitable<void> drain(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                            std::uint64_t budget) {
  std::error_code ec;
  stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  deadline.arm(limits.drain, "сброс");
  // One TLS record's worth: a read never returns more, and hundreds of
  // refused peers may be draining at once.
  std::string scratch(16384, '\0');
  while (budget > 0) {
    const std::size_t n = co_await stream.async_read_some(asio::buffer(scratch),
                                                          asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) break;
    budget -= std::min<std::uint64_t>(budget, n);
  }
}

// Reads the body of an accepted POST: the left-over bytes, then reads of at
// most 64 KiB until `length` bytes or the end of the stream. Room for the
// whole length is reserved, but pages are touched only as bytes arrive.
asio::awaitable<std::string> read_body(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                                       const std::string& leftover, std::uint64_t length, BodyPool& pool) {
  std::string body = pool.take();
  if (body.capacity() < length) body.reserve(static_cast<std::size_t>(length));
  body.assign(leftover, 0, static_cast<std::size_t>(std::min<std::uint64_t>(leftover.size(), length)));
  while (body.size() < length) {
    deadline.arm(limits.body_idle, "тело запроса");
    const std::size_t old = body.size();
    body.resize(old + static_cast<std::size_t>(std::min<std::uint64_t>(body_read_size, length - old)));
    std::error_code ec;
    const std::size_t n = co_await stream.async_read_some(asio::buffer(body.data() + old, body.size() - old),
                                                          asio::redirect_error(use_awaitable, ec));
    body.resize(old + n);
    if (ec == asio::error::eof) break;  // an orderly end: route what arrived
    if (ec) throw std::system_error(ec);
  }
  if (body.size() > length) body.resize(static_cast<std::size_t>(length));
  co_return body;
}

asio::awaitable<void> serve(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                            std::shared_ptr<Shared> shared) {
  std::error_code ignored;
  stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);

  deadline.arm(limits.handshake, "рукопожатие TLS");
  co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);

  deadline.arm(limits.head, "заголовок");
  Result<Head> head = co_await read_head(stream);
  if (!head) throw ConnectionError(head.error().text);
  const Request request = parse_head(head->bytes);

  const bool post = request.method == "POST";
  std::uint64_t length = 0;
  if (post) {
    const std::string* announced = request.header("content-length");
    length = announced ? parse_number(*announced).value_or(0) : 0;
  }
  // What the peer may still send after a refusal: the rest of its body.
  const std::uint64_t unread = length > head->leftover.size() ? length - head->leftover.size() : 0;
  const std::uint64_t drain_budget = std::min<std::uint64_t>(unread, max_chunk) + body_read_size;

  if (length > max_chunk) {
    co_await respond(stream, deadline, limits, 413, chunk_too_large_body);
    co_await drain(stream, deadline, limits, drain_budget);
    co_return;
  }

  Decision decision = decide(request, *shared);
  if (auto* refused = std::get_if<Reply>(&decision)) {
    const std::uint16_t status = refused->status;
    const std::string body = refused->body.value_or(std::string(failure_body));
    co_await respond(stream, deadline, limits, status, body);
    co_await drain(stream, deadline, limits, drain_budget);
    co_return;
  }

  std::string body;
  if (post) body = co_await read_body(stream, deadline, limits, head->leftover, length, shared->bodies);
  deadline.disarm();  // writing and hashing take as long as the disk needs
  Upload upload = std::get<Upload>(std::move(decision));
  Reply reply = co_await store(std::move(upload), std::move(body), shared);
  const std::string reply_body = reply.body.value_or(std::string(failure_body));
  co_await respond(stream, deadline, limits, reply.status, reply_body);
  co_await drain(stream, deadline, limits, body_read_size);
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

std::string format_response(std::uint16_t status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                      std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<Shared> shared,
                                      ConnectionLimits limits) {
  Stream stream(std::move(socket), *tls);
  Deadline deadline(stream.next_layer());
  std::string error;
  try {
    co_await serve(stream, deadline, limits, std::move(shared));
  } catch (const ConnectionError& e) {
    error = e.what();
  } catch (const std::system_error& e) {
    error = e.code().message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty() && deadline.expired()) error = "время ожидания истекло (" + deadline.phase() + ")";
  if (!error.empty()) report("соединение " + endpoint_text(peer) + ": " + error);
}

}  // namespace server
