// The connection task and accept loop over real TLS on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "network/connection.hpp"
#include "network/deadline.hpp"
#include "network/read_ahead.hpp"
#include "network/http_head.hpp"
#include "network/prompt_acks.hpp"
#include "base/body_pool.hpp"
#include "upload/durability.hpp"
#include "base/line_writer.hpp"
#include "stderr_capture.hpp"
#include "tls_client.hpp"

namespace {

using namespace server;
using testing_support::exchange;
using testing_support::http_reply;
using testing_support::LoopbackReceiver;
using testing_support::read_file;
using testing_support::StderrCapture;
using testing_support::TlsClient;

const std::string ping_ok = http_reply(200, "OK", R"({"ok":true})");

std::string post(const std::string& target, const std::string& token, const std::string& body,
                 std::optional<std::size_t> announced = std::nullopt) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Token: " + token +
         "\r\nContent-Length: " + std::to_string(announced.value_or(body.size())) + "\r\n\r\n" + body;
}

TEST(Respond, StatusLinesAndHeadersAreExact) {
  EXPECT_EQ(format_response(200, R"({"ok":true})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{\"ok\":true}");
  const std::pair<std::uint16_t, std::string_view> phrases[] = {
      {200, "OK"},       {400, "Error"},           {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {409, "Conflict"},       {413, "Payload Too Large"}, {500, "Error"},
      {418, "Error"},
  };
  for (const auto& [status, phrase] : phrases) EXPECT_EQ(reason_phrase(status), phrase) << status;
  EXPECT_EQ(format_response(400, failure_body).find("Content-Length: 26\r\n") != std::string::npos, true);
}

TEST(Admission, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.50", true}, {"10.1.2.3", true},     {"172.16.0.9", true},      {"172.31.255.254", true},
      {"169.254.10.10", true}, {"127.0.0.1", true},   {"127.255.0.1", true},     {"172.15.0.1", false},
      {"172.32.0.1", false},  {"100.64.0.1", false},  {"8.8.8.8", false},        {"0.0.0.0", false},
      {"169.253.1.1", false}, {"192.169.0.1", false}, {"::1", true},             {"fe80::1", true},
      {"febf::1", true},      {"fec0::1", false},     {"fc00::1", true},         {"fd12:3456::1", true},
      {"fe00::1", false},     {"2001:db8::1", false}, {"::ffff:192.168.1.1", false}, {"::", false},
  };
  for (const auto& [address, admitted] : cases) {
    EXPECT_EQ(is_admitted(asio::ip::make_address(address)), admitted) << address;
  }
}

TEST(Admission, LogLineFormat) {
  EXPECT_EQ(connection_log_line(1700000000, {asio::ip::make_address("192.168.1.50"), 53211}),
            "1700000000 192.168.1.50:53211\n");
  EXPECT_EQ(connection_log_line(5, {asio::ip::make_address("fe80::1"), 80}), "5 [fe80::1]:80\n");
}

TEST(Connection, PingAndACompleteUploadOverTls) {
  LoopbackReceiver r;
  EXPECT_EQ(exchange(r.port(), "GET /v1/ping HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"), ping_ok);
  const std::string t = r.token();
  EXPECT_EQ(exchange(r.port(), post(r.upload_target("name=a.txt&size=10&offset=0"), t, "0123")),
            http_reply(200, "OK", R"({"done":false,"ok":true,"written":4})"));
  EXPECT_EQ(exchange(r.port(), post(r.upload_target("name=a.txt&size=10&offset=4"), t, "4567")),
            http_reply(200, "OK", R"({"done":false,"ok":true,"written":8})"));
  const std::string last = exchange(r.port(), post(r.upload_target("name=a.txt&size=10&offset=8"), t, "89"));
  EXPECT_NE(last.find(R"("sha256":"84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882")"),
            std::string::npos)
      << last;
  EXPECT_EQ(read_file(r.dir / "a.txt"), "0123456789");
}

// A socket the kernel takes for an interactive one (it answered what it
// read) delays its acknowledgements; set again, it acknowledges at once.
// Linux tells which mode a socket is in through TCP_QUICKACK itself.
TEST(PromptAcks, AnInteractiveSocketIsPutBackToAcknowledgingAtOnce) {
  if (!server::sockets::acks_wait_for_nothing()) GTEST_SKIP() << "this system only makes acknowledgements more frequent";
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket accepted = listener.accept();
  const auto quick = [&] {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &value, &size);
    return value;
  };
  char byte = 0;
  for (int i = 0; i < 5; ++i) {  // request, answer: the kernel's sign of an interactive peer
    asio::write(client, asio::buffer("?", 1));
    asio::read(accepted, asio::buffer(&byte, 1));
    asio::write(accepted, asio::buffer("!", 1));
    asio::read(client, asio::buffer(&byte, 1));
  }
  ASSERT_EQ(quick(), 0) << "the socket should delay its acknowledgements by now";
  server::sockets::keep_acking_promptly(accepted.native_handle());
  EXPECT_EQ(quick(), 1);
}

