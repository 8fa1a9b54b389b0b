#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "upload/chunk_sink.hpp"
#include "network/http_head.hpp"
#include "upload/router.hpp"
#include "session/rotation.hpp"
#include "upload/chunk_digest.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace server;
using testing_support::read_file;
using testing_support::run;
using testing_support::write_file;

constexpr const char* failure_body = nullptr;

class RouterTest : public ::testing::Test {
 protected:
  testing_support::SessionFixture f;

  // A request as a peer would send it: a head through the real parser.
  Request request(const std::string& target, const std::string& token = "", const std::string& method = "POST") {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (!token.empty()) head += "X-Token: " + token + "\r\n";
    return parse_head(head + "\r\n");
  }

  std::string upload(const std::string& query) { return upload_path(f.shared->sid) + "?" + query; }
  std::string token() const { return f.token(); }
  const std::filesystem::path& f_dir() const { return f.dir.path(); }

  Reply send(const std::string& target, const std::string& token, std::string body = "",
             const std::string& method = "POST") {
    return run(route(request(target, token, method), std::move(body), f.shared));
  }

  static void expect(const Reply& reply, std::uint16_t status, const std::string& body) {
    expect(reply, status, body.c_str());
  }
  static void expect(const Reply& reply, std::uint16_t status, const char* body) {
    EXPECT_EQ(reply.status, status);
    if (body == nullptr) {
      EXPECT_FALSE(reply.body.has_value()) << *reply.body;
    } else {
      ASSERT_TRUE(reply.body.has_value());
      EXPECT_EQ(*reply.body, body);
    }
  }
};

TEST_F(RouterTest, PingAnswersAnyMethodWithOrWithoutToken) {
  for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
    expect(send("/v1/ping", "", "", method), 200, R"({"ok":true})");
    expect(send("/v1/ping?x=1", "whatever", "", method), 200, R"({"ok":true})");
  }
}

TEST_F(RouterTest, OtherPathsAre404) {
  const std::string sid = f.shared->sid;
  for (const std::string& path : std::vector<std::string>{"/", "/v1/ping/", "/v1/session/ffffffffffffffff/file",
                                 "/v1/session/" + sid + "/file/", "/v1/session/0123456789ABCDEF/file",
                                 "/v1/session/" + sid + "%2Ffile"}) {
    expect(send(path + "?name=a&size=1", f.token(), "x"), 404, failure_body);
  }
}

TEST_F(RouterTest, BadNameOrSizeIs400WhateverTheToken) {
  for (const std::string& token : std::vector<std::string>{f.token(), "wrong", ""}) {
    for (const char* query : {"size=10", "name=a", "name=a&size=0", "name=a&size=4294967297", "name=a&size=-1",
                              "name=a&size=ten", "name=..&size=1", "name=dir/&size=1", "name=%20&size=1"}) {
      expect(send(upload(query), token, "x"), 400, failure_body);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path())) << "a refused request touches no file";
}

TEST_F(RouterTest, TenBytesInChunksOfFourFourTwo) {
  const std::string data = "0123456789";
  const std::string t = f.token();
  expect(send(upload("name=ten.bin&size=10&offset=0"), t, data.substr(0, 4)), 200,
         R"({"done":false,"ok":true,"written":4})");
  expect(send(upload("name=ten.bin&size=10&offset=4"), t, data.substr(4, 4)), 200,
         R"({"done":false,"ok":true,"written":8})");
  const Reply last = send(upload("name=ten.bin&size=10&offset=8"), t, data.substr(8));
  // SHA-256 of the ASCII text 0123456789.
  expect(last, 200,
         R"({"done":true,"name":"ten.bin","ok":true,)"
         R"("sha256":"84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882","written":10})");
  EXPECT_EQ(read_file(f.dir / "ten.bin"), data);

  // Re-sending the middle chunk now gives the file's length to resume from.
  expect(send(upload("name=ten.bin&size=10&offset=4"), t, data.substr(4, 4)), 409,
         R"({"error":"offset","expected":10})");
  EXPECT_EQ(read_file(f.dir / "ten.bin"), data);
}

