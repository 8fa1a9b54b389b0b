// Files that hold secrets: owner-only, replaced whole, never through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "fixture.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Uses lstat so a link at the path reports its own bits, not its target's; the 07777 mask drops
// the file-type bits so the result compares directly with 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WritePrivateFile, OwnerOnlyWhateverTheUmaskAndReplacesWhole) {
  TempDir dir;
  const auto path = dir / "secret.json";
  // With umask 0 the process masks off nothing, so the 0600 checked below can only come from
  // write_private_file itself; the old mask is put back straight after.
  const mode_t old = ::umask(0);  // the most permissive umask a user can have
  EXPECT_TRUE(server::write_private_file(path, "first"));
  ::umask(old);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "first");

  // The older content is longer than "second", so any leftover tail in the read-back would show
  // the file was overwritten in place rather than replaced.
  write_file(path, "an older, longer, world-readable version");
  ::chmod(path.c_str(), 0644);
  EXPECT_TRUE(server::write_private_file(path, "second"));
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(mode_of(path), 0600u) << "a replaced file does not keep the old bits";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left";
}

TEST(WritePrivateFile, ReplacesAPlantedLinkInsteadOfFollowingIt) {
  TempDir dir, outside;
  write_file(outside / "target", "untouched");
  ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "secret.json").c_str()), 0);
  EXPECT_TRUE(server::write_private_file(dir / "secret.json", "token"));
  EXPECT_EQ(read_file(outside / "target"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "secret.json"));
  EXPECT_EQ(read_file(dir / "secret.json"), "token");
}

TEST(WritePrivateFile, FailsInAMissingFolder) {
  TempDir dir;
  EXPECT_FALSE(server::write_private_file(dir / "missing" / "secret.json", "x"));
}

}  // namespace