// Java's sockets (so OkHttp, so most Android apps) keep Nagle's algorithm
// on: a body written after its head waits until the head is acknowledged. A
// receiver that delays that acknowledgement costs every small upload 40 ms
// or more; one that acknowledges at once answers a sender with Nagle on as
// fast as one with TCP_NODELAY. The two alternate, so a slow machine (or a
// sanitizer) slows both alike.
TEST(Connection, ASenderWithNagleOnIsAnsweredWithoutWaitingForADelayedAck) {
  if (!server::sockets::acks_wait_for_nothing()) GTEST_SKIP() << "this system only makes acknowledgements more frequent";
  LoopbackReceiver r;
  const std::string t = r.token();
  int n = 0;
  // Milliseconds from the head's write to the whole reply.
  const auto upload = [&](std::size_t size, bool nagle) {
    TlsClient client(r.port());
    client.socket().set_option(asio::ip::tcp::no_delay(!nagle));
    client.handshake();
    const std::string name = "nagle-" + std::to_string(n++) + ".bin";
    const std::string head = "POST " + r.upload_target("name=" + name + "&size=" + std::to_string(size)) +
                             " HTTP/1.1\r\nX-Token: " + t + "\r\nContent-Length: " + std::to_string(size) +
                             "\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    client.write(head);
    client.write(std::string(size, 'n'));
    const std::string reply = client.read_all();
    EXPECT_NE(reply.find(R"("done":true)"), std::string::npos) << reply;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const std::size_t size : {std::size_t{300}, std::size_t{48 * 1024}}) {
    std::vector<double> nagle;
    std::vector<double> no_delay;
    for (int i = 0; i < 7; ++i) {
      nagle.push_back(upload(size, true));
      no_delay.push_back(upload(size, false));
    }
    EXPECT_LT(median(nagle), median(no_delay) + 20.0)
        << "median ms of 7 uploads of " << size << " bytes, head and body in two writes, with Nagle on against "
        << "TCP_NODELAY";
  }
}

TEST(Connection, ServerCertificateMatchesThePin) {
  LoopbackReceiver r;
  TlsClient client(r.port());
  client.handshake();
  EXPECT_EQ(testing_support::sha256_hex(client.peer_certificate_der()), r.shared->pin);
}

TEST(Connection, BodyLengthRules) {
  LoopbackReceiver r;
  const std::string t = r.token();
  // Announces 10, sends 15: the router gets the first 10.
  exchange(r.port(), post(r.upload_target("name=b&size=100"), t, "0123456789abcde", 10));
  EXPECT_EQ(read_file(r.dir / "b"), "0123456789");
  // No content-length: an empty body.
  exchange(r.port(), "POST " + r.upload_target("name=c&size=100") + " HTTP/1.1\r\nX-Token: " + t + "\r\n\r\nabc");
  EXPECT_EQ(read_file(r.dir / "c"), "");
  // Another method with a body: an empty chunk.
  exchange(r.port(), "PUT " + r.upload_target("name=d&size=100") + " HTTP/1.1\r\nX-Token: " + t +
                         "\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(read_file(r.dir / "d"), "");
  // Announces 10, sends 5 and ends its side properly: the router gets 5.
  TlsClient client(r.port());
  client.handshake();
  client.write(post(r.upload_target("name=e&size=100"), t, "01234", 10));
  client.close_notify();
  EXPECT_EQ(client.read_all(), http_reply(200, "OK", R"({"done":false,"ok":true,"written":5})"));
  EXPECT_EQ(read_file(r.dir / "e"), "01234");
}

TEST(Connection, OversizedAnnouncementIs413WithoutReadingTheBody) {
  LoopbackReceiver r;
  TlsClient client(r.port());
  client.handshake();
  // Only the head is sent: a reply proves the body was never waited for.
  client.write("POST /v1/ping HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_EQ(client.read_all(), http_reply(413, "Payload Too Large", R"({"error":"chunk too large"})"));
}

// Bytes that differ from piece to piece, so a misplaced piece shows.
std::string pattern(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i / 4093 + i * 7);
  return out;
}

// Reads until the first blank line: one interim or final response head.
std::string read_head_of(TlsClient& client) {
  std::string out;
  char byte = 0;
  while (out.find("\r\n\r\n") == std::string::npos && SSL_read(client.ssl(), &byte, 1) == 1) out.push_back(byte);
  return out;
}

std::string with_headers(const std::string& target, const std::string& token, const std::string& headers) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Token: " + token + "\r\n" + headers + "\r\n";
}