TEST_F(RouterTest, SizeOfExactlyFourGibIsAccepted) {
  expect(send(upload("name=big&size=4294967296"), f.token(), "abc"), 200,
         R"({"done":false,"ok":true,"written":3})");
}

TEST_F(RouterTest, BadOffsetsAndChunksPastSizeAre400BeforeAnyByteIsWritten) {
  const std::string t = f.token();
  expect(send(upload("name=r&size=6"), t, "abc"), 200, R"({"done":false,"ok":true,"written":3})");
  struct Case {
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {"name=r&size=6&offset=x3", "XY"},       // a garbled offset must not restart the file
      {"name=r&size=6&offset=", "XY"},         // present but empty
      {"name=r&size=6&offset=-3", "XY"},
      {"name=r&size=6&offset=3%20", "XY"},
      {"name=r&size=6&offset=18446744073709551616", "XY"},
      {"name=r&size=6&offset=3", "defg"},      // 3 + 4 passes 6
      {"name=r&size=6&offset=7", ""},          // starts past the end
      {"name=r&size=6&offset=18446744073709551615", "X"},  // offset + length wraps around 64 bits
      {"name=over&size=3", "abcdef"},
  };
  for (const auto& c : cases) expect(send(upload(c.query), t, c.body), 400, failure_body);
  EXPECT_EQ(read_file(f.dir / "r"), "abc");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "over"));
  // An absent offset is still 0, and a chunk ending exactly at "size" completes.
  expect(send(upload("name=r&size=6&offset=3"), t, "def"), 200,
         R"({"done":true,"name":"r","ok":true,"sha256":")" + testing_support::sha256_hex("abcdef") +
             R"(","written":6})");
}

TEST_F(RouterTest, TokensAroundRotations) {
  const std::string t0 = f.token();
  rotate(*f.shared, 60);
  const std::string t1 = f.token();
  // Right after a rotation the new and the previous token both work.
  expect(send(upload("name=a&size=9"), t1, "x"), 200, R"({"done":false,"ok":true,"written":1})");
  expect(send(upload("name=b&size=9"), t0, "x"), 200, R"({"done":false,"ok":true,"written":1})");
  rotate(*f.shared, 60);
  // Two rotations on: refused, 401 while rotations are on time...
  expect(send(upload("name=c&size=9"), t0, "x"), 401, failure_body);
  expect(send(upload("name=c&size=9"), "", "x"), 401, failure_body);
  expect(send(upload("name=c&size=9"), f.token().substr(0, 31), "x"), 401, failure_body);
  // ...403 once the credentials are more than 15 s past their expiry.
  f.shared->auth.with([](Auth& a) { a.expires_at = now_unix() - 16; });
  expect(send(upload("name=c&size=9"), t0, "x"), 403, failure_body);
  expect(send(upload("name=c&size=9"), t1, "x"), 403, failure_body);  // previous token past the grace
  EXPECT_FALSE(std::filesystem::exists(f.dir / "c"));
}

TEST_F(RouterTest, UploadKeepsItsTokenAfterRotations) {
  const std::string a = f.token();
  send(upload("name=long.bin&size=6&id=u1"), a, "ab");
  for (int i = 0; i < 3; ++i) rotate(*f.shared, 60);
  expect(send(upload("name=long.bin&size=6&offset=2&id=u1"), a, "cd"), 200,
         R"({"done":false,"ok":true,"written":4})");
  // The record belongs to the key, not the token: another key is refused.
  expect(send(upload("name=other.bin&size=6&id=u2"), a, "ab"), 401, failure_body);
  // And a stale clock does not cancel the record.
  f.shared->auth.with([](Auth& x) { x.expires_at = now_unix() - 100; });
  const Reply last = send(upload("name=long.bin&size=6&offset=4&id=u1"), a, "ef");
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(read_file(f.dir / "long.bin"), "abcdef");
}

