// Unfinished uploads across sessions: the records read defensively, and a
// receiver started anew continuing the file only when its bytes prove it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "fixture.hpp"
#include "network/http_head.hpp"
#include "state/kept_uploads.hpp"
#include "upload/router.hpp"

namespace {

using namespace server;
using testing_support::read_file;
using testing_support::done_body;
using testing_support::run;
using testing_support::sha256_hex;
using testing_support::write_file;

// The digest of "abc", which the records built below claim for their three written bytes. A record
// only counts when the file's written bytes match it, so this value ties each record to a file
// holding exactly "abc".
const std::string abc_digest = sha256_hex("abc");

// Wraps the given entries in the top-level object: an "uploads" list with version 1. This is the
// shape parse_kept_uploads expects.
std::string record(const std::string& fields) {
  return R"({"uploads":[)" + fields + R"(],"version":1})";
}
// Builds one valid entry: size 6, 3 bytes written, the "abc" digest and an update time of now.
// Each case below then differs from a good record in one field only. Any `more` text lands after
// the number and before the closing brace, so it must begin with a comma to stay valid JSON.
std::string entry(const std::string& name, const std::string& more = "") {
  return R"({"id":"v1","name":")" + name + R"(","size":6,"written":3,"sha256":")" + abc_digest +
         R"(","updated":)" + std::to_string(now_unix()) + more + "}";
}

TEST(KeptUploads, RecordsThatLieOrHarmAreLeftOut) {
  // The same clock reading is given to the parser, so the age check measures from the moment the
  // entries were stamped.
  const auto now = static_cast<std::int64_t>(now_unix());
  struct Case {
    std::string text;
    std::size_t kept;
    const char* why;
  };
  // Each case gives the text and how many records must survive the parse. An empty name, "..", a
  // name with a separator or the records file's own name are all refused. So are written bytes
  // past the size, a digest that is not a hex SHA-256, an age of 8 * 86400 seconds (one day past a
  // week) and a missing id. Two entries that share id "v1" keep one. Anything that is not a list
  // of objects keeps none.
  const Case cases[] = {
      {record(entry("VID.mp4")), 1, "a plain record"},
      {record(entry("../escape.mp4")), 0, "a path out of the folder"},
      {record(entry("sub/VID.mp4")), 0, "a path into another folder"},
      {record(entry("..")), 0, "the parent"},
      {record(entry("")), 0, "no name"},
      {record(entry(".lumaport-uploads.json")), 0, "the records themselves"},
      {record(R"({"id":"v","name":"a","size":6,"written":7,"sha256":")" + abc_digest + R"(","updated":)" +
              std::to_string(now) + "}"),
       0, "more written than the size"},
      {record(R"({"id":"v","name":"a","size":6,"written":3,"sha256":"zz","updated":)" + std::to_string(now) + "}"), 0,
       "no digest"},
      {record(R"({"id":"v","name":"a","size":6,"written":3,"sha256":")" + abc_digest + R"(","updated":)" +
              std::to_string(now - 8 * 86400) + "}"),
       0, "older than a week"},
      {record(R"({"name":"a","size":6,"written":3,"sha256":")" + abc_digest + R"(","updated":)" + std::to_string(now) +
              "}"),
       0, "nothing to know the upload by"},
      {record(entry("a") + "," + entry("b")), 1, "two records for one upload"},
      {record(R"("text", 7, null)"), 0, "not objects"},
      {"not json", 0, "garbage"},
      {R"({"uploads":{}})", 0, "not a list"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kept_uploads(c.text, now).size(), c.kept) << c.why;
  std::string many;
  // 1500 distinct, valid records, far more than the cap. The parse must stop at max_kept_uploads
  // instead of keeping them all.
  for (int i = 0; i < 1500; ++i) {
    if (i > 0) many += ",";
    many += R"({"id":"v)" + std::to_string(i) + R"(","name":"f)" + std::to_string(i) + R"(","size":6,"written":3,"sha256":")" +
            abc_digest + R"(","updated":)" + std::to_string(now) + "}";
  }
  EXPECT_EQ(parse_kept_uploads(record(many), now).size(), max_kept_uploads);
  // What is written is read back the same.
  const auto kept = parse_kept_uploads(record(entry("VID.mp4")), now);
  // A round trip through format_kept_uploads must not lose or add a record.
  EXPECT_EQ(parse_kept_uploads(format_kept_uploads(kept), now).size(), 1u);
}

