// The chunked transfer coding: what decodes, what is refused, and that the
// split of the input never changes the result.
#include <gtest/gtest.h>

#include <string>

#include "network/chunked.hpp"
#include "network/http_head.hpp"

namespace {

using server::ChunkedDecoder;
using State = ChunkedDecoder::State;

// What one run reached; consumed counts only the input bytes the decoder took, which can be fewer
// than the input once it stops.
struct Outcome {
  State state;
  std::string body;
  std::size_t consumed;
};

// Feeds `in` in pieces of `step` bytes into an output of `room` bytes at a time.
Outcome decode(const std::string& in, std::size_t step, std::size_t room = 7, std::uint64_t limit = 1 << 20) {
  ChunkedDecoder decoder(limit);
  Outcome out{State::more, {}, 0};
  std::string buffer(room, '\0');
  // Each piece starts at the first byte not yet consumed, so bytes the decoder left are offered
  // again with the next piece.
  while (decoder.state() == State::more && out.consumed < in.size()) {
    const std::string_view piece = std::string_view(in).substr(out.consumed, step);
    const auto got = decoder.decode(piece, buffer.data(), buffer.size());
    // Only produced bytes are kept; the small default room of 7 bytes makes the decoder stop
    // mid-chunk for want of output as well as input.
    out.body.append(buffer.data(), got.produced);
    out.consumed += got.consumed;
  }
  out.state = decoder.state();
  return out;
}

TEST(ChunkedDecoder, DecodesWhateverTheSplit) {
  struct Case {
    const char* what;
    std::string in;
    std::string body;
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several, upper and lower hex", "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nABCDEFGHIJK\r\n0\r\n\r\n",
       "abc0123456789ABCDEFGHIJK"},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"},
      {"extensions ignored", "5;name=value;x\r\nhello\r\n0;last\r\n\r\n", "hello"},
      {"whitespace before an extension", "5 \t;ext\r\nhello\r\n0\r\n\r\n", "hello"},
      {"trailers discarded", "5\r\nhello\r\n0\r\nX-Checksum: 1\r\nY: 2\r\n\r\n", "hello"},
      {"empty body", "0\r\n\r\n", ""},
      {"CR LF inside data is data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A step of 1 splits every size digit, CR LF and data byte across calls; the last step hands
    // over the whole input at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, c.in.size()}) {
      const Outcome got = decode(c.in, step);
      EXPECT_EQ(got.state, State::done) << c.what << ", step " << step;
      EXPECT_EQ(got.body, c.body) << c.what << ", step " << step;
      EXPECT_EQ(got.consumed, c.in.size()) << c.what;
    }
  }
}

TEST(ChunkedDecoder, LeavesWhatFollowsTheBodyUnconsumed) {
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  // Fed 4 bytes at a time, the decoder must stop at the end of the body, leaving the next
  // request's bytes for whoever reads after it.
  const Outcome got = decode(body + "GET / HTTP/1.1\r\n", 4);
  EXPECT_EQ(got.state, State::done);
  EXPECT_EQ(got.consumed, body.size());
}

TEST(ChunkedDecoder, RefusesMalformedAndOversizedBodies) {
  struct Case {
    const char* what;
    std::string in;
    State state;
  };
  // With the default limit of 1 << 20, which is 0x100000, "100001" is one byte over; 17 hex digits
  // are refused as malformed, not too large; 0x80000 followed by 0x80001 sums to 0x100001, so the
  // limit counts the whole body, not each chunk.
  const Case cases[] = {
      {"no digits", "\r\nabc\r\n0\r\n\r\n", State::malformed},
      {"not hex", "g\r\n", State::malformed},
      {"sign", "+5\r\nhello\r\n0\r\n\r\n", State::malformed},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", State::malformed},
      {"CR without LF", "5\rhello", State::malformed},
      {"space then not an extension", "5 x\r\n", State::malformed},
      {"data longer than announced", "3\r\nabcd\r\n0\r\n\r\n", State::malformed},
      {"data shorter than announced", "5\r\nabc\r\n0\r\n\r\n", State::malformed},
      {"no CR LF after data", "3\r\nabc0\r\n\r\n", State::malformed},
      {"bare LF in a trailer", "0\r\nX: 1\n\r\n", State::malformed},
      {"LF after the last chunk", "0\r\n\n", State::malformed},
      {"17 hex digits", "00000000000000005\r\nhello\r\n", State::malformed},
      {"size line over 4096 bytes", "5;" + std::string(5000, 'e') + "\r\n", State::malformed},
      {"trailers over 16 KiB", "0\r\n" + std::string(17000, 't') + "\r\n\r\n", State::malformed},
      {"announced past the limit", "100001\r\n", State::too_large},
      {"largest 64-bit size", "ffffffffffffffff\r\n", State::too_large},
      {"many chunks past the limit", "80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n", State::too_large},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, c.in.size()}) {
      // An output room of 4096 bytes, fed both a byte at a time and whole.
      EXPECT_EQ(decode(c.in, step, 4096).state, c.state) << c.what << ", step " << step;
    }
  }
  // Exactly at the limit is still a body.
  const std::string full = "100000\r\n" + std::string(1 << 20, 'z') + "\r\n0\r\n\r\n";
  // "100000" is 0x100000, exactly the limit, so this body of 1 MiB decodes to done.
  EXPECT_EQ(decode(full, 65536, 1 << 16).state, State::done);
}