TEST_F(RouterTest, ACompletedFileIsNeverEmptiedByALaterUpload) {
  const std::string t = f.token();
  const auto done = [](const std::string& name, const std::string& content) {
    return R"({"done":true,"name":")" + name + R"(","ok":true,"sha256":")" + testing_support::sha256_hex(content) +
           R"(","written":)" + std::to_string(content.size()) + "}";
  };
  // Two cameras' IMG_0001.JPG, no "id": the second gets a name of its own.
  expect(send(upload("name=IMG_0001.JPG&size=3"), t, "one"), 200, done("IMG_0001.JPG", "one"));
  expect(send(upload("name=IMG_0001.JPG&size=2"), t, "zz"), 200, done("IMG_0001 (1).JPG", "zz"));
  EXPECT_EQ(read_file(f.dir / "IMG_0001.JPG"), "one");
  EXPECT_EQ(read_file(f.dir / "IMG_0001 (1).JPG"), "zz");
  // The key now follows the new file: a chunked upload continues there.
  expect(send(upload("name=IMG_0001.JPG&size=4"), t, "ab"), 200, R"({"done":false,"ok":true,"written":2})");
  EXPECT_EQ(read_file(f.dir / "IMG_0001 (2).JPG"), "ab");
  // An unfinished upload restarts in place, as before.
  expect(send(upload("name=IMG_0001.JPG&size=4"), t, "cd"), 200, R"({"done":false,"ok":true,"written":2})");
  EXPECT_EQ(read_file(f.dir / "IMG_0001 (2).JPG"), "cd");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "IMG_0001 (3).JPG"));

  // An empty chunk (a GET, or a POST without a body) cannot empty a completed file.
  expect(send(upload("name=kept.txt&size=4&id=k"), t, "keep"), 200, done("kept.txt", "keep"));
  expect(send(upload("name=kept.txt&size=4&id=k"), t, "", "GET"), 400, failure_body);
  expect(send(upload("name=kept.txt&size=4&id=k"), t, ""), 400, failure_body);
  EXPECT_EQ(read_file(f.dir / "kept.txt"), "keep");
  // Re-sending the last chunk after a lost final reply finds the file whole.
  expect(send(upload("name=kept.txt&size=4&offset=2&id=k"), t, "ep"), 409, R"({"error":"offset","expected":4})");
}

TEST_F(RouterTest, CollisionNameInFinalReplyAndExistingFileUntouched) {
  write_file(f.dir / "photo.jpg", "original");
  const Reply r = send(upload("name=photo.jpg&size=3&id=p1"), f.token(), "new");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(*r.body)["name"], "photo (1).jpg");
  EXPECT_EQ(read_file(f.dir / "photo.jpg"), "original");
  EXPECT_EQ(read_file(f.dir / "photo (1).jpg"), "new");
}

TEST_F(RouterTest, NonUtf8AndHostileNamesStayInsideTheFolder) {
  const Reply r = send(upload("name=..%2F..%2Fescape%FF.txt&size=1"), f.token(), "x");
  ASSERT_EQ(r.status, 200);
  const std::string name = nlohmann::json::parse(*r.body)["name"];
  EXPECT_EQ(name, "escape\xEF\xBF\xBD.txt");
  EXPECT_TRUE(std::filesystem::exists(f.dir / name));
}

TEST_F(RouterTest, GetOnUploadPathIsAnEmptyChunk) {
  const std::string t = f.token();
  send(upload("name=g&size=5"), t, "abc");
  expect(send(upload("name=g&size=5"), t, "", "GET"), 200, R"({"done":false,"ok":true,"written":0})");
  EXPECT_EQ(read_file(f.dir / "g"), "");
}

TEST_F(RouterTest, AVanishedFolderIs503UntilAFolderIsBackAtItsPath) {
  const std::string t = f.token();
  expect(send(upload("name=kept.bin&size=4&id=K"), t, "ab"), 200, R"({"done":false,"ok":true,"written":2})");
  const auto moved = f.dir.path().string() + ".gone";
  std::filesystem::rename(f.dir.path(), moved);
  std::filesystem::remove_all(moved);  // the folder vanished under the receiver
  for (int i = 0; i < 2; ++i) {
    expect(send(upload("name=lost&size=4&id=L"), t, "ab"), 503, failure_body);
  }
  EXPECT_FALSE(f.shared->folders.current().folder->available());
  EXPECT_FALSE(std::filesystem::exists(f.dir.path())) << "the receiver made a folder";
  // Shown once, with its reason, however often the phone retried.
  const auto failed = f.shared->transfers.snapshot().finished;
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "lost");
  EXPECT_EQ(failed[0].reason, FailureReason::folder_unavailable);

  // A folder at the same path again (a stick plugged back in): uploads go on there.
  std::filesystem::create_directories(f.dir.path());
  expect(send(upload("name=lost&size=4&id=L"), t, "abcd"), 200,
         R"({"done":true,"name":"lost","ok":true,"sha256":")" + testing_support::sha256_hex("abcd") +
             R"(","written":4})");
  EXPECT_TRUE(f.shared->folders.current().folder->available());
  EXPECT_EQ(read_file(f.dir / "lost"), "abcd");
  EXPECT_TRUE(f.shared->transfers.snapshot().finished[0].state == TransferState::complete);
  // The file begun in the old folder starts again in the new one.
  expect(send(upload("name=kept.bin&size=4&id=K&offset=2"), t, "cd"), 409, R"({"error":"offset","expected":0})");
}

