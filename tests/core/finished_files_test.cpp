// The receiver touches only bytes it wrote for an unfinished upload and can
// show to be its own: finished files are answered from their record, files
// that are not the upload's are left as they are, questions create and
// count nothing, and a folder left behind keeps nothing open.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "fixture.hpp"
#include "session/server.hpp"
#include "upload/chunk_sink.hpp"
#include "upload/finished.hpp"
#include "upload/ownership.hpp"
#include "network/http_head.hpp"
#include "upload/router.hpp"

namespace {

using namespace server;
using testing_support::read_file;
using testing_support::done_body;
using testing_support::run;
using testing_support::sha256_hex;
using testing_support::write_file;

class FinishedFiles : public ::testing::Test {
 protected:
  testing_support::SessionFixture f;

  Reply send(const std::string& query, std::string body = "", const std::string& method = "POST") {
    std::string head = method + " " + upload_path(f.shared->sid) + "?" + query + " HTTP/1.1\r\nHost: x\r\n";
    head += "X-Token: " + f.token() + "\r\n\r\n";
    return run(route(parse_head(head), std::move(body), f.shared));
  }
  // A request whose body is chunked: its length is known only once read.
  Reply send_chunked(const std::string& query, const std::string& body) {
    std::string head = "POST " + upload_path(f.shared->sid) + "?" + query + " HTTP/1.1\r\nHost: x\r\n";
    head += "X-Token: " + f.token() + "\r\n\r\n";
    Decision decision = decide(parse_head(head), std::nullopt, *f.shared);
    if (auto* reply = std::get_if<Reply>(&decision)) return *reply;
    auto opened = ChunkSink::open(std::get<Upload>(decision), *f.shared);
    if (auto* reply = std::get_if<Reply>(&opened)) return *reply;
    auto& sink = std::get<ChunkSink>(opened);
    sink.append(body);
    return sink.finish();
  }
  static std::int64_t mtime_ns(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
};

std::atomic<int> flushes{0};

// Whatever asks about a finished file while the disk fails its flushes,
// the file stays byte for byte (and stamp for stamp) as it was answered:
// it is never opened for writing, flushed or emptied again.
TEST_F(FinishedFiles, QuestionsAboutAFinishedFileNeverTouchIt) {
  ASSERT_EQ(send("name=clip.mp4&size=6&id=C", "abc").status, 200);
  ASSERT_EQ(send("name=clip.mp4&size=6&id=C&offset=3", "def").body, done_body("clip.mp4", "abcdef"));
  const auto stamp = mtime_ns(f.dir / "clip.mp4");
  flushes = 0;
  f.shared->flush_file = [](int) {
    ++flushes;
    return std::make_error_code(std::errc::io_error);
  };
  struct Case {
    const char* what;
    std::function<Reply()> ask;
    std::uint16_t status;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"an empty POST at the end", [&] { return send("name=clip.mp4&size=6&id=C&offset=6"); }, 200,
       done_body("clip.mp4", "abcdef")},
      {"a GET at the end", [&] { return send("name=clip.mp4&size=6&id=C&offset=6", "", "GET"); }, 200,
       done_body("clip.mp4", "abcdef")},
      {"an empty chunked body at the end", [&] { return send_chunked("name=clip.mp4&size=6&id=C&offset=6", ""); }, 200,
       done_body("clip.mp4", "abcdef")},
      {"the last chunk again", [&] { return send("name=clip.mp4&size=6&id=C&offset=3", "def"); }, 409,
       R"({"error":"offset","expected":6})"},
      {"a chunked chunk in the middle", [&] { return send_chunked("name=clip.mp4&size=6&id=C&offset=2", "cdef"); },
       409, R"({"error":"offset","expected":6})"},
      {"an empty restart", [&] { return send("name=clip.mp4&size=6&id=C", "", "GET"); }, 400, std::nullopt},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const Reply reply = c.ask();
      EXPECT_EQ(reply.status, c.status) << c.what;
      EXPECT_EQ(reply.body, c.body) << c.what;
    }
  }
  EXPECT_EQ(flushes.load(), 0) << "a finished file was flushed again";
  EXPECT_EQ(read_file(f.dir / "clip.mp4"), "abcdef");
  EXPECT_EQ(mtime_ns(f.dir / "clip.mp4"), stamp);
  // Counted once: no second row, entry or history line for the questions.
  const auto seen = f.shared->transfers.snapshot();
  EXPECT_EQ(seen.completed, 1u);
  EXPECT_TRUE(seen.active.empty());
  EXPECT_EQ(f.shared->transfers.history(0, 10).size(), 1u);
  // Sent whole again, it goes to a new file beside the finished one, which
  // is then found to be the same and removed: the reply names the first.
  EXPECT_EQ(send("name=clip.mp4&size=6&id=C", "abcdef").status, 500) << "the disk still fails its flushes";
  f.shared->flush_file = nullptr;
  EXPECT_EQ(send("name=clip.mp4&size=6&id=C", "abcdef").body, done_body("clip.mp4", "abcdef"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "clip (1).mp4"));
  EXPECT_EQ(read_file(f.dir / "clip.mp4"), "abcdef");
  EXPECT_EQ(mtime_ns(f.dir / "clip.mp4"), stamp);
  // With every copy kept, it is a new file beside the finished one.
  f.shared->policy.keep_duplicates = true;
  EXPECT_EQ(send("name=clip.mp4&size=6&id=C", "abcdef").body, done_body("clip (1).mp4", "abcdef"));
  EXPECT_EQ(mtime_ns(f.dir / "clip.mp4"), stamp);
}

