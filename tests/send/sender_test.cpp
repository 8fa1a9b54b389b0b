// lumaport-send's library against a real receiver on loopback (TLS, the
// accept loop, the router and storage; no announcement, so no namespace).
#include <gtest/gtest.h>

#include <asio/read_until.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "session/payload.hpp"
#include "session/rotation.hpp"
#include "cli_text.hpp"
#include "sender.hpp"
#include "base/file_system.hpp"
#include "network/http_head.hpp"
#include "upload/router.hpp"
#include "network/tls.hpp"
#include "tls_client.hpp"

namespace {

using testing_support::LoopbackReceiver;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Each byte is (i * 131 + 17) % 251, a function of its index that repeats every 251 bytes; 1000 =
// 3 × 251 + 247, so a 1000-byte chunk stored at a wrong offset holds other bytes and the content
// check catches it.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 17) % 251);
  return data;
}

// Each test gets its own loopback receiver with its own folder (receiver.dir), a temporary folder
// for the files to send, and default options that a test may change before it uploads.
struct SenderTest : ::testing::Test {
  LoopbackReceiver receiver;
  TempDir source;
  sender::Options options;

  // Parses the receiver's payload as it stands at the moment of the call, the way the sender reads
  // a pairing code; each upload below calls it anew.
  sender::Pairing pairing() { return sender::parse_pairing(server::payload(*receiver.shared)).value(); }
  // The file's name in the source folder is the name the receiver is asked to store it under.
  std::filesystem::path file(const std::string& name, const std::string& content) {
    write_file(source / name, content);
    return source / name;
  }
};