TEST(Connection, ExpectContinueGetsTheInterimReplyOnlyWhenTheHeadIsAccepted) {
  LoopbackReceiver r;
  const std::string t = r.token();
  {  // accepted: 100 Continue first, and only then is the body sent
    TlsClient c(r.port());
    c.handshake();
    c.write(with_headers(r.upload_target("name=e.bin&size=10"), t, "Expect: 100-continue\r\nContent-Length: 4\r\n"));
    EXPECT_EQ(read_head_of(c), continue_response);
    c.write("abcd");
    EXPECT_EQ(c.read_all(), http_reply(200, "OK", R"({"done":false,"ok":true,"written":4})"));
  }
  struct Refusal {
    const char* what;
    std::string head;
    std::string reply;
  };
  const Refusal refusals[] = {
      {"wrong token", with_headers(r.upload_target("name=x.bin&size=10"), "bad", "Expect: 100-continue\r\nContent-Length: 4\r\n"),
       http_reply(401, "Unauthorized", failure_body)},
      {"offset that does not match", with_headers(r.upload_target("name=e.bin&size=10&offset=9"), t,
                                                  "Expect: 100-Continue\r\nContent-Length: 1\r\n"),
       http_reply(409, "Conflict", R"({"error":"offset","expected":4})")},
      {"chunk past size", with_headers(r.upload_target("name=e.bin&size=10&offset=4"), t,
                                       "Expect: 100-continue\r\nContent-Length: 7\r\n"),
       http_reply(400, "Error", failure_body)},
      {"over the chunk limit", with_headers(r.upload_target("name=e.bin&size=4294967296"), t,
                                            "Expect: 100-continue\r\nContent-Length: 67108865\r\n"),
       http_reply(413, "Payload Too Large", chunk_too_large_body)},
      {"garbled offset", with_headers(r.upload_target("name=e.bin&size=10&offset=4x"), t,
                                      "Expect: 100-continue\r\nContent-Length: 4\r\n"),
       http_reply(400, "Error", failure_body)},
  };
  for (const auto& refusal : refusals) {
    TlsClient c(r.port());
    c.handshake();
    c.write(refusal.head);  // and never the body: the final reply comes anyway
    EXPECT_EQ(c.read_all(), refusal.reply) << refusal.what;
  }
  EXPECT_EQ(read_file(r.dir / "e.bin"), "abcd") << "no refusal touched the file";
  EXPECT_FALSE(std::filesystem::exists(r.dir / "x.bin"));
}

TEST(Connection, ChunkedBodiesAreStoredLikeAnnouncedOnes) {
  LoopbackReceiver r;
  const std::string t = r.token();
  const std::string te = "Transfer-Encoding: chunked\r\n";
  // Small chunks, then one that spans several pieces of the write path.
  const std::string big = pattern(5 << 20, 'c');
  std::string coded = "4;x=y\r\nabcd\r\n2\r\nef\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", big.size());
  coded += size_line + big + "\r\n0\r\nTrailer: 1\r\n\r\n";
  const std::string whole = "abcdef" + big;
  const std::string reply =
      exchange(r.port(), with_headers(r.upload_target("name=ch.bin&size=" + std::to_string(whole.size())), t, te) + coded);
  EXPECT_NE(reply.find("\"sha256\":\"" + testing_support::sha256_hex(whole) + "\""), std::string::npos) << reply;
  EXPECT_EQ(read_file(r.dir / "ch.bin"), whole);

  {  // with Expect as well: the interim reply, then the coded body
    TlsClient c(r.port());
    c.handshake();
    c.write(with_headers(r.upload_target("name=ch2.bin&size=3"), t, te + "Expect: 100-continue\r\n"));
    EXPECT_EQ(read_head_of(c), continue_response);
    c.write("3\r\nxyz\r\n0\r\n\r\n");
    EXPECT_NE(c.read_all().find(R"("done":true)"), std::string::npos);
    EXPECT_EQ(read_file(r.dir / "ch2.bin"), "xyz");
  }
}

TEST(Connection, ALargeBodyGoesToTheDiskPastThePageCache) {
  LoopbackReceiver r;
  {
    const UniqueFd probe(::open((r.dir / "probe").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!server::durability::direct_alignment(probe.get())) GTEST_SKIP() << "no direct writes in the temp folder";
  }
  // Whole pieces only: every one of them must reach the file directly, which
  // needs the pieces aligned in memory all the way from the socket.
  const std::string body = pattern(3 * body_piece_size, 'd');
  const std::string reply =
      exchange(r.port(), post(r.upload_target("name=direct.bin&size=" + std::to_string(body.size())), r.token(), body));
  ASSERT_NE(reply.find("\"sha256\":\"" + testing_support::sha256_hex(body) + "\""), std::string::npos) << reply;
  const auto pages = testing_support::cached_pages(r.dir / "direct.bin");
  EXPECT_EQ(std::count(pages.begin(), pages.end(), true), 0) << "pages of " << pages.size() << " in the page cache";
  EXPECT_TRUE(read_file(r.dir / "direct.bin") == body);
}

TEST(Connection, BadFramingIsRefusedAndNothingOfItIsWritten) {
  LoopbackReceiver r;
  const std::string t = r.token();
  ASSERT_EQ(exchange(r.port(), post(r.upload_target("name=keep.bin&size=20&id=K"), t, "0123456789")),
            http_reply(200, "OK", R"({"done":false,"ok":true,"written":10})"));
  const std::string next = r.upload_target("name=keep.bin&size=20&id=K&offset=10");
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const std::string large = pattern(3 << 20, 'm');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", large.size());
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"both framings", with_headers(next, t, te + "Content-Length: 4\r\n") + "4\r\nabcd\r\n0\r\n\r\n",
       http_reply(400, "Error", failure_body)},
      {"another coding", with_headers(next, t, "Transfer-Encoding: gzip, chunked\r\n") + "4\r\nabcd\r\n0\r\n\r\n",
       http_reply(501, "Error", failure_body)},
      {"bad size line", with_headers(next, t, te) + "4\r\nabcd\r\nzz\r\n", http_reply(400, "Error", failure_body)},
      {"data longer than its size", with_headers(next, t, te) + "2\r\nabcd\r\n0\r\n\r\n",
       http_reply(400, "Error", failure_body)},
      {"runs past size", with_headers(next, t, te) + "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       http_reply(400, "Error", failure_body)},
      {"announces more than a chunk", with_headers(next, t, te) + "4000001\r\n",
       http_reply(413, "Payload Too Large", chunk_too_large_body)},
      // Megabytes of good data are written before the bad byte arrives: they are taken back.
      {"malformed after pieces were written",
       with_headers(r.upload_target("name=keep.bin&size=4000000&id=K2"), t, te) + size_line + large + "XX",
       http_reply(400, "Error", failure_body)},
  };
  for (const auto& c : cases) {
    TlsClient client(r.port());
    client.handshake();
    client.write(c.request);
    client.close_notify();  // a body cut short at the end is refused too
    EXPECT_EQ(client.read_all(), c.reply) << c.what;
  }
  {  // a chunked body that ends before its last chunk
    TlsClient client(r.port());
    client.handshake();
    client.write(with_headers(next, t, te) + "4\r\nabcd\r\n");
    client.close_notify();
    EXPECT_EQ(client.read_all(), http_reply(400, "Error", failure_body)) << "cut short";
  }
  EXPECT_EQ(read_file(r.dir / "keep.bin"), "0123456789");
  EXPECT_EQ(read_file(r.dir / "keep (1).bin"), "") << "the refused first chunk of another key left nothing";
}

