#include "network/connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/blocking.hpp"
#include "upload/chunk_sink.hpp"
#include "network/chunked.hpp"
#include "network/deadline.hpp"
#include "base/diagnostics.hpp"
#include "network/http_head.hpp"
#include "network/prompt_acks.hpp"
#include "network/read_ahead.hpp"
#include "upload/router.hpp"

namespace server {

namespace {

using Stream = asio::ssl::stream<ReadAheadSocket>;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// A failure that ends a connection, with the text for its "соединение" line.
struct ConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// After a reply, bytes the peer sent past its request (a body nobody asked
// for, stray data) are drained up to this much, so its close reaches the
// peer after the reply instead of a reset that could destroy it.
constexpr std::uint64_t leftover_budget = 1 << 20;
// Whatever the peer may still send of a body that was not read: at most a chunk.
constexpr std::uint64_t unread_body_budget = max_chunk + leftover_budget;

asio::awaitable<void> respond(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                              std::uint16_t status, std::string_view body) {
  const std::string response = format_response(status, body);
  deadline.arm(limits.write, "ответ");
  // One write: the TLS layer flushes every record before it completes.
  co_await asio::async_write(stream, asio::buffer(response), use_awaitable);
}

// A router reply; one without a body gets the failure body.
asio::awaitable<void> respond(Stream& stream, Deadline& deadline, const ConnectionLimits& limits, const Reply& reply) {
  co_await respond(stream, deadline, limits, reply.status, reply.body ? std::string_view(*reply.body) : failure_body);
}

// Stops sending, then reads and drops what the peer still sends, up to
// `budget` bytes, for as long as it keeps arriving; its end, an error or
// silence for the idle limit closes it.
asio::awaitable<void> drain(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                            std::uint64_t budget) {
  std::error_code ec;
  stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // One TLS record's worth: a read never returns more, and hundreds of
  // refused peers may be draining at once.
  std::string scratch(16384, '\0');
  while (budget > 0) {
    deadline.arm(limits.drain_idle, "сброс");
    const std::size_t n = co_await stream.async_read_some(asio::buffer(scratch),
                                                          asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) break;
    budget -= std::min<std::uint64_t>(budget, n);
  }
}

// A body that cannot be taken: malformed chunked coding (400) or a decoded
// body over the chunk limit (413).
struct BodyRefused {
  std::uint16_t status;
};

// What is left of one request's body: the bytes that came with the head,
// then the rest from the stream, delimited by the announced length or by the
// chunked coding.
class BodyReader {
 public:
  BodyReader(Stream& stream, Deadline& deadline, const ConnectionLimits& limits, const BodyFraming& framing,
             std::string_view leftover)
      : stream_(stream), deadline_(deadline), limits_(limits) {
    if (framing.kind == BodyFraming::Kind::chunked) {
      chunked_.emplace(max_chunk);
      early_ = leftover;
    } else {
      early_ = leftover.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(framing.length, leftover.size())));
      unread_ = framing.length - early_.size();
    }
  }

  bool chunked() const { return chunked_.has_value(); }
  Deadline& deadline() { return deadline_; }
  // Body bytes may still come.
  bool more() const {
    if (chunked_) return chunked_->state() == ChunkedDecoder::State::more;
    return !early_.empty() || (unread_ > 0 && !ended_);
  }
  // What the peer may still send after an early reply: the rest of its body,
  // at most a chunk's worth.
  std::uint64_t drain_budget() const {
    if (chunked_) return chunked_->state() == ChunkedDecoder::State::done ? leftover_budget : unread_body_budget;
    return std::min<std::uint64_t>(unread_, max_chunk) + leftover_budget;
  }
  // Body bytes are still to come from the stream (not all in hand already).
  bool awaited() const { return chunked_ ? more() : unread_ > 0 && !ended_; }