TEST_F(RouterTest, TheFolderStaysTheFolderWhenItsNameIsSwappedForALink) {
  const std::string t = f.token();
  expect(send(upload("name=a.bin&size=4&id=A"), t, "ab"), 200, R"({"done":false,"ok":true,"written":2})");
  // Mid-session, the folder's name is made to point somewhere else.
  testing_support::TempDir elsewhere;
  const auto moved = f.dir.path().string() + ".moved";
  std::filesystem::rename(f.dir.path(), moved);
  std::filesystem::create_directory_symlink(elsewhere.path(), f.dir.path());
  expect(send(upload("name=a.bin&size=4&id=A&offset=2"), t, "cd"), 200,
         R"({"done":true,"name":"a.bin","ok":true,"sha256":")" + testing_support::sha256_hex("abcd") +
             R"(","written":4})");
  expect(send(upload("name=b.bin&size=1"), t, "x"), 200,
         R"({"done":true,"name":"b.bin","ok":true,"sha256":")" + testing_support::sha256_hex("x") + R"(","written":1})");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "a write followed the link";
  EXPECT_EQ(read_file(std::filesystem::path(moved) / "a.bin"), "abcd");
  EXPECT_EQ(read_file(std::filesystem::path(moved) / "b.bin"), "x");
  std::filesystem::remove(f.dir.path());
  std::filesystem::rename(moved, f.dir.path());
}

// The user chooses another folder while files arrive: the file under way
// finishes where it began, new files go to the new folder, and a name taken
// in the old folder is free in the new one.
TEST_F(RouterTest, AnotherFolderTakesNewFilesWhileTheOneUnderWayFinishesWhereItBegan) {
  const std::string t = token();
  testing_support::TempDir chosen;
  expect(send(upload("name=video.mp4&size=6&id=V"), t, "abc"), 200, R"({"done":false,"ok":true,"written":3})");
  ASSERT_TRUE(f.shared->folders.open(chosen.path()));

  expect(send(upload("name=video.mp4&size=4&id=W"), t, "wxyz"), 200,
         R"({"done":true,"name":"video.mp4","ok":true,"sha256":")" + testing_support::sha256_hex("wxyz") +
             R"(","written":4})");
  expect(send(upload("name=video.mp4&size=6&id=V&offset=3"), t, "def"), 200,
         R"({"done":true,"name":"video.mp4","ok":true,"sha256":")" + testing_support::sha256_hex("abcdef") +
             R"(","written":6})");
  EXPECT_EQ(read_file(f.dir / "video.mp4"), "abcdef");
  EXPECT_EQ(read_file(chosen.path() / "video.mp4"), "wxyz");
  // A restart of the file under way keeps its file too.
  expect(send(upload("name=later.bin&size=2&id=X"), t, "1"), 200, R"({"done":false,"ok":true,"written":1})");
  EXPECT_TRUE(std::filesystem::exists(chosen.path() / "later.bin"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "later.bin"));
  // The finished file sent whole again lands in the folder chosen now.
  expect(send(upload("name=video.mp4&size=6&id=V"), t, "abcdef"), 200,
         R"({"done":true,"name":"video (1).mp4","ok":true,"sha256":")" + testing_support::sha256_hex("abcdef") +
             R"(","written":6})");
  EXPECT_EQ(read_file(chosen.path() / "video (1).mp4"), "abcdef");
  EXPECT_EQ(read_file(f.dir / "video.mp4"), "abcdef") << "the finished file was touched";
}