// A finished file the user edited, replaced or removed is theirs: the
// upload is a new one under a fresh name, and what is there stays.
TEST_F(FinishedFiles, AFinishedFileChangedSinceIsLeftAndTheUploadStartsAfresh) {
  ASSERT_EQ(send("name=a.txt&size=4&id=A", "aaaa").body, done_body("a.txt", "aaaa"));
  ASSERT_EQ(send("name=b.txt&size=4&id=B", "bbbb").body, done_body("b.txt", "bbbb"));
  testing_support::append_file(f.dir / "a.txt", " and the user's notes");
  std::filesystem::remove(f.dir / "b.txt");

  EXPECT_EQ(send("name=a.txt&size=4&id=A&offset=4").body, R"({"error":"offset","expected":0})");
  EXPECT_EQ(send("name=b.txt&size=4&id=B&offset=4").body, R"({"error":"offset","expected":0})");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "b.txt")) << "a question made a file";
  EXPECT_EQ(send("name=a.txt&size=4&id=A", "aaaa").body, done_body("a (1).txt", "aaaa"));
  EXPECT_EQ(send("name=b.txt&size=4&id=B", "bbbb").body, done_body("b.txt", "bbbb"));
  EXPECT_EQ(read_file(f.dir / "a.txt"), "aaaa and the user's notes");
}

