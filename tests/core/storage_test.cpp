#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "storage.hpp"

namespace {

using namespace server;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(SanitizeName, Table) {
  const std::string a180(180, 'a');
  const std::string cyr180 = [] {
    std::string s;
    for (int i = 0; i < 180; ++i) s += "ж";
    return s;
  }();
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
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
      {"...", "..."},
      {"имя файла: \"x\".txt", "имя файла: \"x\".txt"},
      {std::string(200, 'a') + ".jpg", a180},
      {cyr180, cyr180},
      {cyr180 + "ж", cyr180},
      {std::string(179, 'b') + " tail", std::string(179, 'b') + " "},  // the cut may end in a space
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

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

TEST(UniquePath, SymlinksCountAsTakenEvenWhenDangling) {
  TempDir dir;
  ASSERT_EQ(::symlink("/nonexistent/target", (dir / "photo.jpg").c_str()), 0);
  EXPECT_EQ(unique_path(dir.path(), "photo.jpg"), dir / "photo (1).jpg");
}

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

TEST(DestinationPath, SameKeySamePathAndNewKeysNeverShare) {
  testing_support::SessionFixture f;
  write_file(f.dir / "photo.jpg", "old");
  const auto first = destination_path(*f.shared, "k1", "photo.jpg");
  EXPECT_EQ(first, f.dir / "photo (1).jpg");
  EXPECT_TRUE(std::filesystem::exists(first)) << "the path is claimed at once";
  EXPECT_EQ(destination_path(*f.shared, "k1", "photo.jpg"), first);
  EXPECT_EQ(destination_path(*f.shared, "k2", "photo.jpg"), f.dir / "photo (2).jpg");
  EXPECT_EQ(read_file(f.dir / "photo.jpg"), "old");
}

TEST(DestinationPath, ConcurrentKeysForOneNewNameGetDistinctFiles) {
  testing_support::SessionFixture f;
  constexpr int n = 16;
  std::vector<std::filesystem::path> chosen(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { chosen[i] = destination_path(*f.shared, "key" + std::to_string(i), "same.bin"); });
  }
  for (auto& t : threads) t.join();
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(std::unique(chosen.begin(), chosen.end()), chosen.end());
}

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

TEST(WriteChunk, MismatchOnMissingFileCreatesItEmpty) {
  TempDir dir;
  const auto outcome = write_chunk(dir / "new.bin", 100, "x");
  ASSERT_TRUE(std::holds_alternative<OffsetMismatch>(outcome));
  EXPECT_EQ(std::get<OffsetMismatch>(outcome).length, 0u);
  EXPECT_EQ(std::filesystem::file_size(dir / "new.bin"), 0u);
}

TEST(WriteChunk, NewFilesFollowTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(022);
  write_chunk(dir / "m.bin", 0, "x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "m.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteChunk, NeverFollowsASymlinkOutOfTheFolder) {
  TempDir outside, dir;
  write_file(outside / "secret", "keep");
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "link", 0, "overwrite")));
  EXPECT_EQ(read_file(outside / "secret"), "keep");
}

TEST(WriteChunk, FailsInAMissingOrReadOnlyFolder) {
  TempDir dir;
  EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "missing" / "f", 0, "x")));
  if (::geteuid() != 0) {  // root ignores permission bits
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "f", 0, "x")));
  }
}

TEST(WriteChunk, RefusesNonRegularFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
  EXPECT_TRUE(std::holds_alternative<WriteFailed>(write_chunk(dir / "pipe", 0, "x")));
}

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