// A stick pulled out after the user chose another folder may never come
// back: the file begun on it starts over in the folder chosen now instead
// of waiting for it.
TEST_F(RouterTest, AFileWhoseOldFolderIsGoneStartsOverInTheCurrentOne) {
  const std::string t = token();
  testing_support::TempDir chosen;
  expect(send(upload("name=clip.mov&size=4&id=C"), t, "ab"), 200, R"({"done":false,"ok":true,"written":2})");
  ASSERT_TRUE(f.shared->folders.open(chosen.path()));
  std::filesystem::remove_all(f.dir.path());

  expect(send(upload("name=clip.mov&size=4&id=C&offset=2"), t, "cd"), 409, R"({"error":"offset","expected":0})");
  expect(send(upload("name=clip.mov&size=4&id=C"), t, "abcd"), 200,
         R"({"done":true,"name":"clip.mov","ok":true,"sha256":")" + testing_support::sha256_hex("abcd") +
             R"(","written":4})");
  EXPECT_EQ(read_file(chosen.path() / "clip.mov"), "abcd");
  EXPECT_FALSE(std::filesystem::exists(f.dir.path())) << "the receiver made the old folder again";
}


TEST_F(RouterTest, AFileSwappedUnderAnUploadIsNotWrittenThrough) {
  const std::string t = f.token();
  expect(send(upload("name=h.bin&size=6&id=H"), t, "ab"), 200, R"({"done":false,"ok":true,"written":2})");
  // A hard link to another file is put where the upload's file was. (The
  // original is kept alive elsewhere, so its inode number is not reused.)
  testing_support::write_file(f.dir / "victim", "ab");
  std::filesystem::create_hard_link(f.dir / "h.bin", f.dir / "original");
  std::filesystem::remove(f.dir / "h.bin");
  std::filesystem::create_hard_link(f.dir / "victim", f.dir / "h.bin");
  // Not the upload's file: left as it is, and the upload starts again.
  expect(send(upload("name=h.bin&size=6&id=H&offset=2"), t, "cd"), 409, R"({"error":"offset","expected":0})");
  EXPECT_EQ(read_file(f.dir / "victim"), "ab") << "the planted file was written through";
  // Its restart goes to a name of its own; what is at "h.bin" stays.
  expect(send(upload("name=h.bin&size=6&id=H"), t, "abcdef"), 200,
         R"({"done":true,"name":"h (1).bin","ok":true,"sha256":")" + testing_support::sha256_hex("abcdef") +
             R"(","written":6})");
  EXPECT_EQ(read_file(f.dir / "victim"), "ab");
  EXPECT_EQ(read_file(f.dir / "original"), "ab");
  // A file that simply vanished starts over in its own name, and a
  // question about it creates nothing.
  expect(send(upload("name=v.bin&size=4&id=V"), t, "ab"), 200, R"({"done":false,"ok":true,"written":2})");
  std::filesystem::remove(f.dir / "v.bin");
  expect(send(upload("name=v.bin&size=4&id=V&offset=2"), t, "cd"), 409, R"({"error":"offset","expected":0})");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "v.bin"));
  expect(send(upload("name=v.bin&size=4&id=V"), t, "abcd"), 200,
         R"({"done":true,"name":"v.bin","ok":true,"sha256":")" + testing_support::sha256_hex("abcd") +
             R"(","written":4})");
}

// The same as a restart: a file put in the upload's place is never
// emptied by the upload's next start from 0.
TEST_F(RouterTest, ARestartNeverEmptiesAFileThatIsNotTheUploads) {
  const std::string t = f.token();
  expect(send(upload("name=IMG_0001.JPG&size=6&id=I"), t, "abc"), 200, R"({"done":false,"ok":true,"written":3})");
  std::filesystem::remove(f.dir / "IMG_0001.JPG");
  write_file(f.dir / "IMG_0001.JPG", "the user's own photo");
  const Reply again = send(upload("name=IMG_0001.JPG&size=6&id=I"), t, "abcdef");
  ASSERT_EQ(again.status, 200) << *again.body;
  EXPECT_EQ(nlohmann::json::parse(*again.body)["name"], "IMG_0001 (1).JPG");
  EXPECT_EQ(read_file(f.dir / "IMG_0001.JPG"), "the user's own photo");
  EXPECT_EQ(read_file(f.dir / "IMG_0001 (1).JPG"), "abcdef");
}

