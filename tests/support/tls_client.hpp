// A blocking TLS client for tests, and a harness running the accept loop on
// loopback with a session's state.
#pragma once

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "network/admission.hpp"
#include "fixture.hpp"
#include "network/tls.hpp"

namespace testing_support {

// A plain OpenSSL client on a blocking socket: what it writes goes straight
// to the wire (a close_notify included), unlike a stream with its own buffers.
class TlsClient {
 public:
  // `source`: the local address to connect from (another loopback address, say).
  explicit TlsClient(std::uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = "")
      : context_(SSL_CTX_new(TLS_client_method())), socket_(io_) {
    if (!source.empty()) {
      socket_.open(asio::ip::tcp::v4());
      socket_.bind({asio::ip::make_address(source), 0});
    }
    socket_.connect({asio::ip::make_address(host), port});
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.native_handle());
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  SSL* ssl() { return ssl_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  // Throws when the handshake fails.
  void handshake() {
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
  }

  void write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
      if (n <= 0) throw std::runtime_error("TLS write failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Everything until the server closes (without a closing alert, as it does).
  std::string read_all() {
    std::string out;
    char buffer[16384];
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Sends the TLS closing alert: the server then sees an orderly end of stream.
  void close_notify() { SSL_shutdown(ssl_); }

  std::string peer_certificate_der() {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return {};
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }

 private:
  asio::io_context io_;
  SSL_CTX* context_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

// One full exchange: handshake, send `request`, read the reply to the end.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  TlsClient client(port);
  client.handshake();
  client.write(request);
  return client.read_all();
}

inline std::string http_reply(std::uint16_t status_line_code, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status_line_code) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The accept loop of a session on 127.0.0.1, with its own network threads.
struct LoopbackReceiver : SessionFixture {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::unique_ptr<server::Server> server;

  explicit LoopbackReceiver(server::ConnectionLimits limits = {}, std::vector<asio::any_io_executor> homes = {},
                            server::ConnectionCaps caps = {}) {
    auto certificate = server::make_certificate({});
    auto tls = server::make_tls_context(certificate.value()).value();
    shared->pin = certificate->pin;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    shared->port = listener.local_endpoint().port();
    server = std::make_unique<server::Server>(
        std::vector<server::TaskHandle>{server::TaskHandle::spawn(
            io.get_executor(),
            [&] { return server::accept_loop(std::move(listener), tls, shared, limits, std::move(homes), caps); })},
        shared);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~LoopbackReceiver() {
    server.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    // A pool job that has just handed its result back may still hold the
    // connection's executor; the pool must be done with it before `io` goes,
    // as the runtime orders it too.
    files.join();
  }
  std::uint16_t port() const { return shared->port; }
  std::string upload_target(const std::string& query) const {
    return "/v1/session/" + shared->sid + "/file?" + query;
  }
};

}  // namespace testing_support