// A finished file on a stick is read back with its time as the disk keeps
// it (FAT: to 2 s) once the system forgets it: still the same file there,
// while on a disk whose numbers last any change of time or number counts.
TEST(StillFinished, TimesAsDisksKeepThem) {
  FinishedFile then;
  then.size = 100;
  then.mtime_ns = 1'700'000'001'234'567'890;
  then.id = FileId{8, 42};
  struct Case {
    FileStamp now;
    bool stable;
    bool same;
    const char* what;
  };
  const Case cases[] = {
      {{8, 42, 100, 1'700'000'001'234'567'890}, true, true, "unchanged"},
      {{8, 42, 100, 1'700'000'001'234'567'891}, true, false, "touched"},
      {{8, 43, 100, 1'700'000'001'234'567'890}, true, false, "another file"},
      {{8, 42, 101, 1'700'000'001'234'567'890}, true, false, "grown"},
      {{9, 7, 100, 1'700'000'000'000'000'000}, false, true, "FAT's 2 s, another made-up number"},
      {{9, 7, 100, 1'700'000'002'000'000'000}, false, true, "rounded up"},
      {{9, 7, 100, 1'700'000'004'000'000'000}, false, false, "changed later"},
      {{9, 7, 99, 1'700'000'001'234'567'890}, false, false, "cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(still_finished(then, c.now, c.stable), c.same) << c.what;
}

// A request past the start for an upload the receiver does not know gets
// 409 with 0, and leaves no empty file behind to look like a broken video.
TEST_F(FinishedFiles, AQuestionAboutAnUnknownUploadCreatesNothing) {
  EXPECT_EQ(send("name=huge.mp4&size=4000000000&id=H&offset=4000000000").body, R"({"error":"offset","expected":0})");
  EXPECT_EQ(send_chunked("name=huge.mp4&size=4000000000&id=H&offset=7", "").body, R"({"error":"offset","expected":0})");
  EXPECT_EQ(send("name=other.mp4&size=10&offset=4", "abc").body, R"({"error":"offset","expected":0})");
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
  const auto seen = f.shared->transfers.snapshot();
  EXPECT_TRUE(seen.active.empty());
  EXPECT_TRUE(seen.finished.empty());
}

// A chunked body that turns out empty only asks where an unfinished file
// stands; one with bytes is a transfer like any other, counted once.
TEST_F(FinishedFiles, ChunkedQuestionsAndChunkedBytes) {
  ASSERT_EQ(send("name=v.mp4&size=6&id=V", "abc").status, 200);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send_chunked("name=v.mp4&size=6&id=V&offset=3", "").body, R"({"done":false,"ok":true,"written":3})");
  }
  EXPECT_EQ(send_chunked("name=v.mp4&size=6&id=V&offset=3", "def").body, done_body("v.mp4", "abcdef"));
  EXPECT_EQ(send_chunked("name=v.mp4&size=6&id=V&offset=6", "").body, done_body("v.mp4", "abcdef"));
  EXPECT_EQ(f.shared->transfers.snapshot().completed, 1u);
  EXPECT_EQ(f.shared->transfers.history(0, 10).size(), 1u);
}

// Which files prove to be the upload's own, by number or by bytes.
class OwnershipProof : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  UniqueFd folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

  OpenedFile open(const std::string& name) {
    auto opened = open_destination(folder.get(), dir / name, false);
    EXPECT_TRUE(std::holds_alternative<OpenedFile>(opened));
    return std::move(std::get<OpenedFile>(opened));
  }
  // The folder as opened now, on a file system whose inode numbers last or not.
  std::shared_ptr<const FolderHandle> stable = opening(true);
  std::shared_ptr<const FolderHandle> unstable = opening(false);
  static std::shared_ptr<const FolderHandle> opening(bool stable_inodes) {
    auto handle = std::make_shared<FolderHandle>();
    handle->traits.stable_inodes = stable_inodes;
    return handle;
  }
  // A destination that wrote `content` into `name`, as the receiver's
  // digest saw it under `seen_in`: `renumbered` as if the file system had
  // met the file again under another inode number since.
  std::unique_ptr<Destination> wrote(const std::string& name, const std::string& content, bool renumbered,
                                     const std::shared_ptr<const FolderHandle>& seen_in) {
    write_file(dir / name, content);
    auto target = std::make_unique<Destination>();
    FileStamp seen = *stamp_of(folder.get(), dir / name);
    if (renumbered) seen.inode += 1000;
    target->digest.restart({}, FileStamp{seen.device, seen.inode, 0, 0});
    target->digest.extend(content, FileStamp{seen.device, seen.inode, 0, 0}, seen);
    target->claimed = FileId{seen.device, seen.inode};
    target->known_in = seen_in;
    return target;
  }
};