// A body that turns out malformed while the file pool is busy: the piece
// waiting for the pool is given up along with the body, and the peer still
// reads its refusal (the two failures once ended the connection unanswered).
TEST(Connection, AMalformedBodyIsRefusedWhileThePoolIsBusy) {
  LoopbackReceiver r;
  const std::string t = r.token();
  const std::string body = pattern(3 << 20, 'b');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  TlsClient client(r.port());
  client.handshake();
  client.write(with_headers(r.upload_target("name=busy.bin&size=4000000"), t, "Transfer-Encoding: chunked\r\n"));
  for (int i = 0; i < 200 && !std::filesystem::exists(r.dir / "busy.bin"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(r.dir / "busy.bin")) << "the chunk was opened";
  // Every pool thread waits at the gate, so the first piece's write is still
  // queued when the bad bytes arrive.
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(r.files, [gate] { gate.wait(); });
  client.write(size_line + body + "XX");
  client.close_notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  open_gate.set_value();
  EXPECT_EQ(client.read_all(), http_reply(400, "Error", failure_body));
  EXPECT_EQ(std::filesystem::file_size(r.dir / "busy.bin"), 0u) << "nothing of the body is kept";
}

TEST(Connection, ASlowSenderRefusedMidChunkStillReadsItsRefusal) {
  ConnectionLimits limits;
  limits.drain_idle = std::chrono::milliseconds(500);
  LoopbackReceiver r(limits);
  ::signal(SIGPIPE, SIG_IGN);  // a reset shows as a failed write, not a killed test
  TlsClient c(r.port());
  c.handshake();
  // A phone on slow Wi-Fi whose token was refused: it keeps sending its
  // chunk at about 1 MiB/s for more than five times the limit between reads.
  const std::size_t total = 3 << 20;
  c.write(post(r.upload_target("name=slow.bin&size=100000000"), "stale-token", "", total));
  const std::string piece(64 << 10, 's');
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    c.write(piece);  // throws when the receiver gave up and reset the connection
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 5 * limits.drain_idle);
  EXPECT_EQ(c.read_all(), http_reply(401, "Unauthorized", failure_body));
}

TEST(Connection, FullSizeChunkIsAccepted) {
  LoopbackReceiver r;
  std::string chunk(max_chunk, '\0');
  for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>(i / 4096);
  const std::string reply =
      exchange(r.port(), post(r.upload_target("name=big.bin&size=67108864"), r.token(), chunk));
  ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(reply.find("\"sha256\":\"" + testing_support::sha256_hex(chunk) + "\""), std::string::npos);
}

TEST(Connection, RefusedUploadWithAFullBodyStillReadsItsReply) {
  LoopbackReceiver r;
  const std::string chunk(max_chunk, 'x');
  // The whole body goes out before the client reads: without the server
  // draining it, the client would get a reset instead of the 401.
  EXPECT_EQ(exchange(r.port(), post(r.upload_target("name=f&size=67108864"), "wrong-token", chunk)),
            http_reply(401, "Unauthorized", R"({"error":"request failed"})"));
  EXPECT_FALSE(std::filesystem::exists(r.dir / "f"));
}

constexpr const char* shared_token = "00112233445566778899aabbccddeeff";

