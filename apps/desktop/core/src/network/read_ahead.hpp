// A TCP socket whose reads ask the kernel for much more than the caller wants.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include "network/prompt_acks.hpp"

namespace server {

// The TLS layer reads one record (at most 17 KiB) at a time. Straight from
// the socket, each record costs a system call and, on a busy connection, the
// acknowledgement that the read sends back; a large body is some 65000
// records per GiB. This layer reads up to `capacity` bytes per system call and
// serves the TLS layer's reads from memory. Writes pass straight through.
// The buffer starts at one record's size and grows fourfold each time a read
// fills it, so only a connection that is really streaming holds the full
// capacity; idle and trickling peers keep 17 KiB.
//
// Models Asio's AsyncReadStream and AsyncWriteStream for use under
// asio::ssl::stream. Not thread-safe: use it from one strand, as a socket.
class ReadAheadSocket {
 public:
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;

  static constexpr std::size_t default_capacity = 256 * 1024;
  static constexpr std::size_t first_size = 17 * 1024;

  explicit ReadAheadSocket(asio::ip::tcp::socket socket, std::size_t capacity = default_capacity)
      : socket_(std::move(socket)), capacity_(capacity) {}

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  template <typename MutableBuffers, typename Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(std::error_code, std::size_t)>(
        [this](auto completion, const MutableBuffers& into) {
          // Completions run where the caller's handler wants them (its strand).
          const auto executor = asio::get_associated_executor(completion, socket_.get_executor());
          if (start_ < end_ || asio::buffer_size(into) == 0) {
            // Already here, or nothing asked for (the TLS layer's way of
            // deferring its own completion, which a socket completes at
            // once): complete through that executor, never inside the
            // initiating call.
            const std::size_t n = take(into);
            asio::post(executor, [completion = std::move(completion), n]() mutable {
              std::move(completion)(std::error_code(), n);
            });
            return;
          }
          if (!storage_ || (end_ == size_ && size_ < capacity_)) {
            size_ = storage_ ? std::min(size_ * 4, capacity_) : std::min(first_size, capacity_);
            storage_.reset(new char[size_]);  // empty now: nothing to keep
          }
          auto refill = [this, into, completion = std::move(completion)](std::error_code ec, std::size_t n) mutable {
            // A sender with Nagle on waits for our acknowledgement before
            // it sends the rest of a small request: acknowledge at once.
            sockets::keep_acking_promptly(socket_.native_handle());
            start_ = 0;
            end_ = n;
            const std::size_t taken = take(into);
            // Bytes that came with an error are delivered first; the error
            // shows on the next read.
            std::move(completion)(taken > 0 ? std::error_code() : ec, taken);
          };
          socket_.async_read_some(asio::buffer(storage_.get(), size_),
                                  asio::bind_executor(executor, std::move(refill)));
        },
        handler, buffers);
  }

  template <typename ConstBuffers, typename Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <typename MutableBuffers>
  std::size_t take(const MutableBuffers& into) {
    const std::size_t n = asio::buffer_copy(into, asio::buffer(storage_.get() + start_, end_ - start_));
    start_ += n;
    return n;
  }

  asio::ip::tcp::socket socket_;
  std::unique_ptr<char[]> storage_;
  std::size_t size_ = 0;  // of storage_
  std::size_t capacity_;  // the most storage_ grows to
  std::size_t start_ = 0;  // unread bytes are [start_, end_)
  std::size_t end_ = 0;
};

}  // namespace server