TEST_F(RouterTest, DecideRefusesBeforeAnyBody) {
  const auto refused = decide(request(upload("name=a&size=1"), "bad"), std::nullopt, *f.shared);
  ASSERT_TRUE(std::holds_alternative<Reply>(refused));
  EXPECT_EQ(std::get<Reply>(refused).status, 401);
  const auto accepted = decide(request(upload("name=a%20b&size=7&offset=%2B3&id=K"), f.token()), 4, *f.shared);
  ASSERT_TRUE(std::holds_alternative<Upload>(accepted));
  const Upload& u = std::get<Upload>(accepted);
  EXPECT_EQ(u.safe_name, "a b");
  EXPECT_EQ(u.key, "iK");
  EXPECT_EQ(u.size, 7u);
  EXPECT_EQ(u.offset, 3u);
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path())) << "deciding touches no file";
}

TEST_F(RouterTest, ConcurrentChunksOfOneFileNeverInterleave) {
  // Many peers race to write the same first chunk. Whatever order they take,
  // chunks never interleave: a chunk overtaken by a later restart of the file
  // is refused with 409, and the file is always one intact chunk.
  const std::string t = f.token();
  const std::string chunk(1 << 20, 'q');
  std::vector<std::thread> threads;
  std::vector<std::uint16_t> statuses(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = run(route(request(upload("name=race&size=4194304&id=R"), t), chunk, f.shared)).status;
    });
  }
  for (auto& th : threads) th.join();
  for (auto s : statuses) EXPECT_TRUE(s == 200 || s == 409) << s;
  EXPECT_NE(std::count(statuses.begin(), statuses.end(), 200), 0);
  EXPECT_EQ(read_file(f.dir / "race"), chunk);
}

}  // namespace

namespace {

using namespace server;

TEST_F(RouterTest, BytesChangedUnderAnUploadAreNeverAnsweredDone) {
  const std::string t = token();
  send(upload("name=edit.bin&size=9&id=E"), t, "aaa");
  send(upload("name=edit.bin&size=9&offset=3&id=E"), t, "bbb");
  // Someone edits the stored bytes between two chunks (same length).
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::fstream f(f_dir() / "edit.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.write("X", 1);
  }
  // Read back at the end, the file is not what the phone sent: not done,
  // and the file is given up so that the upload starts again.
  expect(send(upload("name=edit.bin&size=9&offset=6&id=E"), t, "ccc"), 500, failure_body);
  expect(send(upload("name=edit.bin&size=9&offset=6&id=E"), t, "ccc"), 409, R"({"error":"offset","expected":0})");
  const Reply again = send(upload("name=edit.bin&size=9&id=E"), t, "aaabbbccc");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(read_file(f_dir() / "edit.bin"), "aaabbbccc");
  EXPECT_EQ(nlohmann::json::parse(*again.body)["sha256"], testing_support::sha256_hex("aaabbbccc"));
  EXPECT_EQ(nlohmann::json::parse(*again.body)["name"], "edit.bin");
}

TEST_F(RouterTest, AFailedFlushIsNeverDoneAndTheUploadStartsAgainInTheSameFile) {
  const std::string t = token();
  send(upload("name=clip.mp4&size=6&id=C"), t, "abc");
  static std::atomic<int> fail_next{0};
  fail_next = 1;
  f.shared->flush_file = [](int fd) -> std::error_code {
    if (fail_next.exchange(0) == 1) return std::make_error_code(std::errc::io_error);
    return ::fdatasync(fd) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
  };
  expect(send(upload("name=clip.mp4&size=6&offset=3&id=C"), t, "def"), 500, failure_body);
  EXPECT_EQ(read_file(f_dir() / "clip.mp4"), "") << "bytes whose flush failed are given up";
  const auto failed = f.shared->transfers.snapshot().finished;
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].reason, FailureReason::disk_error);
  // The phone retries the last chunk: not "done", but where to start again.
  expect(send(upload("name=clip.mp4&size=6&offset=3&id=C"), t, "def"), 409, R"({"error":"offset","expected":0})");
  expect(send(upload("name=clip.mp4&size=6&offset=0&id=C"), t, "abc"), 200, R"({"done":false,"ok":true,"written":3})");
  expect(send(upload("name=clip.mp4&size=6&offset=3&id=C"), t, "def"), 200,
         R"({"done":true,"name":"clip.mp4","ok":true,"sha256":")" + testing_support::sha256_hex("abcdef") +
             R"(","written":6})");
  EXPECT_EQ(read_file(f_dir() / "clip.mp4"), "abcdef");
}