TEST(Connection, FailuresAreReportedAndServingGoesOn) {
  struct Case {
    const char* what;
    std::function<void(std::uint16_t)> peer;
    std::string message;
  };
  const Case cases[] = {
      {"garbage instead of TLS",
       [](std::uint16_t port) {
         asio::io_context io;
         asio::ip::tcp::socket s(io);
         s.connect({asio::ip::make_address("127.0.0.1"), port});
         asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
         char b[64];
         std::error_code ec;
         s.read_some(asio::buffer(b), ec);
       },
       "соединение 127.0.0.1:"},
      {"closes before the head",
       [](std::uint16_t port) {
         TlsClient c(port);
         c.handshake();
         c.close_notify();
         c.read_all();
       },
       std::string(closed_before_head)},
      {"head too large",
       [](std::uint16_t port) {
         TlsClient c(port);
         c.handshake();
         c.write("GET /" + std::string(20000, 'a'));
         EXPECT_EQ(c.read_all(), "") << "no reply to an oversized head";
       },
       std::string(head_too_large)},
      {"TCP close mid-head without TLS alert",
       [](std::uint16_t port) {
         TlsClient c(port);
         c.handshake();
         c.write("GET /v1/pi");
         c.socket().close();
       },
       "соединение 127.0.0.1:"},
      {"closes mid-handshake",
       [](std::uint16_t port) {
         asio::io_context io;
         asio::ip::tcp::socket s(io);
         s.connect({asio::ip::make_address("127.0.0.1"), port});
         // The first bytes of a TLS record carrying a ClientHello, then nothing.
         asio::write(s, asio::buffer(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
         s.close();
       },
       "соединение 127.0.0.1:"},
      {"TCP close mid-body without TLS alert",
       [](std::uint16_t port) {
         TlsClient c(port);
         c.handshake();
         // An accepted upload (the fixture's sid and a token it set), so the
         // body is read and the close lands in it.
         c.write(post("/v1/session/0123456789abcdef/file?name=cut&size=100", shared_token, "abc", 100));
         c.socket().close();
       },
       "соединение 127.0.0.1:"},  // a reset or a truncated stream, by timing
  };
  LoopbackReceiver r;
  r.shared->auth.with([](Auth& a) { a.token = shared_token; });
  for (const auto& c : cases) {
    StderrCapture err;
    c.peer(r.port());
    EXPECT_TRUE(err.wait_for(c.message)) << c.what << ": " << err.text();
    EXPECT_EQ(exchange(r.port(), "GET /v1/ping HTTP/1.1\r\n\r\n"), ping_ok) << c.what;
  }
  // The file was chosen before the body came; none of the body stays in it.
  EXPECT_EQ(read_file(r.dir / "cut"), "") << "a cut body writes nothing";
}

std::uint64_t file_size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Waits until `path` holds at least `n` bytes (the receiver writes as the
// body arrives), for at most a few seconds.
bool wait_for_size(const std::filesystem::path& path, std::uint64_t n) {
  return testing_support::eventually([&] { return file_size_of(path) >= n; });
}

TEST(Connection, ABodyBrokenAfterSomePiecesWereWrittenIsTakenBack) {
  LoopbackReceiver r;
  const std::string t = r.token();
  const std::string head = "0123456789";
  const std::string rest = pattern(5 << 20, 'a');
  const std::string size = "&size=" + std::to_string(head.size() + rest.size());
  ASSERT_EQ(exchange(r.port(), post(r.upload_target("name=big.bin&id=B" + size), t, head)),
            http_reply(200, "OK", R"({"done":false,"ok":true,"written":10})"));
  {
    StderrCapture err;
    TlsClient c(r.port());
    c.handshake();
    // More than one piece arrives (and is written) before the TCP close.
    c.write(post(r.upload_target("name=big.bin&id=B&offset=10" + size), t, rest.substr(0, 3 << 20), rest.size()));
    ASSERT_TRUE(wait_for_size(r.dir / "big.bin", head.size() + (1 << 20)));
    c.socket().close();
    EXPECT_TRUE(err.wait_for("соединение 127.0.0.1:")) << err.text();
  }
  testing_support::eventually([&] { return file_size_of(r.dir / "big.bin") == head.size(); }, std::chrono::seconds(2));
  EXPECT_EQ(read_file(r.dir / "big.bin"), head) << "the file is as the broken chunk found it";

  // The upload goes on from where the file stands, and the final digest
  // describes the whole file.
  const std::string last = exchange(r.port(), post(r.upload_target("name=big.bin&id=B&offset=10" + size), t, rest));
  EXPECT_NE(last.find("\"sha256\":\"" + testing_support::sha256_hex(head + rest) + "\""), std::string::npos) << last;
  EXPECT_EQ(read_file(r.dir / "big.bin"), head + rest);
}

TEST(Connection, AStreamedBodyEndedInOrderEarlyStoresWhatArrived) {
  LoopbackReceiver r;
  const std::string sent = pattern(3 << 20, 'e');
  TlsClient c(r.port());
  c.handshake();
  // Announces 5 MiB, sends 3 and ends its side properly: like a short body,
  // the chunk is what arrived.
  c.write(post(r.upload_target("name=short.bin&size=" + std::to_string(8 << 20)), r.token(), sent, 5 << 20));
  c.close_notify();
  EXPECT_EQ(c.read_all(),
            http_reply(200, "OK", R"({"done":false,"ok":true,"written":)" + std::to_string(sent.size()) + "}"));
  EXPECT_EQ(read_file(r.dir / "short.bin"), sent);
}

TEST(Connection, AStalledChunkNeitherBlocksNorCorruptsItsRetry) {
  ConnectionLimits limits;
  limits.body_idle = std::chrono::seconds(30);  // the stall must outlast the retry
  LoopbackReceiver r(limits);
  const std::string t = r.token();
  const std::string stale = pattern(6 << 20, 's');
  const std::string fresh = pattern(6 << 20, 'f');
  const std::string target = r.upload_target("name=retry.bin&id=R&size=" + std::to_string(fresh.size()));

  TlsClient stalled(r.port());
  stalled.handshake();
  stalled.write(post(target, t, stale.substr(0, 3 << 20), stale.size()));
  ASSERT_TRUE(wait_for_size(r.dir / "retry.bin", 1 << 20)) << "pieces are written while the body arrives";

  // The same chunk sent again while the first attempt hangs: it restarts the
  // file and completes at once.
  const std::string reply = exchange(r.port(), post(target, t, fresh));
  EXPECT_NE(reply.find("\"sha256\":\"" + testing_support::sha256_hex(fresh) + "\""), std::string::npos) << "[" << reply << "]";

  // The first attempt wakes up: it may not write into the finished file.
  stalled.write(stale.substr(3 << 20));
  EXPECT_EQ(stalled.read_all(),
            http_reply(409, "Conflict", R"({"error":"offset","expected":)" + std::to_string(fresh.size()) + "}"));
  EXPECT_EQ(read_file(r.dir / "retry.bin"), fresh);
}

TEST(Connection, StalledPeersAreClosedAtEachTimeLimit) {
  ConnectionLimits limits;
  limits.handshake = std::chrono::milliseconds(300);
  limits.head = std::chrono::milliseconds(300);
  limits.body_idle = std::chrono::milliseconds(300);
  LoopbackReceiver r(limits);
  const std::string t = r.token();

  {  // connects, never starts TLS
    StderrCapture err;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), r.port()});
    char b[16];
    std::error_code ec;
    s.read_some(asio::buffer(b), ec);  // returns when the server gives up
    EXPECT_TRUE(ec);
    EXPECT_TRUE(err.wait_for("время ожидания истекло (рукопожатие TLS)")) << err.text();
  }
  {  // half a head, then silence
    StderrCapture err;
    TlsClient c(r.port());
    c.handshake();
    c.write("GET /v1/ping HTTP/1.1\r\n");
    EXPECT_EQ(c.read_all(), "");
    EXPECT_TRUE(err.wait_for("время ожидания истекло (заголовок)")) << err.text();
  }
  {  // part of an accepted body, then silence
    StderrCapture err;
    TlsClient c(r.port());
    c.handshake();
    c.write(post(r.upload_target("name=slow&size=100"), t, "0123456789", 100));
    EXPECT_EQ(c.read_all(), "");
    EXPECT_TRUE(err.wait_for("время ожидания истекло (тело запроса)")) << err.text();
    EXPECT_EQ(read_file(r.dir / "slow"), "") << "a stalled body writes nothing";
  }
  EXPECT_EQ(exchange(r.port(), "GET /v1/ping HTTP/1.1\r\n\r\n"), ping_ok);
}