// A session ends with a file half received; a new session on the same folder
// (a new Shared, as after a restart) is sent the same upload again.
class AcrossSessions : public ::testing::Test {
 protected:
  // The session that leaves the file half received. Its directory is the one both sessions use.
  testing_support::SessionFixture first;
  // Empty until restart() builds the second session.
  std::unique_ptr<testing_support::SessionFixture> second;

  // Routes a hand-built request straight into route() with no socket, from the fixed client
  // address 192.168.1.20. The token header comes from the session it is sent to, so the request is
  // authorised.
  static Reply send(testing_support::SessionFixture& f, const std::string& query, std::string body = "") {
    std::string head = "POST " + upload_path(f.shared->sid) + "?" + query + " HTTP/1.1\r\nHost: x\r\n";
    head += "X-Token: " + f.token() + "\r\n\r\n";
    return run(route(parse_head(head), std::move(body), f.shared, "192.168.1.20"));
  }
  // The receiver started again on the first one's folder.
  testing_support::SessionFixture& restart() {
    // A fresh fixture, as after a restart. It then opens the first session's directory, so it
    // reads the kept records the first one left behind.
    second = std::make_unique<testing_support::SessionFixture>();
    second->shared->folders.open(first.dir.path());
    return *second;
  }
  // Every path is resolved in the first session's directory, which is also the second session's
  // folder after restart().
  std::filesystem::path at(const std::string& name) const { return first.dir / name; }
};

TEST_F(AcrossSessions, TheSameFileContinuesFromWhereItStood) {
  // Two 3-byte chunks of a 9-byte upload with id V leave 6 bytes written and recorded.
  ASSERT_EQ(send(first, "name=VID.mp4&size=9&id=V", "abc").status, 200);
  ASSERT_EQ(send(first, "name=VID.mp4&size=9&id=V&offset=3", "def").status, 200);
  auto& now = restart();
  // The sender asks first where the file stands, then sends the rest.
  EXPECT_EQ(send(now, "name=VID.mp4&size=9&id=V&offset=9").body, R"({"error":"offset","expected":6})");
  EXPECT_EQ(send(now, "name=VID.mp4&size=9&id=V&offset=6", "ghi").body, done_body("VID.mp4", "abcdefghi"));
  EXPECT_EQ(read_file(at("VID.mp4")), "abcdefghi");
  // The record is dropped once all 9 bytes arrive, so a later session finds nothing to continue.
  EXPECT_FALSE(std::filesystem::exists(at(kept_uploads_file))) << "a completed upload keeps no record";
}

TEST_F(AcrossSessions, BytesPastTheRecordAreCutAndARestartReusesTheFile) {
  ASSERT_EQ(send(first, "name=a.mp4&size=9&id=A", "abc").status, 200);
  testing_support::append_file(at("a.mp4"), "XY");  // written, never recorded: the receiver died between
  ASSERT_EQ(send(first, "name=b.mp4&size=6", "123").status, 200);  // an upload without an id
  auto& now = restart();
  // The file holds 5 bytes but the record says 3, so the record decides. Offset 5 is refused with
  // 3 expected.
  EXPECT_EQ(send(now, "name=a.mp4&size=9&id=A&offset=5", "zzzz").body, R"({"error":"offset","expected":3})");
  // The refusal also cut the file back to the recorded 3 bytes, and "zzzz" was not written.
  EXPECT_EQ(read_file(at("a.mp4")), "abc");
  // Without an id, sent again from 0 by a phone with another address: the same file, no "(1)".
  std::string head = "POST " + upload_path(now.shared->sid) + "?name=b.mp4&size=6 HTTP/1.1\r\nHost: x\r\nX-Token: " +
                     now.token() + "\r\n\r\n";
  // Another client address sends all 6 bytes from offset 0. The upload lands on the existing b.mp4
  // instead of a numbered copy.
  EXPECT_EQ(run(route(parse_head(head), "123456", now.shared, "192.168.1.77")).body, done_body("b.mp4", "123456"));
  EXPECT_FALSE(std::filesystem::exists(at("b (1).mp4")));
}

