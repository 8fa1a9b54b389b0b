#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

using server::text::lossy_utf8;
using server::text::trim;

const std::string fffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, KeepsValidTextAndReplacesEachMaximalInvalidRun) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"Привет", "Привет"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},              // 4-byte emoji
      {"a\xFF" "b", "a" + fffd + "b"},                          // never-valid byte
      {"\xC3", fffd},                                           // truncated at end
      {"\xE2\x82" "x", fffd + "x"},                             // valid prefix, then bad byte
      {"\xED\xA0\x80", fffd + fffd + fffd},                     // surrogate: second byte out of range
      {"\xC0\xAF", fffd + fffd},                                // overlong lead
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},          // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},        // NUL is valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Trim, RemovesUnicodeWhitespaceOnlyAtTheEnds) {
  EXPECT_EQ(trim("  a b \t"), "a b");
  EXPECT_EQ(trim("\u00A0\u3000имя\u2003"), "имя");
  EXPECT_EQ(trim(" \n\r "), "");
  EXPECT_EQ(trim("x"), "x");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
}

}  // namespace
