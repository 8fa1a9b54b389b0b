/*
 * Tests the reading and parsing of HTTP request heads. read_head pulls bytes from a stream socket
 * until CRLF CRLF ends the head, keeps anything read past it as leftover, and fails when the peer
 * closes first or the head grows past 16384 bytes without ending. read_from_peer drives it over a
 * real local socket pair: a coroutine on the same io_context writes in timed pieces, so reads
 * arrive split. The other tests call parse_head, percent_decode, find_head_end and parse_number
 * directly on strings, with no socket.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "network/http_head.hpp"

namespace {

using namespace server;
using Socket = asio::local::stream_protocol::socket;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Sends `bytes` through a real socket pair in pieces of `step` bytes, each as
// its own write with a pause between, then closes the sending side when
// `close` is set; returns what read_head made of it.
Result<Head> read_from_peer(const std::string& bytes, std::size_t step, bool close = true) {
  asio::io_context io;
  Socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  // The writer is a detached coroutine on the reader's io_context, so io.run() returns only when
  // both are done; the pause after each write lets every piece arrive as its own read.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        for (std::size_t at = 0; at < bytes.size(); at += step) {
          co_await asio::async_write(writer, asio::buffer(bytes.data() + at, std::min(step, bytes.size() - at)),
                                     asio::use_awaitable);
          pause.expires_after(std::chrono::microseconds(200));
          co_await pause.async_wait(asio::use_awaitable);
        }
        // Shutting down the send side gives the reader end of stream; without it, a head that
        // never ends would leave read_head waiting.
        if (close) writer.shutdown(Socket::shutdown_send);
      },
      asio::detached);
  // use_future lets the result be taken after io.run() returns, and future.get() rethrows anything
  // the coroutine threw.
  auto future = asio::co_spawn(io, read_head(reader), asio::use_future);
  io.run();
  return future.get();
}

TEST(ReadHead, ByteAtATimeEqualsWhole) {
  const std::string head = "POST /v1/ping?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  // A step of 1 hands read_head one byte per read and 4096 hands it everything at once; both must
  // yield the same head.
  const auto slow = read_from_peer(head + "abc", 1);
  const auto whole = read_from_peer(head + "abc", 4096);
  ASSERT_TRUE(slow.ok()) << slow.error().text;
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(slow->bytes, head);
  EXPECT_EQ(whole->bytes, head);
  EXPECT_EQ(whole->leftover, "abc");  // read past the head, unparsed
}

TEST(ReadHead, Failures) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Only CRLF CRLF ends a head, so a bare LF LF runs into the close. The 16385 bytes with no end
  // exceed the 16384 limit by one.
  const Case cases[] = {
      {"closed at once", "", std::string(closed_before_head)},
      {"closed mid-head", "GET / HTTP/1.1\r\nHost:", std::string(closed_before_head)},
      {"LF LF does not end a head", "GET / HTTP/1.1\n\n", std::string(closed_before_head)},
      {"over the limit without end", std::string(16385, 'a'), std::string(head_too_large)},
  };
  for (const auto& c : cases) {
    const auto r = read_from_peer(c.bytes, 4096);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
}

TEST(ReadHead, LimitIsCheckedAfterTheSearch) {
  // 16380 bytes then a read carrying the end past 16384: accepted. The peer
  // sends the two parts separately so they arrive as separate reads.
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(16380 - 19, 'a');
  // The request line and "X: " take 19 bytes, so 16361 'a' bring the first write to 16380.
  ASSERT_EQ(big.size(), 16380u);
  const auto accepted = read_from_peer(big + "bbbbbbbb\r\n\r\n", 16380);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text;
  // 16380 + 8 'b' + the 4-byte CRLF CRLF = 16392: the head is kept whole, terminator included,
  // even though it ends past the limit.
  EXPECT_EQ(accepted->bytes.size(), 16392u);

  // Exactly at the limit with no end yet: the reader keeps going.
  const auto at_limit = read_from_peer(std::string(16384, 'a') + "\r\n\r\n", 16384);
  // 16384 bytes go in the first write and the terminator in the second, so this passes only if the
  // limit rejects heads longer than 16384, not ones of exactly that size.
  EXPECT_TRUE(at_limit.ok());
}

TEST(ReadHead, ReadErrorIsReportedWithItsText) {
  asio::io_context io;
  Socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  reader.close();  // reading a closed socket fails with "Bad file descriptor"
  auto future = asio::co_spawn(io, read_head(reader), asio::use_future);
  io.run();
  const auto r = future.get();
  ASSERT_FALSE(r.ok());
  // The error carries the socket's own text, not the message used when the peer closes before the
  // head ends.
  EXPECT_NE(r.error().text, std::string(closed_before_head));
  EXPECT_FALSE(r.error().text.empty());
}

TEST(FindHeadEnd, Table) {
  EXPECT_EQ(find_head_end("\r\n\r\n"), 4u);
  // The result is the index just past the first CRLF CRLF: 2 bytes of "ab" plus 4 gives 6.
  EXPECT_EQ(find_head_end("ab\r\n\r\ncd\r\n\r\n"), 6u);
  EXPECT_EQ(find_head_end("\r\n\r"), std::nullopt);
  EXPECT_EQ(find_head_end("\n\n"), std::nullopt);
  EXPECT_EQ(find_head_end(""), std::nullopt);
}

TEST(ParseHead, RequestLine) {
  struct Case {
    std::string line;
    std::string method;
    std::string path;
    Pairs query;
  };
  // A missing target defaults to "/", tokens after the version are ignored, and only the first '?'
  // splits the path from the query.
  const Case cases[] = {
      {"GET /v1/ping HTTP/1.1", "GET", "/v1/ping", {}},
      {"GET", "GET", "/", {}},
      {"", "", "/", {}},
      {"  POST \t /x?y HTTP/1.1 extra", "POST", "/x", {{"y", ""}}},
      {"GET /a?b=1?c=2", "GET", "/a", {{"b", "1?c=2"}}},
      {"GET /%41?x=%41", "GET", "/%41", {{"x", "A"}}},  // paths are not decoded
      {"GET\u3000/wide", "GET", "/wide", {}},          // any Unicode space separates
  };
  for (const auto& c : cases) {
    const Request r = parse_head(c.line + "\r\n\r\n");
    EXPECT_EQ(r.method, c.method) << c.line;
    EXPECT_EQ(r.path, c.path) << c.line;
    EXPECT_EQ(r.query, c.query) << c.line;
  }
}

TEST(ParseHead, QueryPairsKeepOrderRepeatsAndRawKeys) {
  // The empty pair between "&&" is dropped, "flag" gets an empty value, '+' in a value becomes a
  // space, and keys stay undecoded.
  const Request r = parse_head("GET /f?name=a%20b+c&&size=10&flag&na%6De=x&size=11 HTTP/1.1\r\n\r\n");
  const Pairs expected = {{"name", "a b c"}, {"size", "10"}, {"flag", ""}, {"na%6De", "x"}, {"size", "11"}};
  EXPECT_EQ(r.query, expected);
  ASSERT_NE(r.query_value("size"), nullptr);
  EXPECT_EQ(*r.query_value("size"), "10");  // the first occurrence counts
  EXPECT_EQ(*r.query_value("name"), "a b c");
  EXPECT_EQ(r.query_value("missing"), nullptr);
}

TEST(PercentDecode, Table) {
  // Malformed escapes are kept literally, so in "%%41" the first '%' stays and "%41" becomes "A";
  // a decoded byte that is not valid UTF-8 becomes U+FFFD; "%2B" still yields '+'.
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},        {"a+b", "a b"},          {"%41%6a", "Aj"},        {"%", "%"},
      {"%4", "%4"},            {"%4g", "%4g"},          {"%zz1", "%zz1"},        {"100%", "100%"},
      {"%%41", "%A"},          {"%D0%B8", "и"},         {"%FF", "\xEF\xBF\xBD"}, {"%Ж1", "%Ж1"},
      {"%2B", "+"},            {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(ParseHead, HeadersAreLowerCasedTrimmedAndLastWins) {
  const Request r = parse_head(
      "POST / HTTP/1.1\r\n"
      "Content-Length: 5\r\n"
      "content-length:  7 \r\n"
      "X-Token: first\r\n"
      "x-TOKEN: second\r\n"
      "no colon here\r\n"
      "  Spaced Name  :\tvalue:with:colons \r\n"
      "Ümlaut: kept\r\n"
      "Folded: a\nb\r\n"
      "\r\n");
  EXPECT_EQ(*r.header("content-length"), "7");
  EXPECT_EQ(*r.header("x-token"), "second");
  EXPECT_EQ(*r.header("spaced name"), "value:with:colons");
  EXPECT_EQ(*r.header("Ümlaut"), "kept");  // only A-Z are lowered
  EXPECT_EQ(*r.header("folded"), "a\nb");  // a lone LF does not break a line
  // Five headers remain (content-length, x-token, spaced name, Ümlaut and folded); the line
  // without a colon is dropped.
  EXPECT_EQ(r.headers.size(), 5u);
}

TEST(ParseHead, InvalidUtf8BecomesReplacementCharacter) {
  // A lone \xC3 is a cut-off two-byte sequence and \xFE is never valid, so each becomes the three
  // bytes of U+FFFD.
  const Request r = parse_head("GET /\xFF?name=\xC3 HTTP/1.1\r\nX-A: \xFE\r\n\r\n");
  EXPECT_EQ(r.path, "/\xEF\xBF\xBD");
  EXPECT_EQ(*r.query_value("name"), "\xEF\xBF\xBD");
  EXPECT_EQ(*r.header("x-a"), "\xEF\xBF\xBD");
}

TEST(ParseNumber, Table) {
  // One leading '+' and leading zeros are accepted, but no spaces or other signs. UINT64_MAX is
  // the largest value, and one more gives nullopt instead of wrapping around.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"030", 30},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"++3", std::nullopt},
      {"3a", std::nullopt},
      {"٣", std::nullopt},  // non-ASCII digit
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_number(text), value) << text;
}

}  // namespace
