/*
 * Tests the QR encoder and its SVG output. qr::encode picks the smallest version whose byte
 * capacity at level M fits the text. qr::svg and svg_document draw the grid as one path with a
 * subpath per dark module. The path sits inside a 4-module margin and is scaled to the smallest
 * whole pixel size reaching 320.
 */
#include <gtest/gtest.h>

#include <regex>

#include "session/qr.hpp"

namespace {

// Byte-mode capacities at level M: the longest lowercase text of each version.
struct Version {
  int version;
  // The largest byte count that still fits this version.
  std::size_t longest;
  // The expected SVG width for that version.
  int side_px;
};
constexpr Version versions[] = {{1, 14, 348},   {2, 26, 330},   {5, 84, 360},   {10, 213, 325},
                                {12, 287, 365}, {15, 412, 340}, {20, 666, 420}, {40, 2331, 370}};

int svg_width(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(<svg [^>]*width="([0-9]+)")re")));
  // m[1] is the captured digits of the svg element's width attribute.
  return std::stoi(m[1]);
}

TEST(QrSvg, SmallestVersionAndItsSize) {
  for (const auto& v : versions) {
    const std::string fits(v.longest, 'a');
    const auto grid = qr::encode(fits);
    ASSERT_TRUE(grid.ok()) << v.version;
    // A side of 17 + 4 * version modules, for example 21 for version 1.
    EXPECT_EQ(grid->side, 17 + 4 * v.version) << v.version;
    // Version 1 traced: 21 + 8 margin modules = 29, scale (29 + 319) / 29 = 12, and 29 * 12 = 348.
    EXPECT_EQ(svg_width(qr::svg(fits).value()), v.side_px) << v.version;
    if (v.version < 40) {
      // One byte more needs a larger version: the smallest is always chosen.
      EXPECT_GT(qr::encode(fits + "a")->side, grid->side) << v.version;
    }
  }
}

TEST(QrSvg, DocumentShape) {
  // Empty text fits version 1. Its first dark module begins at 48, which is the 4-module margin
  // times the 12-pixel scale.
  const std::string doc = qr::svg("").value();
  EXPECT_EQ(doc.rfind(R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" )"
                      R"(width="348" height="348" viewBox="0 0 348 348" shape-rendering="crispEdges">)"
                      R"(<rect x="0" y="0" width="348" height="348" fill="#ffffff"/>)"
                      R"(<path fill="#0f172a" d="M48 48h12v12H48V48)",
                      0),
            0u);
  EXPECT_TRUE(doc.ends_with(R"("/></svg>)"));
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  EXPECT_EQ(doc.find('\r'), std::string::npos);
}

TEST(QrSvg, OneSubpathPerDarkModuleAtItsCell) {
  const std::string text = R"({"e":1,"h":["192.168.1.2"],"k":"x","p":1,"s":"y","t":"z","v":1})";
  const auto grid = qr::encode(text).value();
  const std::string doc = qr::svg_document(grid);
  const int t = grid.side + 8;
  // Integer ceiling of 320 / t: the smallest module size that makes the picture at least 320
  // pixels wide.
  const int s = (t + 319) / t;
  const std::regex subpath(R"(M([0-9]+) ([0-9]+)h([0-9]+)v([0-9]+)H([0-9]+)V([0-9]+))");
  std::size_t count = 0;
  for (std::sregex_iterator it(doc.begin(), doc.end(), subpath), end; it != end; ++it, ++count) {
    const auto& m = *it;
    const int x = std::stoi(m[1]), y = std::stoi(m[2]);
    ASSERT_EQ(std::stoi(m[3]), s);
    ASSERT_EQ(std::stoi(m[4]), s);
    ASSERT_EQ(std::stoi(m[5]), x);
    ASSERT_EQ(std::stoi(m[6]), y);
    ASSERT_EQ(x % s, 0);
    // Dividing by the scale and removing the 4-module margin gives the grid cell under this
    // subpath.
    ASSERT_TRUE(grid.at(x / s - 4, y / s - 4)) << "a subpath on a light module";
  }
  // One subpath per dark module, with none merged or missing.
  EXPECT_EQ(count, static_cast<std::size_t>(std::count(grid.dark.begin(), grid.dark.end(), true)));
  EXPECT_EQ(svg_width(doc) % t, 0);
  EXPECT_GE(svg_width(doc), 320);
}

TEST(QrSvg, DeterministicAndTooLong) {
  // Non-ASCII and control bytes are encoded as plain bytes, and the output is the same on every
  // call.
  const std::string text = "Привет \x01\x02 payload";
  EXPECT_EQ(qr::svg(text).value(), qr::svg(text).value());
  // 2332 is one byte past version 40's capacity of 2331.
  const auto too_long = qr::svg(std::string(2332, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text, "data too long");
  EXPECT_TRUE(qr::svg(std::string("a\0b", 3)).ok());
  EXPECT_NE(qr::svg(std::string("a\0b", 3)).value(), qr::svg("a").value()) << "NUL is data, not an end";
}

}  // namespace
