// A received file keeps its date (the sender's, else the photo's own), and
// the same file sent again is stored once: the copy just written is removed
// and the reply names the one already there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "fixture.hpp"
#include "media_samples.hpp"
#include "network/http_head.hpp"
#include "upload/router.hpp"

namespace {

using namespace server;
using testing_support::read_file;
using testing_support::done_body;
using testing_support::run;
using testing_support::sha256_hex;
using testing_support::write_file;
namespace ms = media_samples;

// The expected mtime in milliseconds for the sample photo, HEIC and video built below; all three
// must map to this one instant.
constexpr std::int64_t july_14_2019_0930_utc = 1563096600000;
// Its non-zero millisecond part checks that the stored mtime keeps sub-second precision.
constexpr std::int64_t sent_ms = 1600000000123;  // 2020-09-13, as a phone sends it

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns -1 when stat fails, so a missing file matches no expected time. Nanoseconds are
// truncated to milliseconds.
std::int64_t mtime_ms(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Each test gets a fresh SessionFixture, with its own directory and shared state.
class ReceivedFiles : public ::testing::Test {
 protected:
  testing_support::SessionFixture f;

  // Builds a raw POST head carrying the current X-Token, parses it, routes it with the body and
  // runs the resulting task to get the Reply. size defaults to the body length, so a single call
  // is a whole upload. extra is appended raw and must begin with '&'.
  Reply send(const std::string& name, const std::string& id, const std::string& body, std::uint64_t offset = 0,
             std::optional<std::uint64_t> size = std::nullopt, const std::string& extra = "") {
    const std::string query = "name=" + name + "&size=" + std::to_string(size.value_or(body.size())) + "&id=" + id +
                              "&offset=" + std::to_string(offset) + extra;
    // The name goes into the query as given, so callers percent-encode it themselves, as in
    // note%20(1).txt.
    std::string head = "POST " + upload_path(f.shared->sid) + "?" + query + " HTTP/1.1\r\nHost: x\r\n";
    head += "X-Token: " + f.token() + "\r\n\r\n";
    return run(route(parse_head(head), body, f.shared));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.path())) {
      const std::string name = entry.path().filename().string();
      // Names starting with '.' are skipped, so only visible files are counted.
      if (name.front() != '.') out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ReceivedFiles, AFileKeepsTheSendersDateElseItsOwn) {
  const std::string photo = ms::jpeg(ms::exif_tiff("2019:07:14 12:30:00", "+03:00"));
  const std::string video = ms::mp4(ms::since_1904(1563096600));
  const std::string heic = ms::heic(ms::exif_tiff("2019:07:14 12:30:00", "+03:00"));
  const std::string note = "a shopping list, no date inside\n";
  // Now plus two days, in milliseconds.
  const std::string tomorrow_and_more = std::to_string(now_ms() + 2 * 86400000LL);
  struct Case {
    const char* what;
    std::string content;
    std::string modified;  // the query's text; empty: none sent
    std::optional<std::int64_t> expected;  // none: the time of arrival
  };
  const Case cases[] = {
      {"photo, no date sent: its capture time", photo, "", july_14_2019_0930_utc},
      {"HEIC, no date sent: its capture time", heic, "", july_14_2019_0930_utc},
      {"video, no date sent: its creation time", video, "", july_14_2019_0930_utc},
      {"note, no date sent: arrival", note, "", std::nullopt},
      {"photo with a date sent: the sender's", photo, std::to_string(sent_ms), sent_ms},
      {"note with a date sent: the sender's", note, std::to_string(sent_ms), sent_ms},
      {"negative: ignored", photo, "-5", july_14_2019_0930_utc},
      {"not a number: ignored", photo, "yesterday", july_14_2019_0930_utc},
      {"huge: ignored", photo, "99999999999999999999", july_14_2019_0930_utc},
      {"before 1980: ignored", note, "100", std::nullopt},
      {"two days ahead: ignored", note, tomorrow_and_more, std::nullopt},
      {"empty: ignored", note, "", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "file" + std::to_string(n) + ".bin";
    // The "empty: ignored" case is the only one that sends "&modified=" with an empty value; the
    // other cases with an empty text send no parameter at all.
    const std::string extra = c.modified.empty() && std::string(c.what) != "empty: ignored" ? "" : "&modified=" + c.modified;
    const std::int64_t before = now_ms();
    // A distinct name and id per case keeps the uploads apart.
    const Reply reply = send(name, "id" + std::to_string(n++), c.content, 0, std::nullopt, extra);
    ASSERT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, done_body(name, c.content)) << c.what;
    EXPECT_EQ(read_file(f.dir / name), c.content) << c.what << ": the bytes are never changed";
    const std::int64_t got = mtime_ms(f.dir / name);
    if (c.expected) {
      EXPECT_EQ(got, *c.expected) << c.what;
    } else {
      // For arrival time, allows one second on either side of the request.
      EXPECT_GE(got, before - 1000) << c.what;
      EXPECT_LE(got, now_ms() + 1000) << c.what;
    }
  }
}

// Three 1000-byte chunks of a 3000-byte upload, with modified only on the first; the final mtime
// must still be sent_ms, so the date is carried across chunks.
TEST_F(ReceivedFiles, TheDateOfAnEarlierChunkCountsWhenTheLastBringsNone) {
  const std::string content(3000, 'v');
  ASSERT_EQ(send("v.mp4", "v", content.substr(0, 1000), 0, content.size(), "&modified=" + std::to_string(sent_ms)).status,
            200);
  ASSERT_EQ(send("v.mp4", "v", content.substr(1000, 1000), 1000, content.size()).status, 200);
  const Reply last = send("v.mp4", "v", content.substr(2000), 2000, content.size());
  EXPECT_EQ(last.body, done_body("v.mp4", content));
  EXPECT_EQ(mtime_ms(f.dir / "v.mp4"), sent_ms);
}

TEST_F(ReceivedFiles, ArrivalTimeWhenTheUserAsksForIt) {
  // The arrival policy overrides both the sender's date and the EXIF capture time.
  f.shared->policy.dates = FileDates::arrival;
  const std::string photo = ms::jpeg(ms::exif_tiff("2019:07:14 12:30:00", "+03:00"));
  const std::int64_t before = now_ms();
  ASSERT_EQ(send("p.jpg", "p", photo, 0, std::nullopt, "&modified=" + std::to_string(sent_ms)).status, 200);
  EXPECT_GE(mtime_ms(f.dir / "p.jpg"), before - 1000);
}

TEST_F(ReceivedFiles, TheSameFileSentAgainIsStoredOnce) {
  const std::string photo = ms::jpeg(ms::exif_tiff("2019:07:14 12:30:00", "+03:00"));
  ASSERT_EQ(send("IMG_0001.JPG", "first", photo).body, done_body("IMG_0001.JPG", photo));
  const auto first_mtime = mtime_ms(f.dir / "IMG_0001.JPG");

  // Sent again under another upload: one file, and the reply names it.
  EXPECT_EQ(send("IMG_0001.JPG", "again", photo).body, done_body("IMG_0001.JPG", photo));
  EXPECT_EQ(names(), std::vector<std::string>{"IMG_0001.JPG"});
  // An unchanged mtime shows the existing file was not rewritten.
  EXPECT_EQ(mtime_ms(f.dir / "IMG_0001.JPG"), first_mtime) << "the file that was there is untouched";
  // Asked again, the repeat's upload is still done, as that file.
  EXPECT_EQ(send("IMG_0001.JPG", "again", "", photo.size(), photo.size()).body, done_body("IMG_0001.JPG", photo));

  // Listed once as received, once as a repeat; its bytes counted once.
  const auto snapshot = f.shared->transfers.snapshot();
  // Both uploads count as completed, one of them as a repeat, and completed_bytes counts the
  // photo's size once.
  EXPECT_EQ(snapshot.completed, 2u);
  EXPECT_EQ(snapshot.repeats, 1u);
  EXPECT_EQ(snapshot.completed_bytes, photo.size());
  const auto rows = f.shared->transfers.history(0, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].repeat);
  EXPECT_TRUE(rows[1].repeat);
  EXPECT_EQ(rows[1].name, "IMG_0001.JPG");
  // The repeat's row resolves to the original file's path.
  EXPECT_EQ(f.shared->transfers.completed_path(rows[1].id), f.dir / "IMG_0001.JPG");
}

TEST_F(ReceivedFiles, OnlyTheSameContentIsARepeat) {
  const std::string x(5000, 'x');
  std::string y = x;
  y[4999] = 'y';  // same size, one byte apart
  ASSERT_EQ(send("a.jpg", "1", x).body, done_body("a.jpg", x));
  // Same size, different content: stored under the next free name, "a (1).jpg".
  EXPECT_EQ(send("a.jpg", "2", y).body, done_body("a (1).jpg", y)) << "another photo under the same name is kept";
  EXPECT_EQ(send("a.jpg", "3", y).body, done_body("a (1).jpg", y)) << "a repeat of the second names the second";
  // A repeat of x names a.jpg, where x was first stored.
  EXPECT_EQ(send("a.jpg", "4", x).body, done_body("a.jpg", x));
  // x+"z" is 5001 bytes, so it is not compared as a repeat and takes "(2)".
  EXPECT_EQ(send("a.jpg", "5", x + "z").body, done_body("a (2).jpg", x + "z")) << "another size is another file";
  EXPECT_EQ(names(), (std::vector<std::string>{"a (1).jpg", "a (2).jpg", "a.jpg"}));
  EXPECT_EQ(read_file(f.dir / "a.jpg"), x);
  EXPECT_EQ(read_file(f.dir / "a (1).jpg"), y);
}

TEST_F(ReceivedFiles, LargeRepeatsAndLateDifferences) {
  // Large enough to be written past the page cache: found all the same.
  std::string video(12 << 20, '\0');
  // Marks each 4096-byte page with its index, cast to char, so pages differ.
  for (std::size_t i = 0; i < video.size(); i += 4096) video[i] = static_cast<char>(i / 4096);
  // With the phone's date, nothing else reads the new copy before the comparison does.
  const std::string dated = "&modified=" + std::to_string(sent_ms);
  ASSERT_EQ(send("VID_0001.mp4", "v1", video, 0, std::nullopt, dated).body, done_body("VID_0001.mp4", video));
  // The second upload, with the same date, must be found equal to the first.
  EXPECT_EQ(send("VID_0001.mp4", "v2", video, 0, std::nullopt, dated).body, done_body("VID_0001.mp4", video));
  // The same start and size, another end (past the first 64 KiB compared): another file.
  std::string edited = video;
  // Same size and leading bytes, differing only in the final byte, so only a comparison reaching
  // the end tells them apart.
  edited[edited.size() - 1] = 'e';
  EXPECT_EQ(send("VID_0001.mp4", "v3", edited).body, done_body("VID_0001 (1).mp4", edited));
  EXPECT_EQ(names(), (std::vector<std::string>{"VID_0001 (1).mp4", "VID_0001.mp4"}));
  // A file of the same size put there by hand is read to compare, and kept.
  write_file(f.dir / "clip.mov", edited);
  // The upload is stored as "clip (1).mov", and clip.mov keeps its edited bytes.
  EXPECT_EQ(send("clip.mov", "c1", video).body, done_body("clip (1).mov", video));
  EXPECT_EQ(read_file(f.dir / "clip.mov"), edited);
}

TEST_F(ReceivedFiles, RepeatsOfFilesTheUserPutThereToo) {
  const std::string x(2000, 'u');
  write_file(f.dir / "scan.pdf", x);  // copied there by hand
  struct stat before {};
  ::stat((f.dir / "scan.pdf").c_str(), &before);
  EXPECT_EQ(send("scan.pdf", "1", x).body, done_body("scan.pdf", x));
  struct stat after {};
  ::stat((f.dir / "scan.pdf").c_str(), &after);
  EXPECT_EQ(names(), std::vector<std::string>{"scan.pdf"});
  // The same inode and nanosecond mtime show the existing file was neither replaced nor touched;
  // the reply names it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(f.dir / "scan.pdf"), x);
}

TEST_F(ReceivedFiles, ANameThePhoneSentIsNoCollision) {
  const std::string x(1000, 'n');
  write_file(f.dir / "note.txt", x);
  // The phone's own file is called "note (1).txt": stored as sent.
  EXPECT_EQ(send("note%20(1).txt", "1", x).body, done_body("note (1).txt", x));
  EXPECT_EQ(names(), (std::vector<std::string>{"note (1).txt", "note.txt"}));
}

TEST_F(ReceivedFiles, EveryCopyIsKeptWhenTheUserAsks) {
  // With keep_duplicates on, identical content is stored as "k (1).jpg" and no repeat is counted.
  f.shared->policy.keep_duplicates = true;
  const std::string x(1000, 'k');
  ASSERT_EQ(send("k.jpg", "1", x).body, done_body("k.jpg", x));
  EXPECT_EQ(send("k.jpg", "2", x).body, done_body("k (1).jpg", x));
  EXPECT_EQ(names(), (std::vector<std::string>{"k (1).jpg", "k.jpg"}));
  EXPECT_EQ(f.shared->transfers.snapshot().repeats, 0u);
}

// Accepts only decimal digits with an optional '+', from the lower bound up to now plus one day:
// 1765000000000 + 86400000 = 1765086400000 is accepted and one more is refused. A minus sign,
// exponent, trailing space, "0" and texts beyond the 64-bit range all give nullopt.
TEST(SentDate, OnlyPlausibleDecimalMilliseconds) {
  const std::int64_t now = 1765000000000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"1600000000123", 1600000000123},  {"+1600000000123", 1600000000123},
      {"315532800000", 315532800000},    {"315532799999", std::nullopt},
      {"1765086400000", 1765086400000},  {"1765086400001", std::nullopt},
      {"-1600000000123", std::nullopt},  {"1.6e12", std::nullopt},
      {"", std::nullopt},                {"0", std::nullopt},
      {"1600000000123 ", std::nullopt},  {"9223372036854775807", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sent_date(c.text, now), c.expected) << c.text;
}

}  // namespace
