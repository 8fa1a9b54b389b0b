// A whole receiver started the way the application starts it. Runs inside a
// network namespace of its own (tests/netns-run): it announces itself and
// connects to its own address.
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509v3.h>

#include <set>

#include "network/announce.hpp"
#include "session/payload.hpp"
#include "session/start.hpp"
#include "stderr_capture.hpp"
#include "tls_client.hpp"

namespace {

using namespace server;
using testing_support::exchange;
using testing_support::StderrCapture;
using testing_support::TempDir;
using testing_support::TlsClient;

// A complete receiver started as the application starts it. The "in/box" folder does not exist
// yet, so start must create the missing parents.
struct Started {
  TempDir dir;
  Runtime runtime{2, 2};
  std::shared_ptr<Server> server;

  explicit Started(std::uint64_t period = 60) {
    auto result = start_with_rotation(runtime, dir.path() / "in" / "box", period);
    // Throwing makes a failed start fail the test at construction.
    if (!result) throw std::runtime_error(result.error().text);
    server = result.value();
  }
  // The server is released before the runtime and the directory it uses.
  ~Started() { server.reset(); }
  Shared& shared() { return *server->shared; }
  std::string token() { return shared().auth.read([](const Auth& a) { return a.token; }); }
  std::string upload(const std::string& token, const std::string& query, const std::string& body) {
    return testing_support::exchange(shared().port, "POST /v1/session/" + shared().sid + "/file?" + query +
                                       " HTTP/1.1\r\nX-Token: " + token +
                                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Lists a certificate's subject alternative names as "DNS:" or "IP:" entries joined by commas.
// Only 4-byte IPv4 addresses are printed, and any other kind shows as "?".
std::string general_names(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (!out.empty()) out += ",";
    if (name->type == GEN_DNS) {
      out += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(name->d.iPAddress);
      out += "IP:" + asio::ip::address_v4({b[0], b[1], b[2], b[3]}).to_string();
    } else {
      out += "?";
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(Start, CreatesTheFolderAndServesWithItsPinnedCertificate) {
  Started s;
  EXPECT_TRUE(std::filesystem::is_directory(s.dir.path() / "in" / "box"));
  EXPECT_NE(s.shared().port, 0);
  EXPECT_EQ(s.shared().sid.size(), 16u);
  EXPECT_EQ(s.shared().sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Loopback alone, because the test's network namespace has no other interface.
  EXPECT_EQ(s.shared().hosts.snapshot(), std::vector<std::string>{"127.0.0.1"}) << "only loopback in this namespace";

  const auto p = nlohmann::json::parse(payload(*s.server));
  EXPECT_EQ(p["p"], s.shared().port);
  EXPECT_EQ(p["k"], s.shared().pin);

  TlsClient client(s.shared().port);
  client.handshake();
  const std::string der = client.peer_certificate_der();
  // The pin in the payload is the SHA-256 of the DER certificate the server actually presents.
  EXPECT_EQ(testing_support::sha256_hex(der), s.shared().pin);

  const unsigned char* data = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=Orvel Receiver");
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(X509_get_subject_name(cert), 0);
  // The common name is encoded as a UTF8String, not as another string type.
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_UTF8STRING);
  EXPECT_EQ(general_names(cert), "DNS:orvel.local,IP:127.0.0.1,IP:127.0.0.1");
  // An ECDSA key on the P-256 curve, signed with SHA-256.
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char group[64] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  tm from{}, until{};
  ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from);
  ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until);
  EXPECT_EQ(from.tm_year + 1900, 1975);
  EXPECT_EQ(from.tm_yday, 0);
  EXPECT_EQ(until.tm_year + 1900, 4096);
  EXPECT_EQ(until.tm_yday, 0);
  X509_free(cert);
}

TEST(Start, TlsVersionsAlpnAndNoClientCertificate) {
  Started s;
  struct Case {
    int max_version;
    bool connects;
  };
  for (const Case c : {Case{TLS1_3_VERSION, true}, Case{TLS1_2_VERSION, true}, Case{TLS1_1_VERSION, false}}) {
    TlsClient client(s.shared().port);
    // Lowers the client's floor to TLS 1.0, so each case offers at most its max_version.
    SSL_set_min_proto_version(client.ssl(), TLS1_VERSION);
    SSL_set_max_proto_version(client.ssl(), c.max_version);
    // At the default security level the client would refuse to offer the older versions at all.
    SSL_set_security_level(client.ssl(), 0);  // let the client offer the old versions at all
    // The ALPN list in wire form, each name preceded by its length. sizeof - 1 drops the literal's
    // terminating NUL.
    const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(client.ssl(), alpn, sizeof alpn - 1);
    bool asked_for_certificate = false;
    // The flag is passed through ex_data index 0, because the callback cannot capture it.
    SSL_set_ex_data(client.ssl(), 0, &asked_for_certificate);
    SSL_CTX_set_client_cert_cb(SSL_get_SSL_CTX(client.ssl()), [](SSL* ssl, X509**, EVP_PKEY**) {
      *static_cast<bool*>(SSL_get_ex_data(ssl, 0)) = true;
      // Returning 0 means the client has no certificate to give.
      return 0;
    });
    bool connected = true;
    try {
      client.handshake();
    } catch (const std::exception&) {
      connected = false;
    }
    // TLS 1.2 and 1.3 connect; a client capped at 1.1 is refused.
    EXPECT_EQ(connected, c.connects) << c.max_version;
    if (!connected) continue;
    // The server accepts the highest version the client offers.
    EXPECT_EQ(SSL_version(client.ssl()), c.max_version);
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(client.ssl(), &selected, &length);
    EXPECT_EQ(length, 0u) << "no application protocol is selected";
    client.write("GET /v1/ping HTTP/1.1\r\n\r\n");
    EXPECT_NE(client.read_all().find(R"({"ok":true})"), std::string::npos);
    // The server never asks for a client certificate.
    EXPECT_FALSE(asked_for_certificate);
  }
}

TEST(Start, TwoStartsShareNothing) {
  Started a, b;
  EXPECT_NE(a.shared().port, b.shared().port);
  EXPECT_NE(a.shared().pin, b.shared().pin);
  EXPECT_NE(a.shared().sid, b.shared().sid);
  EXPECT_NE(a.token(), b.token());
}

// The port the user's firewall was opened for is bound again; when another
// program holds it, a kept port gives way to one the system chooses, and a
// pinned one fails the start with a message that names it.
TEST(Start, AKeptPortIsBoundAgainAndGivesWayWhenTakenUnlessPinned) {
  TempDir dir;
  Runtime runtime(1, 1);
  // Filled inside the block, where the first session lives and stops.
  std::uint16_t kept = 0;
  {
    const auto first = start_with_rotation(runtime, dir.path(), 60);
    ASSERT_TRUE(first.ok()) << first.error().text;
    kept = first.value()->shared->port;
    // A connection to it, so that the port has one in TIME_WAIT after the stop.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    // A client connection made before the stop. Closing it leaves a TIME_WAIT entry on the port,
    // and the rebind must still succeed. The error is ignored on purpose.
    s.connect({asio::ip::make_address("127.0.0.1"), kept}, ec);
  }
  // The stopped session closes its listener on its own thread: wait for
  // that, as a restart of the program would find it closed.
  bool closed = false;
  // Up to 200 tries 10 ms apart, about 2 seconds, until a connection is refused.
  for (int i = 0; i < 200 && !closed; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), kept}, ec);
    closed = ec == asio::error::connection_refused;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(closed);
  // {kept, false}: the port to try first, not pinned.
  const auto again = start_with_rotation(runtime, dir.path(), 60, {kept, false});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value()->shared->port, kept) << "the kept port was not bound again";