TEST_F(OwnershipProof, WithoutLastingNumbersOnlyTheBytesTell) {
  // Met again under another number: the same bytes are ours, to continue or restart.
  auto target = wrote("ours.mp4", "abcdef", true, unstable);
  EXPECT_EQ(prove_ours(*target, open("ours.mp4"), unstable, 6), Ownership::ours);
  // Another stick with the same label: the user's file of the same name.
  target = wrote("IMG_0001.JPG", "abcdef", true, unstable);
  write_file(dir / "IMG_0001.JPG", "uvwxyz");
  EXPECT_EQ(prove_ours(*target, open("IMG_0001.JPG"), unstable, 0), Ownership::not_ours);
  EXPECT_EQ(prove_ours(*target, open("IMG_0001.JPG"), unstable, 6), Ownership::not_ours);
  write_file(dir / "IMG_0001.JPG", "a longer photo of the user's");
  EXPECT_EQ(prove_ours(*target, open("IMG_0001.JPG"), unstable, 0), Ownership::not_ours);
  // Even with the number, length and time ours had: numbers made up prove nothing.
  target = wrote("same.jpg", "abcdef", false, unstable);
  {
    std::fstream edit(dir / "same.jpg", std::ios::in | std::ios::out | std::ios::binary);
    edit.write("uvwxyz", 6);
  }
  FileStamp now = *stamp_of(folder.get(), dir / "same.jpg");
  target->digest.rebase(now);  // as if the digest had seen exactly this stamp
  EXPECT_EQ(prove_ours(*target, open("same.jpg"), unstable, 6), Ownership::not_ours);
  // A digest given up (a write taken back failed): nothing can be shown.
  target = wrote("lost.mp4", "abcdef", true, unstable);
  target->digest.invalidate();
  target->untrusted = true;
  EXPECT_EQ(prove_ours(*target, open("lost.mp4"), unstable, 0), Ownership::not_ours);
}

TEST_F(OwnershipProof, AFileHeldOpenIsKnownByItsNumberEverywhere) {
  std::atomic<std::size_t> count{0};
  auto target = wrote("held.mp4", "abcdef", true, unstable);
  target->held = HeldFile(UniqueFd(::openat(folder.get(), "held.mp4", O_RDONLY | O_CLOEXEC)), count);
  // Ours, and after a failed flush its given-up bytes are ours to restart.
  target->digest.invalidate();
  target->untrusted = true;
  EXPECT_EQ(prove_ours(*target, open("held.mp4"), unstable, 0), Ownership::ours);
  // Not under another opening of the folder (another stick in its place).
  EXPECT_EQ(prove_ours(*target, open("held.mp4"), opening(false), 0), Ownership::not_ours);
  // The same bytes in another file at the name: not ours, whatever they say.
  auto copy = wrote("copy.mp4", "abcdef", false, unstable);
  std::filesystem::rename(dir / "held.mp4", dir / "moved.mp4");
  std::filesystem::rename(dir / "copy.mp4", dir / "held.mp4");
  EXPECT_EQ(prove_ours(*target, open("held.mp4"), unstable, 0), Ownership::not_ours);
}

TEST_F(OwnershipProof, WhereNumbersLastTheNumberTellsAndForeignBytesDoNotPass) {
  auto target = wrote("a.mp4", "abcdef", true, stable);  // the stamp no longer matches: by number
  const FileStamp real = *stamp_of(folder.get(), dir / "a.mp4");
  target->claimed = FileId{real.device, real.inode};
  EXPECT_EQ(prove_ours(*target, open("a.mp4"), stable, 6), Ownership::ours);
  EXPECT_EQ(prove_ours(*target, open("a.mp4"), opening(true), 6), Ownership::ours) << "by its bytes, when remounted";
  std::filesystem::resize_file(dir / "a.mp4", 4);  // its tail cut off: started again, not continued
  EXPECT_EQ(prove_ours(*target, open("a.mp4"), stable, 4), Ownership::cut_short);
  EXPECT_EQ(prove_ours(*target, open("a.mp4"), stable, 0), Ownership::ours);
  write_file(dir / "a.mp4", "abcdef");
  testing_support::append_file(dir / "a.mp4", "ZZ");  // bytes we did not write
  EXPECT_EQ(prove_ours(*target, open("a.mp4"), stable, 0), Ownership::not_ours);
  target->claimed = FileId{target->claimed.device, target->claimed.inode + 1};
  EXPECT_EQ(prove_ours(*target, open("a.mp4"), stable, 0), Ownership::not_ours) << "another file";
  // A file made just now is always the upload's.
  OpenedFile fresh = open("a.mp4");
  fresh.created = true;
  EXPECT_EQ(prove_ours(*target, fresh, stable, 0), Ownership::ours);
}