TEST(Connection, ProgressKeepsASlowBodyAlive) {
  ConnectionLimits limits;
  limits.body_idle = std::chrono::milliseconds(400);
  LoopbackReceiver r(limits);
  TlsClient c(r.port());
  c.handshake();
  c.write(post(r.upload_target("name=trickle&size=5"), r.token(), "", 5));
  for (char ch : std::string("abcde")) {  // 5 x 200 ms = 1 s in all, more than the idle limit
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.write(std::string(1, ch));
  }
  EXPECT_NE(c.read_all().find(R"("done":true)"), std::string::npos);
  EXPECT_EQ(read_file(r.dir / "trickle"), "abcde");
}

TEST(AcceptLoop, CountsReportsAndLogsEachAdmittedConnection) {
  StderrCapture err;
  LoopbackReceiver r;
  for (int i = 0; i < 3; ++i) exchange(r.port(), "GET /v1/ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.shared->connections.load(), 3u);
  EXPECT_TRUE(err.wait_for("(всего 3)"));
  EXPECT_TRUE(std::regex_search(err.text(), std::regex("подключение от 127\\.0\\.0\\.1:[0-9]+ \\(всего 1\\)\n")));
  // The log is written by the line writer, a moment later.
  ASSERT_TRUE(flush_lines(std::chrono::seconds(5)));
  const std::string log = read_file(r.dir / ".connections.log");
  const std::regex line("[0-9]+ 127\\.0\\.0\\.1:[0-9]+\n");
  int lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, 3) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST(ConnectionCounter, CapsInAllAndPerSourceAndGivesPlacesBack) {
  const auto a = asio::ip::make_address("192.168.1.10");
  const auto b = asio::ip::make_address("192.168.1.11");
  const auto c = asio::ip::make_address("fe80::1");
  auto counter = std::make_shared<ConnectionCounter>(ConnectionCaps{5, 2});
  std::vector<ConnectionCounter::Slot> held;
  // Table: who asks, whether a place is given.
  const std::pair<asio::ip::address, bool> steps[] = {
      {a, true}, {a, true}, {a, false},  // a's two places
      {b, true}, {b, true}, {b, false},  // b's own two, whatever a holds
      {c, true}, {c, false},             // the fifth place overall...
  };
  for (const auto& [source, given] : steps) {
    auto slot = counter->take(source);
    EXPECT_EQ(slot.has_value(), given) << source << " with " << counter->open() << " open";
    if (slot) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(counter->open(), 5u);
  held.erase(held.begin());  // one of a's connections ends
  EXPECT_EQ(counter->open(), 4u);
  EXPECT_FALSE(counter->take(b).has_value()) << "b is still at its own cap";
  auto again = counter->take(a);
  EXPECT_TRUE(again.has_value()) << "a's place came back";
  held.clear();
  again.reset();
  EXPECT_EQ(counter->open(), 0u);
}

TEST(AcceptLoop, AFloodFromOneAddressIsClosedBeforeTlsAndAnotherIsServed) {
  StderrCapture err;
  LoopbackReceiver r({}, {}, ConnectionCaps{16, 4});
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> flood;
  for (int i = 0; i < 10; ++i) {
    flood.emplace_back(io);
    flood.back().connect({asio::ip::make_address("127.0.0.1"), r.port()});
  }
  // Past the cap, a connection is closed at once: a read sees its end,
  // with no TLS byte sent. The first four wait in their handshakes.
  int closed = 0;
  for (auto& s : flood) {
    s.non_blocking(false);
    char byte = 0;
    std::error_code ec;
    // Those held open would block: give each a moment through poll.
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 500) == 1) {
      EXPECT_EQ(s.read_some(asio::buffer(&byte, 1), ec), 0u);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      ++closed;
    }
  }
  EXPECT_EQ(closed, 6);
  // Another address is served meanwhile.
  TlsClient other(r.port(), "127.0.0.1", "127.0.0.2");
  other.handshake();
  other.write("GET /v1/ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.read_all(), ping_ok);
  EXPECT_TRUE(err.wait_for("отказ: лимит соединений, закрыто ")) << err.text();
  ASSERT_TRUE(flush_lines(std::chrono::seconds(5)));
  const std::string log = read_file(r.dir / ".connections.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << "four held, one served; no line for a refusal\n" << log;
}

TEST(LineWriter, AStuckStandardErrorNeverStallsConnections) {
  LoopbackReceiver r;
  // Standard error becomes a pipe that nobody reads, already full.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  const std::string filler(1 << 16, 'f');
  while (::write(pipe_fds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(pipe_fds[1], F_SETFL, 0);  // the writer's writes block, as on a paused terminal
  const int saved = ::dup(2);
  ::dup2(pipe_fds[1], 2);
  auto pings = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 40; ++i) ok += exchange(r.port(), "GET /v1/ping HTTP/1.1\r\n\r\n") == ping_ok;
    return ok;
  });
  const bool served = pings.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_FALSE(flush_lines(std::chrono::milliseconds(100))) << "the writer is stuck, as it should be";
  // The reader comes back: everything queued gets written.
  ::dup2(saved, 2);
  ::close(saved);
  std::thread reader([fd = pipe_fds[0]] {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  EXPECT_TRUE(served) << "connections waited on standard error";
  if (served) {
    EXPECT_EQ(pings.get(), 40);
  }
  EXPECT_TRUE(flush_lines(std::chrono::seconds(10)));
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
}

TEST(LineWriter, TheConnectionLogIsRotatedAt16MiB) {
  LoopbackReceiver r;
  const auto log = r.dir / ".connections.log";
  const std::string old_content(connection_log_limit - 10, 'o');
  testing_support::write_file(log, old_content);
  testing_support::write_file(r.dir / ".connections.log.1", "the oldest");
  EXPECT_EQ(exchange(r.port(), "GET /v1/ping HTTP/1.1\r\n\r\n"), ping_ok);
  ASSERT_TRUE(flush_lines(std::chrono::seconds(5)));
  EXPECT_EQ(std::filesystem::file_size(r.dir / ".connections.log.1"), old_content.size()) << "the full log moved aside";
  EXPECT_TRUE(std::regex_match(read_file(log), std::regex("[0-9]+ 127\\.0\\.0\\.1:[0-9]+\n"))) << read_file(log);
}

TEST(AcceptLoop, UnwritableLogDoesNotStopAdmission) {
  LoopbackReceiver r;
  std::filesystem::create_directory(r.dir / ".connections.log");  // a folder where the log should be
  EXPECT_EQ(exchange(r.port(), "GET /v1/ping HTTP/1.1\r\n\r\n"), ping_ok);
  EXPECT_EQ(r.shared->connections.load(), 1u);
}

// Connections take the given homes in turn and stay on theirs: while the
// second home is not running, the second connection waits, and the third,
// back on the first home, is served meanwhile.
TEST(AcceptLoop, ConnectionsTakeTheirHomesInTurnAndStayThere) {
  const std::string ping = "GET /v1/ping HTTP/1.1\r\n\r\n";
  asio::io_context first;
  asio::io_context second;
  auto first_work = asio::make_work_guard(first);
  std::thread first_thread([&] { first.run(); });
  {
    LoopbackReceiver r({}, {first.get_executor(), second.get_executor()});
    EXPECT_EQ(exchange(r.port(), ping), ping_ok);
    auto waiting = std::async(std::launch::async, [&] { return exchange(r.port(), ping); });
    testing_support::eventually([&] { return r.shared->connections.load() >= 2; });
    ASSERT_EQ(r.shared->connections.load(), 2u);
    EXPECT_EQ(exchange(r.port(), ping), ping_ok);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    std::thread second_thread([&] { second.run(); });
    EXPECT_EQ(waiting.get(), ping_ok);
    second_thread.join();
  }
  first_work.reset();
  first_thread.join();
}

TEST(AcceptLoop, DroppingTheServerClosesTheListenerButNotRunningConnections) {
  LoopbackReceiver r;
  TlsClient inflight(r.port());
  inflight.handshake();
  inflight.write(post(r.upload_target("name=late&size=4"), r.token(), "ab", 4));
  r.server.reset();
  // The listener goes away...
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), r.port()}, ec);
    refused = ec == asio::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  // ...while the transfer already under way completes.
  inflight.write("cd");
  EXPECT_NE(inflight.read_all().find(R"("done":true)"), std::string::npos);
  EXPECT_EQ(read_file(r.dir / "late"), "abcd");
}