// Four uploads stop at 3 of 9 bytes. Each file is then made to disagree with its record: replaced
// with other bytes of the same length, removed, shortened to 2 bytes, or given a second hard link.
TEST_F(AcrossSessions, ARecordTheFileDoesNotProveLeavesTheFileAlone) {
  ASSERT_EQ(send(first, "name=mine.mp4&size=9&id=M", "abc").status, 200);
  ASSERT_EQ(send(first, "name=gone.mp4&size=9&id=G", "abc").status, 200);
  ASSERT_EQ(send(first, "name=short.mp4&size=9&id=S", "abc").status, 200);
  ASSERT_EQ(send(first, "name=linked.mp4&size=9&id=L", "abc").status, 200);
  write_file(at("mine.mp4"), "xyz");  // the user's own file now, same length
  std::filesystem::remove(at("gone.mp4"));
  write_file(at("short.mp4"), "ab");
  std::filesystem::create_hard_link(at("linked.mp4"), at("elsewhere.mp4"));
  auto& now = restart();
  for (const std::string name : {"mine", "gone", "short", "linked"}) {
    // The id is the name's first letter in upper case, matching the M, G, S and L used above.
    const std::string id = std::string(1, static_cast<char>(std::toupper(name[0])));
    // None of the four records is trusted, so every question gets expected 0.
    EXPECT_EQ(send(now, "name=" + name + ".mp4&size=9&id=" + id + "&offset=3", "def").body,
              R"({"error":"offset","expected":0})")
        << name;
    // Checked on every pass: answering about a record must never create the removed file.
    EXPECT_FALSE(std::filesystem::exists(at("gone.mp4"))) << "a question made a file";
  }
  EXPECT_EQ(read_file(at("mine.mp4")), "xyz");
  EXPECT_EQ(read_file(at("short.mp4")), "ab");
  EXPECT_EQ(read_file(at("elsewhere.mp4")), "abc");
  // A fresh upload with id M must not take over the user's file, so it is stored under "mine
  // (1).mp4".
  EXPECT_EQ(send(now, "name=mine.mp4&size=9&id=M", "abcdefghi").body, done_body("mine (1).mp4", "abcdefghi"));
  EXPECT_EQ(read_file(at("mine.mp4")), "xyz");
}

TEST_F(AcrossSessions, HostileRecordsOpenNothingOutsideTheFolder) {
  testing_support::TempDir outside;
  write_file(outside / "victim.mp4", "abc");
  // A record whose name climbs out of the folder with "../" into a sibling temporary directory.
  // That directory holds a file whose bytes do match the digest.
  const auto lie = R"({"uploads":[{"id":"V","name":"../)" + outside.path().filename().string() +
                   R"(/victim.mp4","size":9,"written":3,"sha256":")" + abc_digest + R"(","updated":)" +
                   std::to_string(now_unix()) + R"(}],"version":1})";
  write_file(at(kept_uploads_file), lie);
  auto& now = restart();
  // The record is discarded, so nothing is continued from the outside file.
  EXPECT_EQ(send(now, "name=victim.mp4&size=9&id=V&offset=3", "def").body, R"({"error":"offset","expected":0})");
  EXPECT_EQ(send(now, "name=victim.mp4&size=9&id=V", "abcdefghi").body, done_body("victim.mp4", "abcdefghi"));
  // The outside file keeps its 3 bytes. The whole upload went into the folder instead.
  EXPECT_EQ(read_file(outside / "victim.mp4"), "abc");
}

}  // namespace