  // Fills an empty piece until it is full or the body is all in. Bytes go
  // straight into the pooled buffer: nothing is zeroed first. A read error
  // throws; an orderly end of the stream ends a body of announced length
  // early, and makes a chunked one malformed.
  asio::awaitable<void> fill(Piece& piece) {
    if (chunked_) co_return co_await fill_chunked(piece);
    piece.size = std::min(early_.size(), body_piece_size);
    std::memcpy(piece.data.get(), early_.data(), piece.size);
    early_.remove_prefix(piece.size);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(body_piece_size - piece.size, ended_ ? 0 : unread_));
    if (want == 0) co_return;
    // One composed read for the whole piece: its reads (one TLS record
    // each) run back to back without resuming this coroutine in between,
    // and each re-arms the idle limit.
    const auto next_read = [this](const std::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      deadline_.arm(limits_.body_idle, "тело запроса");
      return body_read_size;
    };
    std::error_code ec;
    const std::size_t n = co_await asio::async_read(stream_, asio::buffer(piece.data.get() + piece.size, want),
                                                    next_read, asio::redirect_error(use_awaitable, ec));
    piece.size += n;
    unread_ -= n;
    if (ec == asio::error::eof) ended_ = true;
    else if (ec) throw std::system_error(ec);
  }

 private:
  asio::awaitable<void> fill_chunked(Piece& piece) {
    piece.size = 0;
    for (;;) {
      const auto step = chunked_->decode(early_, piece.data.get() + piece.size, body_piece_size - piece.size);
      early_.remove_prefix(step.consumed);
      piece.size += step.produced;
      switch (chunked_->state()) {
        case ChunkedDecoder::State::done: co_return;
        case ChunkedDecoder::State::malformed: throw BodyRefused{400};
        case ChunkedDecoder::State::too_large: throw BodyRefused{413};
        case ChunkedDecoder::State::more: break;
      }
      if (piece.size == body_piece_size) co_return;
      // The coded bytes arrive in a buffer of their own, one TLS record at
      // a time, and are decoded into the piece.
      if (raw_.empty()) raw_.resize(body_read_size);
      deadline_.arm(limits_.body_idle, "тело запроса");
      std::error_code ec;
      const std::size_t n =
          co_await stream_.async_read_some(asio::buffer(raw_), asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::eof || (!ec && n == 0)) throw BodyRefused{400};  // cut short: not a whole body
      if (ec) throw std::system_error(ec);
      early_ = std::string_view(raw_.data(), n);
    }
  }

  Stream& stream_;
  Deadline& deadline_;
  const ConnectionLimits& limits_;
  std::string_view early_;  // bytes in hand, not yet taken into the body
  std::uint64_t unread_ = 0;  // announced bytes not yet read from the stream
  bool ended_ = false;        // the peer ended the stream in order
  std::optional<ChunkedDecoder> chunked_;
  std::string raw_;  // coded bytes of a chunked body
};

// The pool jobs below are named lambdas: g++ 12 miscompiles a braced
// temporary of class type built inside a co_await expression (see router.cpp).
asio::awaitable<bool> append_on_pool(asio::any_io_executor files, ChunkSink& sink, const Piece& piece) {
  const auto append = [&sink, &piece] { return sink.append({piece.data.get(), piece.size}); };
  co_return co_await run_blocking(std::move(files), append);
}

// Feeds the body to the sink and gives the chunk's reply: while the file
// pool hashes and writes one piece, the next is read and decrypted, so the
// two overlap and each piece is still in the cache when hashed. The last
// piece is written and answered in one trip to the pool, so a small body
// costs a single trip after the open. Stops early when the sink refuses.
asio::awaitable<Reply> feed(BodyReader& body, ChunkSink& sink, Shared& shared) {
  PooledPiece reading(shared.bodies);
  PooledPiece writing(shared.bodies);
  co_await body.fill(*reading);
  for (;;) {
    std::swap(*reading, *writing);
    reading->size = 0;
    if (!body.more()) {
      body.deadline().disarm();  // writing, flushing and hashing take as long as the disk needs
      const auto last = [&sink, &piece = *writing] {
        sink.append({piece.data.get(), piece.size});
        return sink.finish();
      };
      co_return co_await run_blocking(shared.files, last);
    }
    if (!co_await (body.fill(*reading) && append_on_pool(shared.files, sink, *writing))) break;
  }
  body.deadline().disarm();
  const auto finish = [&sink] { return sink.finish(); };
  co_return co_await run_blocking(shared.files, finish);
}