// A connected pair on loopback; the server end is watched by a Deadline.
struct WatchedSocket {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};
  WatchedSocket() {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
  // Runs the loop until a read on the watched end fails or `limit` passes;
  // the time the read took, or nothing when it never failed.
  std::optional<std::chrono::steady_clock::duration> time_until_closed(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> took;
    char byte = 0;
    server.async_read_some(asio::buffer(&byte, 1), [&](std::error_code, std::size_t) {
      took = std::chrono::steady_clock::now() - start;
    });
    io.run_for(limit);
    return took;
  }
};

TEST(Deadline, ALimitSoonerThanTheArmedOneMovesTheWatchForward) {
  WatchedSocket w;
  Deadline deadline(w.server);
  deadline.arm(std::chrono::seconds(30), "long");
  deadline.arm(std::chrono::milliseconds(100), "short");
  const auto took = w.time_until_closed(std::chrono::seconds(5));
  ASSERT_TRUE(took.has_value()) << "the sooner limit must close the socket";
  EXPECT_LT(*took, std::chrono::seconds(3));
  EXPECT_TRUE(deadline.expired());
  EXPECT_EQ(deadline.phase(), "short");
}

TEST(Deadline, ALaterReArmOrADisarmKeepsTheSocketOpen) {
  {
    WatchedSocket w;
    Deadline deadline(w.server);
    deadline.arm(std::chrono::milliseconds(100), "first");
    deadline.arm(std::chrono::milliseconds(800), "later");  // the timer still fires at 100 ms
    const auto took = w.time_until_closed(std::chrono::seconds(5));
    ASSERT_TRUE(took.has_value());
    EXPECT_GE(*took, std::chrono::milliseconds(700)) << "closed at the stale limit";
    EXPECT_EQ(deadline.phase(), "later");
  }
  {
    WatchedSocket w;
    Deadline deadline(w.server);
    deadline.arm(std::chrono::milliseconds(100), "armed");
    deadline.disarm();
    EXPECT_FALSE(w.time_until_closed(std::chrono::milliseconds(500)).has_value());
    EXPECT_FALSE(deadline.expired());
  }
}