// With 1000-byte chunks the 10,500 bytes go as ten full chunks and a last one of 500; the callback
// records every byte count it is given.
TEST_F(SenderTest, MultiChunkUploadStoresTheSameBytes) {
  options.chunk_size = 1000;
  const std::string data = pattern(10'500);
  std::vector<std::uint64_t> seen;
  const auto stored = sender::upload_file(pairing(), "127.0.0.1", file("data.bin", data), options,
                                          [&](std::uint64_t done, std::uint64_t) { seen.push_back(done); });
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(stored->name, "data.bin");
  // The digest the sender reports is checked against one computed from the bytes themselves, and
  // then the stored file is compared byte for byte.
  EXPECT_EQ(stored->sha256, testing_support::sha256_hex(data));
  EXPECT_EQ(read_file(receiver.dir / "data.bin"), data);
  // The last report must be the whole 10,500, so the short final chunk also counts toward
  // progress.
  EXPECT_EQ(seen.back(), data.size());
}

// A file of the same name already waits in the receiver's folder: the new one is stored as "photo
// (1).jpg", the sender reports that name rather than its own, and the old file keeps its content.
TEST_F(SenderTest, NameCollisionGetsTheReceiversName) {
  write_file(receiver.dir / "photo.jpg", "already here");
  const auto stored = sender::upload_file(pairing(), "127.0.0.1", file("photo.jpg", "new photo"), options, {});
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(stored->name, "photo (1).jpg");
  EXPECT_EQ(read_file(receiver.dir / "photo.jpg"), "already here");
}

// Five 1000-byte chunks; once the receiver holds 3000 bytes its copy is cut to 1500, so the next
// chunk at offset 3000 no longer fits what is stored, and the file only ends equal to the source
// if the sender resends from 1500 on.
TEST_F(SenderTest, ResumesWhenTheReceiverReportsAShorterFile) {
  options.chunk_size = 1000;
  const std::string data = pattern(5'000);
  bool cut = false;
  const auto stored = sender::upload_file(
      pairing(), "127.0.0.1", file("resume.bin", data), options, [&](std::uint64_t done, std::uint64_t) {
        // After the third chunk is confirmed, the stored file loses its tail.
        if (!cut && done == 3000 && std::filesystem::file_size(receiver.dir / "resume.bin") == 3000) {
          std::filesystem::resize_file(receiver.dir / "resume.bin", 1500);
          cut = true;
        }
      });
  // Checked first: without the cut the test would pass without exercising any resume.
  ASSERT_TRUE(cut);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(read_file(receiver.dir / "resume.bin"), data);
  EXPECT_EQ(stored->sha256, testing_support::sha256_hex(data));
}

// A run cut off mid-file (the first 3000 bytes arrived under the file's
// id), then the sender run again: the same file is continued from where the
// receiver's copy ends, with no "(1)" beside it; a run after that finds it
// whole and sends nothing more. A changed file is another upload.
TEST_F(SenderTest, ASecondRunContinuesTheSameFileAndAChangedFileIsAnother) {
  options.chunk_size = 1000;
  const std::string data = pattern(5'000);
  const auto path = file("VID.mp4", data);
  // The file's modification time in nanoseconds, taken from stat, is one of the three inputs of
  // the upload id.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto mtime = server::file_system::modified_ns(st);
  const std::string id = sender::upload_id(path, data.size(), mtime);
  // The id is stable for the same path, size and time, and differs when the time moves by 1 ns,
  // the size by one byte, or the path changes.
  EXPECT_EQ(id, sender::upload_id(path, data.size(), mtime));
  EXPECT_NE(id, sender::upload_id(path, data.size(), mtime + 1));
  EXPECT_NE(id, sender::upload_id(path, data.size() + 1, mtime));
  EXPECT_NE(id, sender::upload_id(source / "other.mp4", data.size(), mtime));
  {
    // The token the receiver accepts right now, read from its shared state to build the earlier
    // run's request by hand.
    const std::string token = receiver.shared->auth.read([](const server::Auth& a) { return a.token; });
    // The request that earlier run would have sent: the file's name, its full size of 5000, the id
    // computed above and offset 0.
    const std::string head = "POST " + server::upload_path(receiver.shared->sid) + "?name=VID.mp4&size=5000&id=" + id +
                             "&offset=0 HTTP/1.1\r\nHost: x\r\nX-Token: " + token + "\r\n\r\n";
    // Routed straight to the receiver with no connection and only the first 3000 bytes as the
    // body, so the receiver holds a 3000-byte copy under this id.
    const auto reply = testing_support::run(server::route(server::parse_head(head), data.substr(0, 3000), receiver.shared));
    ASSERT_EQ(reply.status, 200);
  }
  std::vector<std::uint64_t> seen;
  // Same file, same size and mtime, so the second run computes the same id and the receiver can
  // match it to the partial copy.
  const auto stored = sender::upload_file(pairing(), "127.0.0.1", path, options,
                                          [&](std::uint64_t done, std::uint64_t) { seen.push_back(done); });
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(stored->name, "VID.mp4");
  EXPECT_EQ(read_file(receiver.dir / "VID.mp4"), data);
  // Continued in place: the name stays VID.mp4 and no numbered copy appears beside it.
  EXPECT_FALSE(std::filesystem::exists(receiver.dir / "VID (1).mp4"));
  ASSERT_FALSE(seen.empty());
  // No progress report below 3000 means the upload started at the receiver's 3000 bytes, not at 0.
  EXPECT_GE(*std::min_element(seen.begin(), seen.end()), 3000u) << "the first 3000 bytes were sent again";

  // A third run: the receiver already has all 5000 bytes under this id, and the reply still names
  // VID.mp4 with the full file's digest.
  const auto again = sender::upload_file(pairing(), "127.0.0.1", path, options, {});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->name, "VID.mp4") << "sent whole before: nothing new is stored";
  EXPECT_EQ(again->sha256, testing_support::sha256_hex(data));

  // 5001 bytes: the size is an input of the id, so the id changes and the receiver treats it as a
  // new file, which collides with VID.mp4 and is stored as VID (1).mp4 while the first copy stays
  // as it was.
  const std::string edited = pattern(5'001);
  write_file(path, edited);
  const auto changed = sender::upload_file(pairing(), "127.0.0.1", path, options, {});
  ASSERT_TRUE(changed.ok()) << changed.error().text;
  EXPECT_EQ(changed->name, "VID (1).mp4");
  EXPECT_EQ(read_file(receiver.dir / "VID (1).mp4"), edited);
  EXPECT_EQ(read_file(receiver.dir / "VID.mp4"), data);
}

TEST_F(SenderTest, KeepsGoingWhileTheTokenRotates) {
  // 100-byte chunks make ten steps for 1000 bytes; if progress comes after each chunk, rotations
  // fall at 200, 400, 600 and 800, and the cap of four prevents a fifth at 1000.
  options.chunk_size = 100;
  const std::string data = pattern(1'000);
  int rotations = 0;
  const auto stored = sender::upload_file(pairing(), "127.0.0.1", file("long.bin", data), options,
                                          [&](std::uint64_t done, std::uint64_t) {
                                            if (done % 200 == 0 && done > 0 && rotations < 4) {
                                              // The receiver's token changes while the sender
                                              // still holds the pairing taken before the upload
                                              // began, so the file only arrives whole if the
                                              // sender carries on past each change.
                                              server::rotate(*receiver.shared, 60);
                                              ++rotations;
                                            }
                                          });
  EXPECT_GE(rotations, 3);
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  EXPECT_EQ(read_file(receiver.dir / "long.bin"), data);
}

TEST_F(SenderTest, WrongPinIsRefusedBeforeAnyRequest) {
  sender::Pairing p = pairing();
  // Sixty-four zeros are well formed (64 lowercase hexadecimal characters, as the parsing table
  // requires) but match no certificate this receiver presents.
  p.pin = std::string(64, '0');
  const auto host = sender::choose_host(p, options);
  ASSERT_FALSE(host.ok());
  EXPECT_NE(host.error().text.find("(pin)"), std::string::npos) << host.error().text;
  const auto stored = sender::upload_file(p, "127.0.0.1", file("secret.txt", "secret"), options, {});
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().text.find("(pin)"), std::string::npos);
  // The receiver's upload table stays empty, so the pin is rejected before any upload request
  // reaches it.
  EXPECT_TRUE(receiver.shared->uploads.read([](const auto& m) { return m.empty(); })) << "a request got through";
}

TEST_F(SenderTest, RefusedTokenStopsWithAClearError) {
  sender::Pairing p = pairing();
  // A token of the right shape that the receiver does not know: the upload fails and its error
  // keeps the HTTP status 401.
  p.token = std::string(32, 'f');
  const auto stored = sender::upload_file(p, "127.0.0.1", file("a.txt", "abc"), options, {});
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().text.find("401"), std::string::npos) << stored.error().text;
}

TEST_F(SenderTest, ChoosesTheFirstHostThatAnswers) {
  sender::Pairing p = pairing();
  p.hosts = {"127.0.0.2", "127.0.0.1"};  // nothing listens on .2
  const auto host = sender::choose_host(p, options);
  ASSERT_TRUE(host.ok()) << host.error().text;
  EXPECT_EQ(host.value(), "127.0.0.1");
}

TEST(Pairing, ParsingTable) {
  const std::string pin(64, 'a');
  // A complete pairing with a 64-character lowercase hexadecimal pin is accepted.
  EXPECT_TRUE(sender::parse_pairing(R"({"e":1,"h":["10.0.0.2"],"k":")" + pin + R"(","p":5,"s":"s","t":"t","v":1})").ok());
  // Refused: text that is not JSON, an array, objects with fields missing, a pin that is too
  // short, "p" given as a string instead of a number, and the pin cases listed below.
  for (const std::string& bad : std::vector<std::string>{"nope", "[]", R"({"h":[],"p":1})",
                                R"({"e":1,"h":["x"],"k":"short","p":5,"s":"s","t":"t","v":1})",
                                R"({"e":1,"h":["x"],"k":")" + pin + R"(","p":"5","s":"s","t":"t","v":1})",
                                // no pin, an empty one, one that is not lowercase hexadecimal: refused, never unchecked
                                R"({"e":1,"h":["x"],"p":5,"s":"s","t":"t","v":1})",
                                R"({"e":1,"h":["x"],"k":"","p":5,"s":"s","t":"t","v":1})",
                                R"({"e":1,"h":["x"],"k":")" + std::string(64, 'A') + R"(","p":5,"s":"s","t":"t","v":1})",
                                R"({"e":1,"h":["x"],"k":")" + std::string(64, 'g') + R"(","p":5,"s":"s","t":"t","v":1})"}) {
    EXPECT_FALSE(sender::parse_pairing(bad).ok()) << bad;
  }
  TempDir dir;
  // A session file holds the pairing as a JSON string under "payload"; this inner pairing has no
  // "e" or "v" and is still accepted, while a file that does not exist is an error.
  write_file(dir / "s.json", R"({"payload":"{\"h\":[\"10.0.0.2\"],\"k\":\")" + pin + R"(\",\"p\":5,\"s\":\"s\",\"t\":\"t\"}"})");
  EXPECT_TRUE(sender::pairing_from_session_file(dir / "s.json").ok());
  EXPECT_FALSE(sender::pairing_from_session_file(dir / "missing.json").ok());
}

TEST(Upload, EmptyFileAndBadChunkSizeAreRefusedLocally) {
  TempDir dir;
  write_file(dir / "empty", "");
  // Nothing but the host is set on this pairing, so both refusals below come from the checks on
  // the file and the options.
  sender::Pairing p;
  p.hosts = {"127.0.0.1"};
  sender::Options options;
  EXPECT_FALSE(sender::upload_file(p, "127.0.0.1", dir / "empty", options, {}).ok());
  write_file(dir / "x", "x");
  // One byte over sender::max_chunk is already too large.
  options.chunk_size = sender::max_chunk + 1;
  EXPECT_FALSE(sender::upload_file(p, "127.0.0.1", dir / "x", options, {}).ok());
}

// A receiver that answers every request with the same response: the sender
// must not believe it for ever.
struct StubReceiver {
  asio::io_context io;
  // Bound to port 0, so the system picks a free port; pairing() and the destructor read it back
  // from the acceptor.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<asio::ssl::context> tls;
  // The pin of the stub's own certificate, so the sender's pin check passes and the test reaches
  // the HTTP exchange.
  std::string pin;
  std::string response;
  // Atomic because it is counted on the stub's thread and read on the test's.
  std::atomic<int> requests{0};
  std::thread thread;

  explicit StubReceiver(std::string reply) : response(std::move(reply)) {
    auto certificate = server::make_certificate({}).value();
    pin = certificate.pin;
    tls = server::make_tls_context(certificate).value();
    // One request per connection: read the head up to the blank line, drain the body by its
    // Content-Length, count it, then answer 409 with the fixed body; a connection whose handshake
    // fails is dropped.
    thread = std::thread([this] {
      for (;;) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(acceptor.accept(), *tls);
        std::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) continue;
        std::string head;
        asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        // The destructor's QUIT ends the loop before anything is counted, so it never adds to
        // requests.
        if (head.rfind("QUIT", 0) == 0) return;
        const auto at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoul reads the digits and stops at the "\r",
        // and a head without the header counts as an empty body.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        // read_until can read past the blank line, so part of the body may already sit in `head`:
        // with a 100-byte head whose "\r\n\r\n" starts at 86 and a Content-Length of 25, have is
        // 10 and 15 more bytes are read.
        const std::size_t have = head.size() - head.find("\r\n\r\n") - 4;
        if (length > have) {
          std::string rest(length - have, '\0');
          asio::read(stream, asio::buffer(rest), ec);
        }
        ++requests;
        asio::write(stream, asio::buffer(testing_support::http_reply(409, "Conflict", response)), ec);
      }
    });
  }
  // accept() blocks the stub's thread, so connecting and sending QUIT is what lets the loop
  // return; without it join would wait for ever.
  ~StubReceiver() {
    testing_support::TlsClient quit(acceptor.local_endpoint().port());
    quit.handshake();
    quit.write("QUIT\r\n\r\n");
    thread.join();
  }
  // Only the host, the port and the pin here come from the stub.
  sender::Pairing pairing() const {
    return sender::Pairing{{"127.0.0.1"}, acceptor.local_endpoint().port(), pin, "0123456789abcdef", "t"};
  }
};