// A file met again holding only part of what was sent (a stick's driver
// lost its tail): it goes on from the last chunk's end it still holds.
TEST_F(OwnershipProof, AFileThatLostItsTailGoesOnFromTheLastChunkItHolds) {
  auto target = wrote("clip.mp4", "", true, unstable);
  const FileStamp empty = *stamp_of(folder.get(), dir / "clip.mp4");
  for (const std::string chunk : {"abc", "def", "ghi"}) {
    testing_support::append_file(dir / "clip.mp4", chunk);
    const FileStamp now = *stamp_of(folder.get(), dir / "clip.mp4");
    target->digest.extend(chunk, target->digest.length() == 0 ? FileStamp{empty.device, empty.inode + 1000, 0, 0} : now, now);
    target->digest.mark();
  }
  std::filesystem::resize_file(dir / "clip.mp4", 7);  // "abcdefg": the last chunk lost but for a byte
  EXPECT_EQ(prove_ours(*target, open("clip.mp4"), unstable, 9), Ownership::ours_up_to);
  EXPECT_EQ(target->digest.length(), 6u);
  EXPECT_EQ(target->digest.prefix()->sha256, sha256_hex("abcdef"));
  // The same length but other bytes at the start: not ours at all.
  auto other = wrote("other.mp4", "", true, unstable);
  other->digest.extend("abc", FileStamp{1, 2, 0, 0}, FileStamp{1, 2, 3, 1});
  other->digest.mark();
  other->digest.extend("def", FileStamp{1, 2, 3, 1}, FileStamp{1, 2, 6, 2});
  write_file(dir / "other.mp4", "xbcde");
  EXPECT_EQ(prove_ours(*other, open("other.mp4"), unstable, 6), Ownership::not_ours);
}

// Descriptors this process holds inside `dir`.
int descriptors_in(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.native().rfind(dir.native(), 0) == 0) ++n;
  }
  return n;
}

// After the user chooses another folder, the one left keeps no descriptor
// once no chunk writes there, so a stick can be ejected; choosing back and
// forth adds none.
TEST_F(FinishedFiles, AFolderLeftBehindKeepsNothingOpen) {
  testing_support::TempDir stick;
  Server server({}, f.shared);
  ASSERT_FALSE(change_folder(server, stick.path()));
  ASSERT_EQ(send("name=photo.jpg&size=5&id=P", "photo").status, 200);
  ASSERT_EQ(send("name=video.mp4&size=6&id=V", "abc").status, 200);  // unfinished, held open
  EXPECT_GE(descriptors_in(stick.path()), 2);

  ASSERT_FALSE(change_folder(server, f.dir.path()));
  EXPECT_EQ(descriptors_in(stick.path()), 0) << "the stick could not be ejected";
  // The video still finishes where it began, and lets go again at once.
  EXPECT_EQ(send("name=video.mp4&size=6&id=V&offset=3", "def").body, done_body("video.mp4", "abcdef"));
  EXPECT_EQ(read_file(stick / "video.mp4"), "abcdef");
  EXPECT_EQ(descriptors_in(stick.path()), 0);

  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(change_folder(server, i % 2 == 0 ? stick.path() : f.dir.path()));
  }
  EXPECT_EQ(descriptors_in(stick.path()) + descriptors_in(f.dir.path()), 1) << "only the current folder is open";
}

// The same on a real stick (disks_e2e mounts an exFAT image and names it):
// with a photo and half a video on it, the user switches back to the home
// folder and ejects the stick while the receiver runs.
TEST_F(FinishedFiles, AStickLeftBehindCanBeEjected) {
  const char* stick = std::getenv("LUMAPORT_TEST_STICK");
  if (stick == nullptr) GTEST_SKIP() << "disks_e2e runs it with an exFAT stick mounted";
  Server server({}, f.shared);
  ASSERT_FALSE(change_folder(server, stick));
  ASSERT_EQ(send("name=photo.jpg&size=5&id=P", "photo").status, 200);
  ASSERT_EQ(send("name=video.mp4&size=6&id=V", "abc").status, 200);
  ASSERT_FALSE(change_folder(server, f.dir.path()));
  EXPECT_EQ(std::system(("umount '" + std::string(stick) + "'").c_str()), 0);
}

}  // namespace