TEST_F(RouterTest, TwoPhonesSendingOneNameWithoutAnIdNeverShareAFile) {
  const std::string t = token();
  const auto from = [&](const std::string& peer, const std::string& query, const std::string& body) {
    return run(route(request(upload(query), t), body, f.shared, peer));
  };
  // Chunks interleaved: A's first, B's first, A's second, B's second.
  expect(from("192.168.1.20", "name=IMG_0001.JPG&size=6", "AAA"), 200, R"({"done":false,"ok":true,"written":3})");
  expect(from("192.168.1.30", "name=IMG_0001.JPG&size=6", "BBB"), 200, R"({"done":false,"ok":true,"written":3})");
  const Reply a = from("192.168.1.20", "name=IMG_0001.JPG&size=6&offset=3", "aaa");
  const Reply b = from("192.168.1.30", "name=IMG_0001.JPG&size=6&offset=3", "bbb");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  const auto ja = nlohmann::json::parse(*a.body);
  const auto jb = nlohmann::json::parse(*b.body);
  EXPECT_EQ(ja["sha256"], testing_support::sha256_hex("AAAaaa"));
  EXPECT_EQ(jb["sha256"], testing_support::sha256_hex("BBBbbb"));
  EXPECT_NE(ja["name"], jb["name"]);
  EXPECT_EQ(read_file(f_dir() / ja["name"].get<std::string>()), "AAAaaa");
  EXPECT_EQ(read_file(f_dir() / jb["name"].get<std::string>()), "BBBbbb");
  // Uploads with an id are the sender's own, wherever they come from.
  expect(from("192.168.1.20", "name=v.mp4&size=4&id=V", "12"), 200, R"({"done":false,"ok":true,"written":2})");
  expect(from("192.168.1.21", "name=v.mp4&size=4&id=V&offset=2", "34"), 200,
         R"({"done":true,"name":"v.mp4","ok":true,"sha256":")" + testing_support::sha256_hex("1234") +
             R"(","written":4})");
}

TEST_F(RouterTest, ARestartRacingTheChunkThatCompletesNeverEmptiesTheFinishedFile) {
  const std::string t = token();
  // Many rounds of: the last chunk of a file, and at the same moment the
  // whole file sent again from 0 under the same key. Whatever the order,
  // every file answered "done" must still hold what its reply says.
  for (int round = 0; round < 40; ++round) {
    const std::string id = "R" + std::to_string(round);
    send(upload("name=race.bin&size=8&id=" + id), t, "1111");
    Reply last, again;
    std::thread a([&] { last = send(upload("name=race.bin&size=8&offset=4&id=" + id), t, "2222"); });
    std::thread b([&] { again = send(upload("name=race.bin&size=8&id=" + id), t, "33334444"); });
    a.join();
    b.join();
    for (const Reply* r : {&last, &again}) {
      if (r->status != 200) continue;
      const auto body = nlohmann::json::parse(*r->body);
      if (!body["done"].get<bool>()) continue;
      EXPECT_EQ(testing_support::sha256_hex(read_file(f_dir() / body["name"].get<std::string>())), body["sha256"])
          << "round " << round << ": a file answered done was changed afterwards";
    }
  }
}