// The stub answers every request with 409 and an expected offset of 0, so no retry ever moves
// forward; the sender must stop and name 409 in its error.
TEST(Upload, A409ThatNeverMovesStopsTheUpload) {
  StubReceiver stub(R"({"error":"offset","expected":0})");
  TempDir dir;
  write_file(dir / "f.bin", "some bytes");
  const auto stored = sender::upload_file(stub.pairing(), "127.0.0.1", dir / "f.bin", {}, {});
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().text.find("409"), std::string::npos) << stored.error().text;
  // The first question (where does your copy end?) and then the stuck 409s.
  EXPECT_EQ(stub.requests.load(), sender::max_stuck_conflicts + 1);
}

TEST(ParseSize, BytesKibAndMib) {
  // Plain digits are bytes; only the exact suffixes B, KiB and MiB are accepted, with no space,
  // sign, fraction or other case, and "0" parses as 0. The last case overflows: 9999999999999999 ×
  // 2^20 is about 1.05 × 10^22, above the 64-bit limit of about 1.8 × 10^19.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"65536", 65536},        {"1", 1},           {"64MiB", 64u << 20}, {"8MiB", 8u << 20},
      {"512KiB", 512u << 10},  {"100B", 100},      {"0", 0},             {"", std::nullopt},
      {"MiB", std::nullopt},   {"8 MiB", std::nullopt}, {"8mib", std::nullopt}, {"8MB", std::nullopt},
      {"8M", std::nullopt},    {"-1", std::nullopt}, {"+8", std::nullopt},   {"1.5MiB", std::nullopt},
      {"9999999999999999MiB", std::nullopt},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(sender::parse_size(text), size) << text;
}

