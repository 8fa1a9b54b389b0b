/*
 * Tests the upload storage layer: cleaning received file names, rewriting them for FAT, exFAT and
 * NTFS, choosing a free name when one is taken, claiming a destination per upload key, writing
 * chunks at offsets, and hashing finished files. Most tests are tables run through one function
 * and compared row by row. The file system tests first fill a TempDir with write_file, so the
 * function under test sees real directory entries. The destination_path tests use a
 * SessionFixture, whose shared state records each claim in `uploads`. ChunkFileWrites opens a file
 * relative to a folder descriptor and reads page-cache residency with cached_pages to tell direct
 * writes from cached ones.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>

#include "fixture.hpp"
#include "base/body_pool.hpp"
#include "upload/durability.hpp"
#include "upload/storage.hpp"
#include "base/text.hpp"

namespace {

using namespace server;
using testing_support::cached_pages;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// `unit` repeated `n` times.
std::string times(const std::string& unit, int n) {
  // Builds names of exact byte lengths from multi-byte units. For example, times("ж", 124) is 248
  // bytes, because each "ж" takes two bytes in UTF-8. An `n` of zero or less gives an empty
  // string.
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// A nullopt result means sanitize_name rejects the name. Only the last path segment survives,
// whether split by '/' or '\\'. Whitespace at both ends, including Unicode spaces, is trimmed, and
// C0 and C1 control characters are removed. A name left empty, or left as "." or "..", is
// rejected.
TEST(SanitizeName, Table) {
  const std::string a180(180, 'a');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The last two rows show a cap of 180 code points that is applied without regard to the
  // extension. "a"×200 + ".jpg" keeps its first 180 characters and loses ".jpg". "b"×179 + " tail"
  // keeps 180 characters ending in the space, which is not trimmed after the cut.
  const Case cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"},
      {"  photo.jpg  ", "photo.jpg"},
      {"ph\toto\n.jpg", "photo.jpg"},
      {"a\x7f" "b\u0085c\u009fd", "abcd"},
      {"\u00A0 name \u3000", "name"},
      {" \x01 x \x02 ", "x"},  // trimmed again after control characters go
      {"dir/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"   ", std::nullopt},
      {"\x01\x02", std::nullopt},
      {"имя файла: \"x\".txt", "имя файла: \"x\".txt"},
      {std::string(200, 'a') + ".jpg", a180},  // the cut in code points may take the extension
      {std::string(179, 'b') + " tail", std::string(179, 'b') + " "},  // the cut may end in a space
  };
  // Streaming the input names the failing row.
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

TEST(SanitizeName, NothingReceivedIsHidden) {
  const std::pair<std::string, std::string> cases[] = {
      {".profile", "_profile"},
      {"..hidden.txt", "__hidden.txt"},
      {"...", "___"},
      {"  .bashrc", "_bashrc"},
      {"dir/.ssh", "_ssh"},
      {"\uFEFF.profile", "_profile"},  // a byte-order mark in front hides nothing
      {"a.b.", "a.b."},                // dots elsewhere stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

// Bidi embeddings, overrides and isolates, zero-width characters, directional marks, the
// byte-order mark, the soft hyphen and tag characters are deleted. The remainder is then trimmed,
// and a name made only of such characters is rejected. Visible non-ASCII text, emoji included,
// passes unchanged.
TEST(SanitizeName, InvisibleFormatCharactersAreRemoved) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},  // would display as "invoiceexe.pdf"
      {"\u202Bright\u202C\u202Aleft\u202C\u202Doverride\u202C", "rightleftoverride"},
      {"\u2066iso\u2069\u2067late\u2069\u2068d\u2069", "isolated"},
      {"zero\u200Bwidth\u200C\u200D\u2060join", "zerowidthjoin"},
      {"mark\u200E\u200F\u061C.txt", "mark.txt"},
      {"\uFEFFbom.txt", "bom.txt"},
      {"soft\u00ADhyphen", "softhyphen"},
      {"tag\U000E0041\U000E007F", "tag"},
      {"\u200B\u2060\uFEFF", std::nullopt},
      {" \u200B photo.jpg \u200B ", "photo.jpg"},  // trimmed once the invisible ones are gone
      {"émoji 😀 ok", "émoji 😀 ok"},            // visible non-ASCII stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

// Names are cut to fit the file system's 255 bytes with room for " (9999)",
// on a code-point boundary, keeping a short extension.
TEST(SanitizeName, ByteCapWithTwoThreeAndFourByteCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The cap is max_name_bytes minus collision_suffix_bytes, which these rows put at 248. For
  // example, 130 "ж" (260 bytes) become 124 (248 bytes). With "a" in front, a 124th "ж" would end
  // at byte 249, so only 123 fit (247 bytes). With ".jpg" kept, 244 bytes remain, which is 122
  // "ж". The last row's extension of 80 bytes is cut from its end, to 47 'y', making 200+1+47 =
  // 248.
  const Case cases[] = {
      {times("ж", 124), times("ж", 124)},                      // 248 bytes: fits as it is
      {times("ж", 130), times("ж", 124)},                      // 260 bytes: the reported failure
      {times("ж", 180), times("ж", 124)},
      {"a" + times("ж", 130), "a" + times("ж", 123)},          // 247: no half character
      {times("ж", 130) + ".jpg", times("ж", 122) + ".jpg"},    // the extension stays
      {times("中", 100), times("中", 82)},                      // 246 bytes
      {times("中", 100) + ".txt", times("中", 81) + ".txt"},
      {times("😀", 70), times("😀", 62)},                       // 248 bytes
      {"ab" + times("😀", 70), "ab" + times("😀", 61)},         // 246
      {times("😀", 70) + ".heic", times("😀", 60) + ".heic"},
      // A long "extension" is cut like the rest of the name.
      {times("ж", 100) + "." + std::string(79, 'y'), times("ж", 100) + "." + std::string(47, 'y')},
  };
  // Each row is also checked against the cap and for valid UTF-8, so a result cut inside a
  // character fails even if an expected string were mistyped.
  for (const auto& c : cases) {
    const auto got = sanitize_name(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in.size() << " bytes in";
    EXPECT_LE(got->size(), max_name_bytes - collision_suffix_bytes);
    EXPECT_TRUE(server::text::is_valid_utf8(*got));
  }
}

// The sanitized name is 248 bytes, and " (n)" goes before ".jpg". The highest collision name, "
// (9999)", therefore comes to exactly 255 bytes, and writing it shows that the file system accepts
// names at the cap.
TEST(UniquePath, CollisionsAtTheByteCapStillMakeFiles) {
  TempDir dir;
  const std::string name = *sanitize_name(times("ж", 130) + ".jpg");
  write_file(dir / name, "first");
  const auto second = unique_path(dir.path(), name);
  EXPECT_EQ(second.filename().string(), times("ж", 122) + " (1).jpg");
  // The file system takes both the first collision name and the last.
  write_file(second, "second");
  EXPECT_EQ(read_file(second), "second");
  const auto last = dir / (times("ж", 122) + " (9999).jpg");
  EXPECT_EQ(last.filename().string().size(), max_name_bytes);
  write_file(last, "last");
  EXPECT_EQ(read_file(last), "last");
}

// The suffix goes before the last dot only: "archive.tar.gz" splits as "archive.tar" and ".gz".
// ".bashrc" is treated as having no extension, so the suffix goes at its end. The trailing dot of
// "notes." counts as an empty extension. Each row uses a fresh TempDir d, so earlier rows leave no
// files behind.
TEST(UniquePath, CollisionNames) {
  TempDir dir;
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "photo.jpg", "photo.jpg"},
      {{"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"notes."}, "notes.", "notes (1)."},
      {{"README"}, "README", "README (1)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& p : c.present) write_file(d / p, "x");
    EXPECT_EQ(unique_path(d.path(), c.name), d / c.expected) << c.name;
  }
}

// A symlink whose target does not exist still occupies the name, so unique_path moves on to " (1)"
// instead of judging the name by what the link points to.
TEST(UniquePath, SymlinksCountAsTakenEvenWhenDangling) {
  TempDir dir;
  ASSERT_EQ(::symlink("/nonexistent/target", (dir / "photo.jpg").c_str()), 0);
  EXPECT_EQ(unique_path(dir.path(), "photo.jpg"), dir / "photo (1).jpg");
}

// Once "photo.jpg" and all 9999 numbered names exist, the fallback is "photo-" followed by Unix
// seconds, with no extension. Reading now_unix before and after the call brackets the stamp.
// std::stoull reads the digits after "photo-" and stops at the first non-digit.
TEST(UniquePath, TimeStampedFallbackWhenAllNumbersAreTaken) {
  TempDir dir;
  write_file(dir / "photo.jpg", "");
  for (int i = 1; i <= 9999; ++i) write_file(dir / ("photo (" + std::to_string(i) + ").jpg"), "");
  const auto before = now_unix();
  const std::string name = unique_path(dir.path(), "photo.jpg").filename().string();
  const auto after = now_unix();
  ASSERT_TRUE(name.starts_with("photo-")) << name;
  const auto stamp = std::stoull(name.substr(6));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// Both seconds the call may span are taken, so either stamp with "-2" appended is accepted. The
// final check shows that unique_path only picks a name and creates no file.
TEST(UniquePath, ATakenTimeStampedFallbackGetsAFurtherNumber) {
  TempDir dir;
  write_file(dir / "photo.jpg", "");
  for (int i = 1; i <= 9999; ++i) write_file(dir / ("photo (" + std::to_string(i) + ").jpg"), "");
  // Both seconds the call may run in are taken already.
  const auto now = now_unix();
  write_file(dir / ("photo-" + std::to_string(now)), "someone else's");
  write_file(dir / ("photo-" + std::to_string(now + 1)), "someone else's");
  const std::string name = unique_path(dir.path(), "photo.jpg").filename().string();
  EXPECT_TRUE(name == "photo-" + std::to_string(now) + "-2" || name == "photo-" + std::to_string(now + 1) + "-2")
      << name;
  EXPECT_FALSE(std::filesystem::exists(dir / name));
}

// destination_path claims a name by creating the file. Here the stamped names for three seconds,
// plus their "-2" to "-9999" variants, are all taken. The claim then returns an empty path,
// records no upload, and leaves the other program's file as it was.
TEST(DestinationPath, AClaimThatFailsRecordsNothingAndWritesNowhere) {
  testing_support::SessionFixture f;
  write_file(f.dir / "photo.jpg", "mine");
  for (int i = 1; i <= 9999; ++i) write_file(f.dir / ("photo (" + std::to_string(i) + ").jpg"), "");
  // Every time-stamped name it could choose is taken too, as by another
  // program racing it: the claim gives up rather than write into one.
  const auto now = now_unix();
  // Three seconds, now to now+2, cover a call that crosses a second boundary on the way.
  for (auto t = now; t <= now + 2; ++t) {
    write_file(f.dir / ("photo-" + std::to_string(t)), "theirs");
    for (int i = 2; i <= 9999; ++i) write_file(f.dir / ("photo-" + std::to_string(t) + "-" + std::to_string(i)), "");
  }
  const ClaimedFile claimed = destination_path(*f.shared, "k", "photo.jpg");
  EXPECT_TRUE(claimed.path.empty());
  EXPECT_TRUE(f.shared->uploads.read([](const auto& m) { return m.empty(); }));
  EXPECT_EQ(read_file(f.dir / ("photo-" + std::to_string(now))), "theirs");
}

// The characters : ? " < > | * become '_', and dots and spaces are stripped from the end of the
// name and of the stem before the extension. A name with only dots left becomes "file". The device
// names covered here (CON, PRN, AUX, NUL, COM1–9, LPT1–9) get a '_' prefix in any case and with
// any extension. COM0, LPT10, CONSOLE and names that merely contain a device name are left alone.
TEST(PortableName, WhatFatExfatAndNtfsRefuseIsReplaced) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"a:b.txt", "a_b.txt"},
      {"what?.jpg", "what_.jpg"},
      {"say \"hi\".pdf", "say _hi_.pdf"},
      {"<tag>.png", "_tag_.png"},
      {"pipe|name.txt", "pipe_name.txt"},
      {"star*.txt", "star_.txt"},
      {"Screenshot 2026-12-13 at 10:41:07.png", "Screenshot 2026-12-13 at 10_41_07.png"},
      {"notes.", "notes"},
      {"draft. .txt", "draft.txt"},
      {"trailing space .jpg", "trailing space.jpg"},
      {"???", "___"},
      {"...", "file"},  // nothing left of it but the dots
      {"фото:1.jpg", "фото_1.jpg"},
      {"ok.jpg", "ok.jpg"},
      // Windows keeps these names for devices, with any extension and in any case.
      {"CON.txt", "_CON.txt"},
      {"con", "_con"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"aux .txt", "_aux.txt"},
      {"PRN", "_PRN"},
      {"COM1.log", "_COM1.log"},
      {"lpt9", "_lpt9"},
      {"COM0.txt", "COM0.txt"},
      {"LPT10.txt", "LPT10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"icon.txt", "icon.txt"},
      {"nul_report.pdf", "nul_report.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(portable_name(c.in), c.out) << c.in;
  // Cut to what the folder allows, keeping the extension, on a character boundary.
  const auto cut = portable_name(times("ж", 100) + ":.jpg", 64);
  ASSERT_TRUE(cut.has_value());
  EXPECT_LE(cut->size(), 64u);
  EXPECT_TRUE(cut->ends_with(".jpg")) << *cut;
  EXPECT_TRUE(server::text::is_valid_utf8(*cut));
}

// A 248-byte stem with a dash and a stamp in seconds appended would pass max_name_bytes, so the
// fallback has to shorten the name. Writing and reading the file back shows that the system
// accepts the result.
TEST(UniquePath, TimeStampedFallbackOfALongNameFitsTheFileSystem) {
  TempDir dir;
  const std::string name = std::string(248, 'n');
  write_file(dir / name, "");
  for (int i = 1; i <= 9999; ++i) write_file(dir / (name + " (" + std::to_string(i) + ")"), "");
  const auto fallback = unique_path(dir.path(), name);
  EXPECT_LE(fallback.filename().string().size(), max_name_bytes);
  write_file(fallback, "x");
  EXPECT_EQ(read_file(fallback), "x");
}

// The first claim takes "photo (1).jpg" and creates it at once. Repeating key "k1" returns the
// same path. Key "k2" finds "(1)" already on disk and takes "(2)". The existing "photo.jpg" is
// never written.
TEST(DestinationPath, SameKeySamePathAndNewKeysNeverShare) {
  testing_support::SessionFixture f;
  write_file(f.dir / "photo.jpg", "old");
  const auto first = destination_path(*f.shared, "k1", "photo.jpg").path;
  EXPECT_EQ(first, f.dir / "photo (1).jpg");
  EXPECT_TRUE(std::filesystem::exists(first)) << "the path is claimed at once";
  EXPECT_EQ(destination_path(*f.shared, "k1", "photo.jpg").path, first);
  EXPECT_EQ(destination_path(*f.shared, "k2", "photo.jpg").path, f.dir / "photo (2).jpg");
  EXPECT_EQ(read_file(f.dir / "photo.jpg"), "old");
}

// Sixteen threads claim "same.bin" under different keys at the same time. After sorting,
// std::unique returning end() shows that all 16 paths differ.
TEST(DestinationPath, ConcurrentKeysForOneNewNameGetDistinctFiles) {
  testing_support::SessionFixture f;
  constexpr int n = 16;
  std::vector<std::filesystem::path> chosen(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { chosen[i] = destination_path(*f.shared, "key" + std::to_string(i), "same.bin").path; });
  }
  for (auto& t : threads) t.join();
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(std::unique(chosen.begin(), chosen.end()), chosen.end());
}

// Chunks are accepted only at the current length or at 0. The second chunk's offset 4 equals the
// file's length, so it appends. Offset 100 returns OffsetMismatch carrying the length, 8, so the
// sender can resume from there. Offset 0 truncates before writing.
TEST(WriteChunk, AppendsRestartsAndReportsMismatch) {
  TempDir dir;
  const auto path = dir / "f.bin";
  EXPECT_TRUE(std::holds_alternative<Written>(write_chunk(path, 0, "0123")));
  EXPECT_TRUE(std::holds_alternative<Written>(write_chunk(path, 4, "4567")));
  EXPECT_EQ(read_file(path), "01234567");

  const auto mismatch = write_chunk(path, 100, "zz");
  ASSERT_TRUE(std::holds_alternative<OffsetMismatch>(mismatch));
  EXPECT_EQ(std::get<OffsetMismatch>(mismatch).length, 8u);
  EXPECT_EQ(read_file(path), "01234567") << "a mismatch writes nothing";

  EXPECT_TRUE(std::holds_alternative<Written>(write_chunk(path, 0, "ab")));
  EXPECT_EQ(read_file(path), "ab") << "offset 0 empties the file first";
}

// A chunk past the start only asks where a file stands when there is
// none: it learns 0, and no empty file is left to look like a broken video.
TEST(WriteChunk, MismatchOnMissingFileCreatesNothing) {
  TempDir dir;
  const auto outcome = write_chunk(dir / "new.bin", 100, "x");
  ASSERT_TRUE(std::holds_alternative<OffsetMismatch>(outcome));
  // With no file, the length reported is 0.
  EXPECT_EQ(std::get<OffsetMismatch>(outcome).length, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));
}

// With umask 022, a file created with mode 0666 ends up 0644 (0666 & ~022). The umask is restored
// before the assertions, so a failure here does not change it for later tests.
TEST(WriteChunk, NewFilesFollowTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(022);
  write_chunk(dir / "m.bin", 0, "x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "m.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Writing through a symlink fails with WriteFailed, even at offset 0, and the target outside the
// folder keeps "keep".
TEST(WriteChunk, NeverFollowsASymlinkOutOfTheFolder) {
  TempDir outside, dir;
  write_file(outside / "secret", "keep");
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "link", 0, "overwrite")));
  EXPECT_EQ(read_file(outside / "secret"), "keep");
}

// A missing parent folder gives WriteFailed. So does a folder whose owner may only read and enter
// it.
TEST(WriteChunk, FailsInAMissingOrReadOnlyFolder) {
  TempDir dir;
  EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "missing" / "f", 0, "x")));
  if (::geteuid() != 0) {  // root ignores permission bits
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "f", 0, "x")));
  }
}

// A FIFO at the destination path is refused with WriteFailed.
TEST(WriteChunk, RefusesNonRegularFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
  EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "pipe", 0, "x")));
}

// The large input is two full digest blocks plus 17 bytes, so the hash crosses block edges and
// ends on a partial block. The empty and "abc" inputs cover zero and short lengths. The digest is
// 64 hex characters, and a missing file gives a not-ok result instead of a digest.
TEST(Sha256File, MatchesTheContentAcrossBlocks) {
  TempDir dir;
  std::string big(digest_block * 2 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (const std::string& content : {std::string(), std::string("abc"), big}) {
    write_file(dir / "f", content);
    const auto digest = sha256_file(dir / "f");
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digest.value(), testing_support::sha256_hex(content));
  }
  EXPECT_EQ(sha256_file(dir / "f").value().size(), 64u);
  EXPECT_FALSE(sha256_file(dir / "absent").ok());
}

}  // namespace

// The destination's writes: large aligned pieces go straight to the disk,
// the rest through the page cache, and the file is the same either way.
class ChunkFileWrites : public ::testing::Test {
 protected:
  // Writes `prefix` through the cache, then `bytes` (placed `misalign` bytes
  // past a page boundary in memory) as one chunk at the prefix's end; the
  // cache residency of the chunk's pages, then the whole file.
  std::pair<std::vector<bool>, std::string> write(const TempDir& dir, const std::string& prefix,
                                                   const std::string& bytes, std::size_t misalign) {
    const auto path = dir / "f.bin";
    write_file(path, prefix);
    // open_chunk opens the file through the folder's descriptor and is given the prefix size as
    // the expected offset, so the append lands right after the prefix.
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto opened = open_chunk(folder.get(), path, prefix.size());
    EXPECT_TRUE(std::holds_alternative<ChunkFile>(opened));
    if (!std::holds_alternative<ChunkFile>(opened)) return {};
    // The buffer is aligned to piece_alignment and has piece_alignment spare bytes, so any
    // `misalign` up to that amount stays inside it. PieceStorageDelete pairs with this aligned
    // operator new[].
    std::unique_ptr<char[], PieceStorageDelete> buffer(
        static_cast<char*>(::operator new[](bytes.size() + piece_alignment, std::align_val_t{piece_alignment})));
    std::memcpy(buffer.get() + misalign, bytes.data(), bytes.size());
    // The span starts `misalign` bytes into the aligned buffer, so a misalign of 1 gives append
    // memory that is not aligned.
    auto written = std::get<ChunkFile>(opened).append({buffer.get() + misalign, bytes.size()});
    EXPECT_TRUE(std::holds_alternative<Written>(written));
    const auto pages = cached_pages(path);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<bool> chunk_pages;
    // Residency is collected from the page holding the prefix's end onward. After an 8-page
    // prefix, element 0 is the chunk's first page. After a 1000-byte prefix, element 0 is the page
    // the chunk shares with the prefix.
    for (std::size_t i = prefix.size() / page; i < pages.size(); ++i) chunk_pages.push_back(pages[i]);
    return {chunk_pages, read_file(path)};
  }

  static std::string bytes_of(std::size_t n, char seed) {
    std::string out(n, '\0');
    // The i/4099 term shifts the pattern every 4099 bytes, a length that is not a whole number of
    // pages, so pages written at the wrong place would not match.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 13 + i / 4099);
    return out;
  }
};

// The test is skipped when a probe file in the temp folder reports no direct alignment.
// "bulk_bypasses" expects none of the chunk's whole pages in the cache. "all_cached" expects every
// one of them cached: the chunk is below min_direct_write, or starts 1000 bytes into a page, or
// sits in memory one byte off alignment.
TEST_F(ChunkFileWrites, LargeAlignedPiecesBypassTheCacheAndTheRestDoesNot) {
  TempDir dir;
  {
    write_file(dir / "probe", "");
    const int fd = ::open((dir / "probe").c_str(), O_RDONLY);
    const bool direct = durability::direct_alignment(fd).has_value();
    ::close(fd);
    if (!direct) GTEST_SKIP() << "the temp folder's file system offers no direct writes";
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t MiB = 1024 * 1024;
  enum class Expect { bulk_bypasses, all_cached };
  struct Case {
    const char* what;
    std::size_t prefix;
    std::size_t size;
    std::size_t misalign;
    Expect expect;
  };
  const Case cases[] = {
      {"two whole pieces", 0, 4 * MiB, 0, Expect::bulk_bypasses},
      {"an unaligned tail", 0, 4 * MiB + 1000, 0, Expect::bulk_bypasses},
      {"after a cached chunk, at an aligned offset", 8 * page, 2 * MiB, 0, Expect::bulk_bypasses},
      {"below the direct minimum", 0, min_direct_write - page, 0, Expect::all_cached},
      {"at an unaligned offset", 1000, 3 * MiB, 0, Expect::all_cached},
      {"from a misaligned buffer", 0, 3 * MiB, 1, Expect::all_cached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes into its own subfolder of the probed folder, on the same file system.
    TempDir sub(dir.path());
    const std::string prefix = bytes_of(c.prefix, 'p');
    const std::string chunk = bytes_of(c.size, 'c');
    const auto [pages, content] = write(sub, prefix, chunk, c.misalign);
    ASSERT_EQ(content.size(), prefix.size() + chunk.size());
    EXPECT_TRUE(content == prefix + chunk) << "the file differs from what was sent";
    ASSERT_FALSE(pages.empty());
    // With 4096-byte pages, 4 MiB + 1000 gives 1024 whole pages and a tail page, which must be
    // cached.
    const std::size_t whole_pages = c.size / page;
    std::size_t cached = 0;
    for (std::size_t i = 0; i < whole_pages; ++i) cached += pages[i];
    if (c.expect == Expect::bulk_bypasses) {
      EXPECT_EQ(cached, 0u) << "of " << whole_pages << " aligned pages, these went through the cache";
      if (c.size % page != 0) {
        EXPECT_TRUE(pages.back()) << "the unaligned tail is written through the cache";
      }
    } else {
      EXPECT_EQ(cached, whole_pages) << "pages written through the cache";
    }
  }
}

// When /dev/shm is absent, or offers direct writes, the test is skipped. Otherwise 5 MiB + 123
// bytes after a 4096-byte prefix must arrive byte for byte through the cache alone.
TEST_F(ChunkFileWrites, WithoutDirectWritesEverythingGoesThroughTheCacheIntact) {
  // Memory-backed folders (tmpfs on older kernels) offer no direct writes.
  const std::filesystem::path shm = "/dev/shm";
  if (!std::filesystem::is_directory(shm)) GTEST_SKIP() << "no /dev/shm here";
  TempDir dir(shm);
  write_file(dir / "probe", "");
  const int fd = ::open((dir / "probe").c_str(), O_RDONLY);
  const bool direct = durability::direct_alignment(fd).has_value();
  ::close(fd);
  if (direct) GTEST_SKIP() << "this kernel's tmpfs offers direct writes";
  const std::string chunk = bytes_of(5 * 1024 * 1024 + 123, 'z');
  const auto [pages, content] = write(dir, bytes_of(4096, 'q'), chunk, 0);
  EXPECT_TRUE(content == bytes_of(4096, 'q') + chunk);
}