TEST(ReadAheadSocket, ServesLaterReadsFromOneSystemReadAndCompletesEmptyReadsAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  ReadAheadSocket reader(acceptor.accept(), 64);

  asio::write(client, asio::buffer(std::string("abcdefghij")));
  std::string got;
  char small[4];
  std::size_t reads = 0;
  std::function<void(std::error_code, std::size_t)> on_read = [&](std::error_code ec, std::size_t n) {
    ASSERT_FALSE(ec) << ec.message();
    got.append(small, n);
    if (++reads < 3) reader.async_read_some(asio::buffer(small), on_read);
  };
  reader.async_read_some(asio::buffer(small), on_read);
  io.run_for(std::chrono::seconds(2));
  io.restart();
  EXPECT_EQ(got, "abcdefghij") << "4 + 4 + 2 bytes out of one system read";

  // Nothing buffered and nothing sent: a zero-sized read must still
  // complete at once (the TLS layer defers its own completions this way).
  std::optional<std::size_t> empty;
  reader.async_read_some(asio::buffer(small, 0), [&](std::error_code, std::size_t n) { empty = n; });
  io.run_for(std::chrono::seconds(2));
  ASSERT_TRUE(empty.has_value()) << "a zero-sized read waited for data";
  EXPECT_EQ(*empty, 0u);
}

}  // namespace