TEST(Printable, ReceiverChosenNamesCannotSteerTheTerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"Фото 😀.jpg", "Фото 😀.jpg"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},           // clear screen
      {"line\rover\nnext\x7f", "line\\x0dover\\x0anext\\x7f"},
      {"invoice\u202Efdp.exe", "invoice\\u{202e}fdp.exe"},  // reversed on screen
      {"c1\u009b31m", "c1\\u{009b}31m"},     // the one-byte CSI
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sender::printable(in), out) << in;
}

}  // namespace

namespace {

// What the sender says when the network fails: a Russian sentence first,
// libcurl's own words after it.
TEST(Errors, ANetworkFailureIsSaidInRussianWithTheTechnicalTextAfter) {
  // A port nobody listens on: bound, then closed.
  std::uint16_t closed = 0;
  {
    // An acceptor on port 0 takes a free port and leaving the block closes it, so the port had a
    // listener a moment ago and has none now.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  TempDir dir;
  write_file(dir / "f.bin", "x");
  sender::Options options;
  // A single attempt, so the error comes from one failed connection and not from a series of
  // retries.
  options.attempts = 1;
  // The pin is only well formed; the connection is refused before it could be checked.
  const sender::Pairing pairing{{"127.0.0.1"}, closed, std::string(64, 'a'), "0123456789abcdef", "t"};
  const auto stored = sender::upload_file(pairing, "127.0.0.1", dir / "f.bin", options, {});
  ASSERT_FALSE(stored.ok());
  // The Russian sentence leads, the technical text follows in brackets, and the checks below allow
  // exactly one bracketed part.
  EXPECT_TRUE(stored.error().text.starts_with("получатель не принимает подключение")) << stored.error().text;
  EXPECT_NE(stored.error().text.find("(Couldn't connect to server)"), std::string::npos) << stored.error().text;
  EXPECT_EQ(stored.error().text.find(") ("), std::string::npos) << "one bracketed part: " << stored.error().text;
  EXPECT_EQ(std::count(stored.error().text.begin(), stored.error().text.end(), '('), 1) << stored.error().text;
}

// Every refusal the receiver gives, said in Russian; 507 by the file's size.
TEST(Errors, RefusalsInRussianTable) {
  // Each status has its own sentence; for 507 the size decides: up to 4294967295 (2^32 − 1) the
  // disk is said to be full, from 4294967296 (2^32) the file is said to be too large for it.
  const std::tuple<long, std::uint64_t, const char*> cases[] = {
      {500, 1, "ошибка диска у получателя (500)"},
      {503, 1, "папка получателя недоступна (503)"},
      {507, 1'000'000, "на диске получателя нет места (507)"},
      {507, 4294967295, "на диске получателя нет места (507)"},
      {507, 4294967296, "файл слишком большой для диска получателя (507)"},
      {401, 1, "код сопряжения больше не действует (401): отсканируйте новый"},
      {418, 1, "неожиданный ответ получателя (418)"},
  };
  for (const auto& [status, size, said] : cases) EXPECT_EQ(sender::refusal_text(status, size), said) << status;
}

TEST(Errors, CommandLineErrorsInRussianTable) {
  // The text is chosen by the error's type name and its English message; validation messages keep
  // their detail behind a Russian prefix, and unexpected arguments are listed as given.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"RequiredError", "files is required", "не указаны файлы для отправки"},
      {"RequiredError", "--payload, --payload-file или --session is required",
       "нужен код сопряжения: --payload, --payload-file или --session"},
      {"ExcludesError", "--payload excludes --session", "нельзя указывать вместе: --payload и --session"},
      {"ValidationError", "files: файл не найден: /x/y.bin", "файлы: файл не найден: /x/y.bin"},
      {"ArgumentMismatch", "--chunk-size: 1 required РАЗМЕР missing", "у параметра --chunk-size нет значения"},
      {"ExtrasError", "The following arguments were not expected: a b", "лишние или неизвестные аргументы: a b"},
  };
  for (const auto& [type, text, said] : cases) EXPECT_EQ(sender::russian_cli_error(type, text), said) << text;
}

}  // namespace