  // Held by the running session now: a second one with the same kept port
  // falls back, a pinned one fails naming the port.
  const auto fallback = start_with_rotation(runtime, dir.path(), 60, {kept, false});
  ASSERT_TRUE(fallback.ok()) << fallback.error().text;
  EXPECT_NE(fallback.value()->shared->port, kept);
  const auto pinned = start_with_rotation(runtime, dir.path(), 60, {kept, true});
  ASSERT_FALSE(pinned.ok());
  // A pinned port fails the start instead, with a message that carries the port number.
  EXPECT_EQ(pinned.error().text, "порт " + std::to_string(kept) + " занят");
}

TEST(Start, FolderThatCannotBeCreatedFailsTheStart) {
  TempDir dir;
  testing_support::write_file(dir / "file", "x");
  Runtime runtime(1, 1);
  // A regular file stands where a directory must be created.
  const auto result = start_with_rotation(runtime, dir / "file" / "sub", 60);
  ASSERT_FALSE(result.ok());
  // The error text is the system's ENOTDIR message.
  EXPECT_EQ(result.error().text, std::error_code(ENOTDIR, std::generic_category()).message());
}

TEST(Start, SelfCheckReachesTheReceiverAndShowsAsAConnection) {
  StderrCapture err;
  Started s;
  const std::string address = "127.0.0.1:" + std::to_string(s.shared().port);
  // The self-check connects to the receiver's own loopback address and logs success with that
  // address.
  EXPECT_TRUE(err.wait_for("lan check: ok (" + address + ")")) << err.text();
  EXPECT_TRUE(err.wait_for("(всего 1)"));
  EXPECT_TRUE(err.wait_for("соединение 127.0.0.1:")) << "its handshake fails when it closes";
  EXPECT_EQ(err.text().find("lan check: fail"), std::string::npos);
}

TEST(Start, TokensRotateOnTheWire) {
  // A 1-second rotation period, so tokens change during the test.
  Started s(1);
  const std::string t0 = s.token();
  EXPECT_EQ(status_line(s.upload(t0, "name=a&size=9&id=A", "x")), "HTTP/1.1 200 OK");
  // After 1.5 s one rotation has happened, and the previous token is still accepted for a new
  // upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one rotation: t0 is the previous token
  EXPECT_NE(s.token(), t0);
  EXPECT_EQ(status_line(s.upload(t0, "name=b&size=9&id=B", "x")), "HTTP/1.1 200 OK");
  // After 2.5 s two rotations have passed, and t0 no longer starts anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // two rotations: t0 is gone
  EXPECT_EQ(status_line(s.upload(t0, "name=c&size=9&id=C", "x")), "HTTP/1.1 401 Unauthorized");
  // The upload begun with t0 goes on with it.
  EXPECT_EQ(status_line(s.upload(t0, "name=a&size=9&id=A&offset=1", "y")), "HTTP/1.1 200 OK");
}

TEST(Start, RotationPeriodFromEnvironment) {
  using P = std::optional<std::string_view>;
  // Only digits, with an optional leading '+' and no spaces, parse as a value.
  // 18446744073709551616 is 2^64 and overflows. Every other case, like an unset variable, falls
  // back to 60.
  const std::pair<P, std::uint64_t> cases[] = {
      {std::nullopt, 60}, {P(""), 60},   {P("abc"), 60},   {P("-5"), 60},   {P("+"), 60},
      {P(" 30"), 60},     {P("30 "), 60}, {P("18446744073709551616"), 60}, {P("\xff"), 60},
      {P("+30"), 30},     {P("030"), 30}, {P("2"), 2},     {P("18446744073709551615"), UINT64_MAX},
  };
  for (const auto& [value, period] : cases) EXPECT_EQ(rotation_period_from(value), period) << value.value_or("unset");

  TempDir dir;
  Runtime runtime(1, 1);
  ::setenv("ORVEL_ROTATE_SECS", "+30", 1);
  auto started = start(runtime, dir.path());
  ::unsetenv("ORVEL_ROTATE_SECS");
  ASSERT_TRUE(started.ok());
  // Either 29 or 30, because a second boundary may pass between the start and the check.
  const auto left = seconds_left(*started.value());
  EXPECT_GE(left, 29u);
  EXPECT_LE(left, 30u);
}

// Every network executor is a thread of its own, and none of them is a file
// thread: a connection kept on one never shares its thread with another
// executor's work.
TEST(Runtime, EachNetworkExecutorRunsOnAThreadOfItsOwn) {
  // Three network threads and two file threads.
  Runtime runtime(3, 2);
  const auto where = [](asio::any_io_executor executor) {
    // Posts to the executor and waits for the id of the thread that ran it.
    return asio::post(executor, asio::use_future([] { return std::this_thread::get_id(); })).get();
  };
  std::set<std::thread::id> threads;
  for (const auto& executor : runtime.network_threads()) threads.insert(where(executor));
  EXPECT_EQ(threads.size(), 3u);
  // runtime.network() hands out one of the three network threads.
  EXPECT_EQ(threads.count(where(runtime.network())), 1u);
  // File work never runs on a network thread.
  EXPECT_EQ(threads.count(where(runtime.files())), 0u);
}

TEST(Announce, DatagramBytes) {
  const std::string expected(
      "\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x06_orvel\x04_tcp\x05local\x00\x00\x0c\x00\x01", 35);
  EXPECT_EQ(announcement_datagram(), expected);
  EXPECT_EQ(dns_name("_orvel._tcp.local"), expected.substr(12, 19));
  // Trailing dots are ignored, so all three spellings give the same encoding.
  EXPECT_EQ(dns_name("_orvel._tcp.local."), dns_name("_orvel._tcp.local"));
  EXPECT_EQ(dns_name("_orvel._tcp.local..."), dns_name("_orvel._tcp.local"));
  // An empty name encodes as a single zero byte.
  EXPECT_EQ(dns_name(""), std::string(1, '\0'));
}

// The burst's shape, sent to loopback listeners in place of the mDNS group;
// an unreachable destination (broadcast has no route in this namespace) does
// not stop the others.
TEST(Announce, CyclesFromOneSocketAndSurvivesAFailingDestination) {
  asio::io_context io;
  // Port 0 lets the system pick free ports for the two receivers.
  asio::ip::udp::socket first(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket second(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::vector<asio::ip::udp::endpoint> destinations = {
      first.local_endpoint(), {asio::ip::address_v4::broadcast(), 5353}, second.local_endpoint()};
  // Six rounds, 30 ms apart. get() rethrows anything announce threw.
  auto done = asio::co_spawn(io, announce(destinations, 6, std::chrono::milliseconds(30)), asio::use_future);
  io.run();
  done.get();

  for (auto* socket : {&first, &second}) {
    int count = 0;
    std::set<unsigned short> sources;
    socket->non_blocking(true);
    // A non-blocking read drains the datagrams until the error that signals none are left.
    for (;;) {
      char buffer[512];
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = socket->receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      EXPECT_EQ(std::string(buffer, n), announcement_datagram());
      sources.insert(from.port());
      ++count;
    }
    EXPECT_EQ(count, 6);
    // One source port means every datagram came from the same socket.
    EXPECT_EQ(sources.size(), 1u);
  }
}

}  // namespace
