#include "connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "blocking.hpp"
#include "chunk_sink.hpp"
#include "deadline.hpp"
#include "diagnostics.hpp"
#include "http_head.hpp"
#include "read_ahead.hpp"
#include "router.hpp"

namespace server {

namespace {

using Stream = asio::ssl::stream<ReadAheadSocket>;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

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
  stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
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

// What is left of one request's body: the bytes that came with the head,
// then the announced bytes still in the stream.
struct BodyReader {
  Stream& stream;
  Deadline& deadline;
  const ConnectionLimits& limits;
  std::string_view early;  // body bytes the head read took (never more than a piece)
  std::uint64_t unread;    // announced bytes not yet read from the stream
  bool ended = false;      // the peer ended the stream in order

  bool more() const { return !early.empty() || (unread > 0 && !ended); }

  // Fills an empty piece until it is full or the body is all in. Bytes go
  // straight into the pooled buffer: nothing is zeroed first. A read error
  // throws; an orderly end of the stream just ends the body early.
  asio::awaitable<void> fill(Piece& piece) {
    piece.size = std::min(early.size(), body_piece_size);
    std::memcpy(piece.data.get(), early.data(), piece.size);
    early.remove_prefix(piece.size);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(body_piece_size - piece.size, ended ? 0 : unread));
    if (want == 0) co_return;
    // One composed read for the whole piece: its reads (one TLS record
    // each) run back to back without resuming this coroutine in between,
    // and each re-arms the idle limit.
    const auto next_read = [this](const std::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      deadline.arm(limits.body_idle, "тело запроса");
      return body_read_size;
    };
    std::error_code ec;
    const std::size_t n = co_await asio::async_read(stream, asio::buffer(piece.data.get() + piece.size, want),
                                                    next_read, asio::redirect_error(use_awaitable, ec));
    piece.size += n;
    unread -= n;
    if (ec == asio::error::eof) ended = true;
    else if (ec) throw std::system_error(ec);
  }
};

// The pool jobs below are named lambdas: g++ 12 miscompiles a braced
// temporary of class type built inside a co_await expression (see router.cpp).
asio::awaitable<bool> append_on_pool(asio::any_io_executor files, ChunkSink& sink, const Piece& piece) {
  const auto append = [&sink, &piece] { return sink.append({piece.data.get(), piece.size}); };
  co_return co_await run_blocking(std::move(files), append);
}

// A body that fits one piece is read whole first, then stored in a single
// trip to the file pool: most files are small, and each trip costs two
// thread switches.
asio::awaitable<Reply> store_whole(BodyReader& body, const Upload& upload, Shared& shared) {
  PooledPiece piece(shared.bodies);
  co_await body.fill(*piece);
  body.deadline.disarm();  // writing and hashing take as long as the disk needs
  const auto store = [&upload, &body = *piece, &shared] {
    return store_chunk(upload, {body.data.get(), body.size}, shared);
  };
  co_return co_await run_blocking(shared.files, store);
}

// Feeds the body to the sink: while the file pool hashes and writes one
// piece, the next is read and decrypted, so the two overlap and each piece
// is still in the cache when hashed. Stops early when the sink refuses.
asio::awaitable<void> feed(BodyReader& body, ChunkSink& sink, Shared& shared) {
  PooledPiece reading(shared.bodies);
  PooledPiece writing(shared.bodies);
  co_await body.fill(*reading);
  while (reading->size > 0) {
    std::swap(*reading, *writing);
    reading->size = 0;
    bool going = false;
    if (body.more()) {
      going = co_await (body.fill(*reading) && append_on_pool(shared.files, sink, *writing));
    } else {
      going = co_await append_on_pool(shared.files, sink, *writing);
    }
    if (!going) break;
  }
}

// A larger body streams to its file as it arrives. The offset is checked
// before any of it is read, so a 409 costs the peer no upload; a body that
// breaks off is taken back out of the file.
asio::awaitable<Reply> store_streamed(BodyReader& body, const Upload& upload, Shared& shared) {
  const auto open = [&upload, &shared] { return ChunkSink::open(upload, shared); };
  std::variant<Reply, ChunkSink> opened = co_await run_blocking(shared.files, open);
  if (auto* refused = std::get_if<Reply>(&opened)) co_return std::move(*refused);
  ChunkSink& sink = std::get<ChunkSink>(opened);

  std::exception_ptr broken;
  try {
    co_await feed(body, sink, shared);
  } catch (...) {
    broken = std::current_exception();
  }
  body.deadline.disarm();  // the final digest takes as long as the disk needs
  if (broken) {
    const auto abandon = [&sink] {
      sink.abandon();
      return true;  // a pool job gives a value
    };
    co_await run_blocking(shared.files, abandon);
    std::rethrow_exception(broken);
  }
  const auto finish = [&sink] { return sink.finish(); };
  co_return co_await run_blocking(shared.files, finish);
}

asio::awaitable<void> serve(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                            std::shared_ptr<Shared> shared) {
  std::error_code ignored;
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);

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
  const std::string_view early = std::string_view(head->leftover).substr(0, length);
  BodyReader body{stream, deadline, limits, early, length - early.size()};
  // After a reply, what the peer may still send: the rest of its body.
  const auto drain_budget = [&] { return std::min<std::uint64_t>(body.unread, max_chunk) + body_read_size; };

  if (length > max_chunk) {
    co_await respond(stream, deadline, limits, 413, chunk_too_large_body);
    co_await drain(stream, deadline, limits, drain_budget());
    co_return;
  }

  Decision decision = decide(request, *shared);
  Reply reply;
  if (auto* refused = std::get_if<Reply>(&decision)) {
    reply = std::move(*refused);
  } else if (length <= body_piece_size) {
    reply = co_await store_whole(body, std::get<Upload>(decision), *shared);
  } else {
    reply = co_await store_streamed(body, std::get<Upload>(decision), *shared);
  }
  const std::string reply_body = reply.body.value_or(std::string(failure_body));
  co_await respond(stream, deadline, limits, reply.status, reply_body);
  co_await drain(stream, deadline, limits, drain_budget());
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
  Deadline deadline(stream.next_layer().next_layer());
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
  if (!error.empty() && deadline.expired()) error = "время ожидания истекло (" + std::string(deadline.phase()) + ")";
  if (!error.empty()) report("соединение " + endpoint_text(peer) + ": " + error);
}

}  // namespace server
