/*
 * Turns a received HTTP request head into a Request and works out how its body is framed.
 * parse_head first makes the head valid UTF-8. It then splits the request line on whitespace into
 * method and target, and the target into a path and percent-decoded query pairs. Header names are
 * lowercased, so body_framing and expects_continue look them up in lowercase.
 */
#include "network/http_head.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"

namespace server {

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from) {
  const auto at = bytes.find("\r\n\r\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  // The result is the offset just past the blank line: "GET / HTTP/1.1\r\n\r\n" gives 18.
  return at + 4;
}

namespace {

// Pieces of `text` between runs of Unicode whitespace.
std::vector<std::string_view> split_on_space(std::string_view valid) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < valid.size()) {
    const std::size_t at = i;
    const bool space = text::is_space(text::next_code_point(valid, i));
    if (space && start != std::string_view::npos) {
      pieces.push_back(valid.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(valid.substr(start));
  return pieces;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, including each byte of a multi-byte UTF-8 sequence.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void parse_query(std::string_view query, Request& request) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped. A piece without "=" keeps its key with
    // an empty value. Duplicate keys are all kept, in order, and only values are percent-decoded.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    request.query.emplace_back(std::move(key), std::move(value));
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

std::variant<BodyFraming, std::uint16_t> body_framing(const Request& request) {
  const std::string* coding = request.header("transfer-encoding");
  const std::string* length = request.header("content-length");
  if (coding == nullptr) {
    // With no coding, a missing or unparsable length frames an empty body.
    const std::uint64_t n = length ? parse_number(*length).value_or(0) : 0;
    return BodyFraming{BodyFraming::Kind::length, n};
  }
  // A length beside a coding is how requests are smuggled past proxies.
  if (length != nullptr) return std::uint16_t{400};
  std::vector<std::string_view> codings;
  std::string_view list = *coding;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view item = text::trim(list.substr(0, comma));
    if (!item.empty()) codings.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  for (const auto item : codings) {
    // Any coding other than chunked, as in "gzip, chunked", gives 501 before the count is checked.
    if (!iequals(item, "chunked")) return std::uint16_t{501};
  }
  // A repeated "chunked", or a list with no items at all, is refused as malformed.
  if (codings.size() != 1) return std::uint16_t{400};
  return BodyFraming{BodyFraming::Kind::chunked, 0};
}

bool expects_continue(const Request& request) {
  const std::string* expect = request.header("expect");
  // Only the whole value matches; a value with parameters does not.
  return expect != nullptr && iequals(*expect, "100-continue");
}

std::string percent_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (const int high = i + 2 < value.size() ? hex_digit_value(value[i + 1]) : -1,
               low = i + 2 < value.size() ? hex_digit_value(value[i + 2]) : -1;
               c == '%' && high >= 0 && low >= 0) {
      // An escape needs two hex digits after the '%': "%41" gives 'A', while "%4" or "%zz" is kept
      // as written.
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoded bytes that are not valid UTF-8 go through the same lossy conversion as the head.
  return text::lossy_utf8(bytes);
}

Request parse_head(std::string_view head) {
  const std::string decoded = text::lossy_utf8(head);
  // Every slice below points into decoded, so each is copied into the Request as a string.
  const std::string_view all = decoded;
  Request request;

  std::size_t line_start = 0;
  bool first = true;
  // The <= lets the text after the last CRLF be seen as a line, even when it is empty. Empty lines
  // and lines without a colon are ignored.
  while (line_start <= all.size()) {
    const auto crlf = all.find("\r\n", line_start);
    const std::string_view line =
        all.substr(line_start, crlf == std::string_view::npos ? std::string_view::npos : crlf - line_start);
    if (first) {
      first = false;
      const auto pieces = split_on_space(line);
      request.method = pieces.empty() ? std::string() : std::string(pieces[0]);
      // A missing target is taken as "/", and anything after the second piece, such as the
      // version, is ignored.
      const std::string_view target = pieces.size() > 1 ? pieces[1] : std::string_view("/");
      const auto question = target.find('?');
      request.path = std::string(target.substr(0, question));
      if (question != std::string_view::npos) parse_query(target.substr(question + 1), request);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // A repeated header name keeps only its last value.
      request.headers.insert_or_assign(ascii_lower(text::trim(line.substr(0, colon))),
                                       std::string(text::trim(line.substr(colon + 1))));
    }
    if (crlf == std::string_view::npos) break;
    line_start = crlf + 2;
  }
  return request;
}

}  // namespace server