TEST(ChunkedDecoder, AnIncompleteBodyAsksForMore) {
  // Each input stops before its final CR LF, so the decoder has seen no error yet and still wants
  // more; the loop ends because all input is consumed.
  for (const std::string in : {"", "5", "5\r\nhel", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n", "0\r\nX: 1\r\n"}) {
    EXPECT_EQ(decode(in, 1).state, State::more) << in;
  }
}

TEST(BodyFraming, FromTheHead) {
  using Kind = server::BodyFraming::Kind;
  struct Case {
    const char* headers;
    std::optional<Kind> kind;  // nothing: refused
    std::uint64_t length_or_status;
  };
  // A Content-Length that is not a number counts as an empty body; both headers together are 400,
  // and an unknown coding is 501 unless a Content-Length also comes with it, which makes it 400.
  const Case cases[] = {
      {"Content-Length: 10\r\n", Kind::length, 10},
      {"", Kind::length, 0},
      {"Content-Length: ten\r\n", Kind::length, 0},  // not a number: an empty body, as before
      {"Transfer-Encoding: chunked\r\n", Kind::chunked, 0},
      {"Transfer-Encoding: Chunked \r\n", Kind::chunked, 0},
      {"transfer-encoding: CHUNKED\r\n", Kind::chunked, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", std::nullopt, 400},
      {"Transfer-Encoding: chunked, chunked\r\n", std::nullopt, 400},
      {"Transfer-Encoding: \r\n", std::nullopt, 400},
      {"Transfer-Encoding: gzip\r\n", std::nullopt, 501},
      {"Transfer-Encoding: gzip, chunked\r\n", std::nullopt, 501},
      {"Transfer-Encoding: identity\r\n", std::nullopt, 501},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", std::nullopt, 400},
  };
  for (const auto& c : cases) {
    // Each case is wrapped in a POST request line and ended with the blank line that closes a
    // head.
    const auto request = server::parse_head(std::string("POST / HTTP/1.1\r\n") + c.headers + "\r\n");
    const auto framing = server::body_framing(request);
    // length_or_status is read as the body length when a kind is expected, and as the refusal
    // status otherwise.
    if (c.kind) {
      ASSERT_TRUE(std::holds_alternative<server::BodyFraming>(framing)) << c.headers;
      EXPECT_EQ(std::get<server::BodyFraming>(framing).kind, *c.kind) << c.headers;
      EXPECT_EQ(std::get<server::BodyFraming>(framing).length, c.length_or_status) << c.headers;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::uint16_t>(framing)) << c.headers;
      EXPECT_EQ(std::get<std::uint16_t>(framing), c.length_or_status) << c.headers;
    }
  }
}

TEST(ExpectsContinue, OnlyTheOneExpectationInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"Expect: 100-continue\r\n", true},  {"expect: 100-Continue\r\n", true},
      {"EXPECT:   100-CONTINUE  \r\n", true}, {"Expect:\r\n", false},
      {"Expect: 200-ok\r\n", false},       {"", false},
  };
  // The header name and value match in any case and surrounding spaces are ignored; an empty value
  // or any other expectation is false.
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(server::expects_continue(server::parse_head(std::string("POST / HTTP/1.1\r\n") + headers + "\r\n")),
              expected)
        << headers;
  }
}

}  // namespace