TEST_F(RouterTest, AChunkedBodyAtTheEndOfACompletedFileLeavesItWhole) {
  const std::string t = token();
  send(upload("name=whole.bin&size=4&id=W"), t, "abcd");
  // A body of unannounced length, at the end: refused, and the file stays.
  auto decided = decide(request(upload("name=whole.bin&size=4&offset=4&id=W"), t), std::nullopt, *f.shared);
  ASSERT_TRUE(std::holds_alternative<Upload>(decided));
  auto opened = ChunkSink::open(std::get<Upload>(decided), *f.shared);
  if (auto* sink = std::get_if<ChunkSink>(&opened)) {
    EXPECT_FALSE(sink->append("x"));
    EXPECT_EQ(sink->finish().status, 400);
  }
  EXPECT_EQ(read_file(f_dir() / "whole.bin"), "abcd");
}

TEST_F(RouterTest, AFileThatGrewUnderAnUploadStartsAgainUnderAnotherName) {
  const std::string t = token();
  send(upload("name=grow.bin&size=9&id=G"), t, "aaa");
  testing_support::append_file(f_dir() / "grow.bin", "ZZZ");  // not the phone's bytes
  expect(send(upload("name=grow.bin&size=9&offset=6&id=G"), t, "ccc"), 409, R"({"error":"offset","expected":0})");
  EXPECT_EQ(read_file(f_dir() / "grow.bin"), "aaaZZZ") << "bytes the receiver did not write are never cut";
  const Reply again = send(upload("name=grow.bin&size=9&id=G"), t, "aaabbbccc");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(nlohmann::json::parse(*again.body)["name"], "grow (1).bin");
  EXPECT_EQ(read_file(f_dir() / "grow.bin"), "aaaZZZ");
}

// The file lost its tail after three chunks (a stick's driver kept only
// part of what it was given): the upload goes on from the last whole chunk.
TEST_F(RouterTest, AFileThatLostItsTailGoesOnFromTheLastWholeChunk) {
  const std::string t = token();
  send(upload("name=tail.bin&size=12&id=T"), t, "aaa");
  send(upload("name=tail.bin&size=12&id=T&offset=3"), t, "bbb");
  send(upload("name=tail.bin&size=12&id=T&offset=6"), t, "ccc");
  std::filesystem::resize_file(f_dir() / "tail.bin", 7);
  expect(send(upload("name=tail.bin&size=12&id=T&offset=9"), t, "ddd"), 409, R"({"error":"offset","expected":6})");
  EXPECT_EQ(read_file(f_dir() / "tail.bin"), "aaabbb");
  expect(send(upload("name=tail.bin&size=12&id=T&offset=6"), t, "cccddd"), 200,
         R"({"done":true,"name":"tail.bin","ok":true,"sha256":")" + testing_support::sha256_hex("aaabbbcccddd") +
             R"(","written":12})");
}

TEST_F(RouterTest, RestartedUploadDigestsOnlyTheNewContent) {
  const std::string t = token();
  send(upload("name=again.bin&size=6&id=A"), t, "old");
  const Reply fresh = send(upload("name=again.bin&size=3&id=A"), t, "new");
  EXPECT_EQ(nlohmann::json::parse(*fresh.body)["sha256"], testing_support::sha256_hex("new"));
  EXPECT_EQ(nlohmann::json::parse(*fresh.body)["name"], "again.bin") << "an unfinished file restarts in place";
}

TEST(ChunkDigest, VouchesOnlyForTheStampItHashed) {
  ChunkDigest digest;
  const FileStamp empty{1, 2, 0, 0};
  const FileStamp a{1, 2, 3, 100};
  const FileStamp ab{1, 2, 6, 200};
  digest.restart("abc", a);
  EXPECT_EQ(digest.result_for(a), testing_support::sha256_hex("abc"));
  digest.extend("def", a, ab);
  EXPECT_EQ(digest.result_for(ab), testing_support::sha256_hex("abcdef"));
  EXPECT_EQ(digest.result_for(FileStamp{1, 2, 6, 201}), std::nullopt) << "modified since";
  EXPECT_EQ(digest.result_for(FileStamp{1, 3, 6, 200}), std::nullopt) << "another file";
  digest.extend("ghi", FileStamp{1, 2, 6, 999}, FileStamp{1, 2, 9, 1000});
  EXPECT_EQ(digest.result_for(FileStamp{1, 2, 9, 1000}), std::nullopt) << "a gap in what was hashed";
  digest.restart("", empty);
  EXPECT_EQ(digest.result_for(empty), testing_support::sha256_hex(""));
}

}  // namespace
