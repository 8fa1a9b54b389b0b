/*
 * Repairs UTF-8 byte by byte, decodes code points from text already known to be valid, and
 * classifies code points as whitespace or format characters. trim is built on next_code_point and
 * is_space, so it relies on the same validity precondition.
 */
#include "base/text.hpp"

namespace server::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of a well-formed sequence led by `lead` and the allowed range of its
// second byte (Unicode table 3-7); 0 when `lead` cannot start one.
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

// The narrowed second-byte ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and
// values past U+10FFFF. C0, C1, F5 to FF and stray continuation bytes all give length 0.
Lead classify(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = classify(b);
    if (lead.length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an invalid sequence becomes one U+FFFD.
    std::size_t k = 1;
    bool complete = true;
    for (; k < static_cast<std::size_t>(lead.length); ++k) {
      if (i + k >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const bool fits = k == 1 ? (c >= lead.low && c <= lead.high) : is_continuation(c);
      if (!fits) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, k));
    } else {
      out += replacement;
    }
    i += k;
  }
  return out;
}

char32_t next_code_point(std::string_view valid, std::size_t& i) {
  const auto b = static_cast<unsigned char>(valid[i]);
  // The length is taken from the lead byte alone, with no checks. This is why the input must
  // already be valid UTF-8 and have the whole sequence present.
  int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
  }
  i += length;
  return c;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_format(char32_t c) {
  // General_Category=Cf, Unicode 15.
  struct Range {
    char32_t first;
    char32_t last;
  };
  // The ranges are sorted and disjoint. The loop returns false as soon as c lies below a range's
  // start, so a range added out of order would never match.
  static constexpr Range format[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : format) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

std::string_view trim(std::string_view valid) {
  std::size_t start = 0;
  while (start < valid.size()) {
    std::size_t next = start;
    // Decodes into a copy of the index so that start advances only past whitespace. It stops on
    // the first code point that is not whitespace.
    if (!is_space(next_code_point(valid, next))) break;
    start = next;
  }
  // Walk forward to find the end of the last non-space code point; whitespace
  // is rare enough that a second forward pass is cheaper to reason about.
  std::size_t end = start;
  // end is the index just past the last code point that is not whitespace. All-whitespace input
  // leaves end equal to start and yields an empty view. For "  ab ", start is 2 and end is 4,
  // giving "ab".
  std::size_t i = start;
  while (i < valid.size()) {
    const char32_t c = next_code_point(valid, i);
    if (!is_space(c)) end = i;
  }
  return valid.substr(start, end - start);
}

}  // namespace server::text