// The body goes to its file as it arrives. A body that breaks off or turns
// out malformed is taken back out of the file; a refused one is answered.
asio::awaitable<Reply> store(BodyReader& body, ChunkSink& sink, Shared& shared) {
  std::exception_ptr broken;
  std::optional<BodyRefused> refused;
  try {
    co_return co_await feed(body, sink, shared);
  } catch (const asio::multiple_exceptions& both) {
    // The body failed while a piece waited for the file pool; that hand-over
    // was cancelled and failed too. The body's failure is the one to answer.
    broken = both.first_exception();
  } catch (...) {
    broken = std::current_exception();
  }
  try {
    std::rethrow_exception(broken);
  } catch (const BodyRefused& r) {
    refused = r;
    broken = nullptr;
  } catch (...) {
  }
  body.deadline().disarm();
  const auto abandon = [&sink] {
    sink.abandon();
    return true;  // a pool job gives a value
  };
  co_await run_blocking(shared.files, abandon);
  if (broken) std::rethrow_exception(broken);
  if (refused->status == 413) co_return Reply{413, std::string(chunk_too_large_body)};
  co_return Reply{refused->status, std::nullopt};
}

asio::awaitable<void> serve(Stream& stream, Deadline& deadline, const ConnectionLimits& limits,
                            std::shared_ptr<Shared> shared, std::string peer) {
  std::error_code ignored;
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  sockets::ack_promptly(stream.lowest_layer().native_handle());

  deadline.arm(limits.handshake, "рукопожатие TLS");
  co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);

  deadline.arm(limits.head, "заголовок");
  Result<Head> head = co_await read_head(stream);
  if (!head) throw ConnectionError(head.error().text);
  const Request request = parse_head(head->bytes);

  // Only a POST has a body; any other method's is never read.
  BodyFraming framing;
  if (request.method == "POST") {
    auto framed = body_framing(request);
    if (const auto* status = std::get_if<std::uint16_t>(&framed)) {
      co_await respond(stream, deadline, limits, *status, failure_body);
      co_await drain(stream, deadline, limits, unread_body_budget);
      co_return;
    }
    framing = std::get<BodyFraming>(framed);
  }
  BodyReader body(stream, deadline, limits, framing, head->leftover);

  // Everything the head can decide is answered before any of the body is
  // read, and without the interim reply: the peer learns at once.
  std::optional<Reply> early;
  std::optional<ChunkSink> sink;
  if (framing.kind == BodyFraming::Kind::length && framing.length > max_chunk) {
    early = Reply{413, std::string(chunk_too_large_body)};
  } else {
    const std::optional<std::uint64_t> length =
        body.chunked() ? std::nullopt : std::optional<std::uint64_t>(framing.length);
    Decision decision = decide(request, length, *shared, peer);
    if (auto* refused = std::get_if<Reply>(&decision)) {
      early = std::move(*refused);
    } else {
      const auto open = [&upload = std::get<Upload>(decision), &shared = *shared] {
        return ChunkSink::open(upload, shared);
      };
      std::variant<Reply, ChunkSink> opened = co_await run_blocking(shared->files, open);
      if (auto* refused = std::get_if<Reply>(&opened)) early = std::move(*refused);
      else sink.emplace(std::move(std::get<ChunkSink>(opened)));
    }
  }
  if (early) {
    co_await respond(stream, deadline, limits, *early);
    co_await drain(stream, deadline, limits, body.drain_budget());
    co_return;
  }

  if (body.awaited() && expects_continue(request)) {
    deadline.arm(limits.write, "ответ");
    co_await asio::async_write(stream, asio::buffer(continue_response), use_awaitable);
  }
  const Reply reply = co_await store(body, *sink, *shared);
  co_await respond(stream, deadline, limits, reply);
  co_await drain(stream, deadline, limits, body.drain_budget());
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
    co_await serve(stream, deadline, limits, std::move(shared), peer.address().to_string());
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
