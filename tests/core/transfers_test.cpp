// What people watching see of the uploads: the registry fed by real chunks
// written into a temp folder, and its clock-driven states.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include <thread>

#include "fixture.hpp"
#include "transfer_view.hpp"
#include "upload/chunk_sink.hpp"
#include "state/reservations.hpp"
#include "state/transfers.hpp"

namespace {

using namespace server;
using testing_support::sha256_hex;
using testing_support::transfer_view;

// One chunk as the phone sends it: name, key, size, offset, body.
struct Chunk {
  std::string name;
  std::string key;
  std::uint64_t size;
  std::uint64_t offset;
  std::string body;
  // When false, send abandons the sink after appending, so the chunk never finishes.
  bool finish = true;  // false: the body breaks off and the chunk is taken back
};

// Only the fields the sequence table compares; the other view fields are ignored.
struct Seen {
  std::string name;
  std::uint64_t received;
  TransferState state;
};

class TransfersTest : public ::testing::Test {
 protected:
  testing_support::SessionFixture f;

  // Opens a ChunkSink for an Upload built from the chunk and the fixture's token. If opening
  // already produced a Reply, such as a 409 for a wrong offset, that reply's status is returned
  // and nothing is written. Otherwise the body is appended, and send returns 0 after abandon() or
  // the status of finish().
  int send(const Chunk& c) {
    auto opened = ChunkSink::open(Upload{c.name, c.key, f.token(), c.size, c.offset, std::nullopt, std::nullopt}, *f.shared);
    if (auto* reply = std::get_if<Reply>(&opened)) return reply->status;
    auto& sink = std::get<ChunkSink>(opened);
    sink.append(c.body);
    if (!c.finish) {
      sink.abandon();
      return 0;
    }
    return sink.finish().status;
  }
  // Projects each view onto name, received and state, in snapshot order.
  static std::vector<Seen> seen(const std::vector<TransferView>& views) {
    std::vector<Seen> result;
    for (const auto& v : views) result.push_back({v.name, v.received, v.state});
    return result;
  }
};

// EXPECT_EQ on vectors of Seen needs this equality.
bool operator==(const Seen& a, const Seen& b) {
  return a.name == b.name && a.received == b.received && a.state == b.state;
}
// Lets gtest print a mismatched Seen, with the state shown as its integer value.
void PrintTo(const Seen& s, std::ostream* out) {
  *out << "{" << s.name << ", " << s.received << ", " << static_cast<int>(s.state) << "}";
}

// Each case runs on a fresh session. In "a 409", the first chunk writes 3 bytes, and offset 5 ≠ 3
// is refused with received left at 3. In "a restart", offset 0 truncates, so received is 2. In "a
// body that breaks off", the abandoned 2 bytes are not counted. In the same-name case both chunks
// get key "h.jpg", and after the first completes the same key yields a new file, "h (1).jpg".
TEST_F(TransfersTest, UploadSequences) {
  using S = TransferState;
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<int> statuses;
    std::vector<Seen> active;
    std::vector<Seen> finished;  // newest first
  };
  const Case cases[] = {
      {"one file in two chunks",
       {{"a.jpg", "A", 8, 0, "0123"}, {"a.jpg", "A", 8, 4, "4567"}},
       {200, 200},
       {},
       {{"a.jpg", 8, S::complete}}},
      {"half a file is receiving",
       {{"b.mov", "B", 10, 0, "01234"}},
       {200},
       {{"b.mov", 5, S::receiving}},
       {}},
      {"two files at once, in order of start",
       {{"c1.jpg", "C1", 6, 0, "abc"}, {"c2.jpg", "C2", 4, 0, "ab"}, {"c1.jpg", "C1", 6, 3, "def"}},
       {200, 200, 200},
       {{"c2.jpg", 2, S::receiving}},
       {{"c1.jpg", 6, S::complete}}},
      {"a restart from zero counts anew",
       {{"d.bin", "D", 6, 0, "abcd"}, {"d.bin", "D", 6, 0, "ab"}},
       {200, 200},
       {{"d.bin", 2, S::receiving}},
       {}},
      {"a 409 leaves the file where it stands",
       {{"e.bin", "E", 6, 0, "abc"}, {"e.bin", "E", 6, 5, "f"}},
       {200, 409},
       {{"e.bin", 3, S::receiving}},
       {}},
      {"a body that breaks off is taken back",
       {{"g.bin", "G", 6, 0, "abc"}, {"g.bin", "G", 6, 3, "de", false}},
       {200, 0},
       {{"g.bin", 3, S::receiving}},
       {}},
      {"the same name twice: two files, both listed",
       {{"h.jpg", "", 2, 0, "hh"}, {"h.jpg", "", 2, 0, "HH"}},
       {200, 200},
       {},
       {{"h (1).jpg", 2, S::complete}, {"h.jpg", 2, S::complete}}},
  };
  for (const auto& c : cases) {
    testing_support::SessionFixture fresh;
    // The swap puts a new session into f.shared for this case. The swap at the end puts the
    // original back, so `fresh` is destroyed with its own session.
    std::swap(f.shared, fresh.shared);  // every case on a session of its own
    std::vector<int> statuses;
    // The chunk is taken by value so an empty key can be replaced by the name without changing the
    // table.
    for (auto chunk : c.chunks) {
      if (chunk.key.empty()) chunk.key = chunk.name;
      statuses.push_back(send(chunk));
    }
    EXPECT_EQ(statuses, c.statuses) << c.what;
    const TransfersSnapshot snapshot = f.shared->transfers.snapshot();
    EXPECT_EQ(seen(snapshot.active), c.active) << c.what;
    EXPECT_EQ(seen(snapshot.finished), c.finished) << c.what;
    // No case has a failure, so the session's completed count equals its finished rows.
    EXPECT_EQ(snapshot.completed, c.finished.size()) << c.what;
    std::swap(f.shared, fresh.shared);
  }
}

// Two chunks 20 ms apart complete "photo.jpg". The finished row carries the SHA-256 of the whole
// content and the path in the fixture's folder. Its speed is 0, because less than a second was
// measured.
TEST_F(TransfersTest, ACompleteFileCarriesItsDigestPathAndSpeed) {
  ASSERT_EQ(send({"photo.jpg", "P", 6, 0, "abc"}), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(send({"photo.jpg", "P", 6, 3, "def"}), 200);
  const auto snapshot = f.shared->transfers.snapshot();
  ASSERT_EQ(snapshot.finished.size(), 1u);
  const TransferView& done = snapshot.finished.front();
  EXPECT_EQ(done.sha256, sha256_hex("abcdef"));
  EXPECT_EQ(done.path, f.dir / "photo.jpg");
  EXPECT_EQ(done.size, 6u);
  EXPECT_EQ(done.bytes_per_second, 0u) << "20 ms say nothing about the link";
  EXPECT_LE(done.started, done.last_activity);
}

// A speed is said once measured over a second; a file whose connection
// closed stops moving at once, long before it counts as stalled by silence.
TEST(Transfers, ASpeedNeedsASecondAndAClosedConnectionStopsAtOnce) {
  // A default Transfers. The TransferWriter wraps the opened entry and reports progress through
  // entry().
  Transfers transfers;
  auto writer = std::make_unique<TransferWriter>(transfers.opened("K", "/in/v.mov", 10'000'000, 0));
  writer->entry()->progress(500'000);
  auto now = transfers.snapshot().active.at(0);
  EXPECT_EQ(now.state, TransferState::receiving);
  EXPECT_EQ(now.bytes_per_second, 0u) << "under a second: no speed yet";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  writer->entry()->progress(1'100'000);
  now = transfers.snapshot().active.at(0);
  EXPECT_GT(now.bytes_per_second, 0u);
  // 1,100,000 bytes over at least 1.1 s is at most about 1,000,000 bytes per second, so this bound
  // always holds.
  EXPECT_LE(now.bytes_per_second, 1'100'000u);
  // Dropping the only TransferWriter is what tells the registry the connection has gone.
  writer.reset();  // its connection closed
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  now = transfers.snapshot().active.at(0);
  EXPECT_EQ(now.state, TransferState::stalled);
  EXPECT_EQ(now.bytes_per_second, 0u);
}

// A phone that walks away mid-video: the file stalls, then leaves the
// moving ones for the interrupted list, where it stays (however long) until
// the phone resumes it; then it moves again, under the same number.
TEST(Transfers, ASilentSenderStallsThenIsInterruptedUntilItResumes) {
  // The first two values act as the silence before a file counts as stalled (50 ms) and before it
  // counts as interrupted (200 ms). At 80 ms of silence it is stalled. After progress at 60
  // followed by 250 ms of silence, it has left `active` for `interrupted`.
  Transfers transfers({std::chrono::milliseconds(50), std::chrono::milliseconds(200), 100});
  auto entry = transfers.opened("K", "/in/v.mov", 100, 0);
  entry->progress(40);
  EXPECT_EQ(transfers.snapshot().active.at(0).state, TransferState::receiving);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(transfers.snapshot().active.at(0).state, TransferState::stalled);
  entry->progress(60);  // it speaks again
  EXPECT_EQ(transfers.snapshot().active.at(0).state, TransferState::receiving);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto gone = transfers.snapshot();
  EXPECT_TRUE(gone.active.empty()) << "an interrupted file is not counted as arriving";
  ASSERT_EQ(gone.interrupted.size(), 1u);
  EXPECT_EQ(gone.interrupted[0].state, TransferState::interrupted);
  EXPECT_EQ(gone.interrupted[0].received, 60u);
  const std::uint64_t id = gone.interrupted[0].id;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transfers.snapshot().interrupted.size(), 1u) << "kept until resumed";
  // The sender comes back: the same file moves again.
  auto again = transfers.opened("K", "/in/v.mov", 100, 60);
  gone = transfers.snapshot();
  EXPECT_TRUE(gone.interrupted.empty());
  ASSERT_EQ(gone.active.size(), 1u);
  EXPECT_EQ(gone.active[0].id, id);
  EXPECT_EQ(gone.active[0].received, 60u);
  transfers.completed(again, "d");
  EXPECT_EQ(transfers.snapshot().completed, 1u);
}

// Every completed file of the session stays listable, compactly, in the
// order it completed, with its sizes summed; the full rows stay bounded.
TEST(Transfers, TheHistoryKeepsEveryCompletedFile) {
  // The third value caps the finished rows, here at 3, while `completed` and `completed_bytes`
  // cover all 1000 files. Sizes are 10+i, which sum to 1000×10 + 999×1000/2 = 509,500.
  // history(start, count) pages through completions in completion order: from 998 only two remain,
  // and the second is IMG_999 with size 1009. completed_path maps an id to its path and returns
  // nullopt for an unknown id.
  Transfers transfers({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 3});
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    transfers.completed(transfers.opened(name, (i < 500 ? "/a/" : "/b/") + name, 10 + i, 0), "d");
  }
  const auto snapshot = transfers.snapshot();
  EXPECT_EQ(snapshot.finished.size(), 3u);
  EXPECT_EQ(snapshot.completed, 1000u);
  EXPECT_EQ(snapshot.completed_bytes, 1000u * 10 + 999u * 1000 / 2);
  const auto rows = transfers.history(998, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "IMG_998.JPG");
  EXPECT_EQ(rows[1].size, 1009u);
  const auto first = transfers.history(0, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(transfers.completed_path(first[0].id), std::filesystem::path("/a/IMG_0.JPG"));
  EXPECT_EQ(transfers.completed_path(rows[0].id), std::filesystem::path("/b/IMG_998.JPG"));
  EXPECT_EQ(transfers.completed_path(999'999), std::nullopt);
  EXPECT_TRUE(transfers.history(1000, 10).empty());
}

// Finished rows are newest first, so with a cap of 3 the survivors are f4, f3 and f2.
TEST(Transfers, OnlyTheLastFinishedAreKept) {
  Transfers transfers({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 3});
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i);
    transfers.completed(transfers.opened(name, "/in/" + name, 1, 0), "d");
  }
  const auto snapshot = transfers.snapshot();
  ASSERT_EQ(snapshot.finished.size(), 3u);
  EXPECT_EQ(snapshot.finished[0].name, "f4");
  EXPECT_EQ(snapshot.finished[2].name, "f2");
  EXPECT_EQ(snapshot.completed, 5u) << "the count covers the session, not the list";
}

TEST(Transfers, AFailedUploadIsOneRowWithItsReasonUntilResumedOrOld) {
  // The fourth value is how long failure rows are kept, here 150 ms. Refusals with the same key
  // share one row. Opening that key again removes the row and reuses its id, and a later failure
  // puts the row back at the front under the same id. After 200 ms only the completed row remains.
  Transfers transfers({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 100,
                       std::chrono::milliseconds(150)});
  // The phone retries a refused video three times: one row, one number.
  for (int i = 0; i < 3; ++i) transfers.refused("V", "VID.mp4", 5'000'000'000, FailureReason::too_large);
  transfers.refused("P", "photo.jpg", 10, FailureReason::no_room);
  auto snapshot = transfers.snapshot();
  ASSERT_EQ(snapshot.finished.size(), 2u);
  EXPECT_EQ(snapshot.finished[0].name, "photo.jpg");
  EXPECT_EQ(snapshot.finished[0].reason, FailureReason::no_room);
  EXPECT_EQ(snapshot.finished[1].name, "VID.mp4");
  EXPECT_EQ(snapshot.finished[1].reason, FailureReason::too_large);
  const std::uint64_t video_id = snapshot.finished[1].id;

  // Resumed: the row goes, and a second failure comes back under the same number.
  auto entry = transfers.opened("V", "/in/VID.mp4", 100, 0);
  snapshot = transfers.snapshot();
  ASSERT_EQ(snapshot.finished.size(), 1u);
  EXPECT_EQ(snapshot.active.at(0).id, video_id);
  transfers.failed(entry, FailureReason::disk_error);
  snapshot = transfers.snapshot();
  ASSERT_EQ(snapshot.finished.size(), 2u);
  EXPECT_EQ(snapshot.finished[0].id, video_id);
  EXPECT_EQ(snapshot.finished[0].reason, FailureReason::disk_error);

  // Completed files stay; failures go after a few minutes (here 150 ms).
  transfers.completed(transfers.opened("D", "/in/done.txt", 1, 0), "d");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  snapshot = transfers.snapshot();
  ASSERT_EQ(snapshot.finished.size(), 1u);
  EXPECT_EQ(snapshot.finished[0].state, TransferState::complete);
}

TEST(Transfers, FailedRowsAreBoundedNewestKeptAndCompletedRowsUntouched) {
  // The fifth value caps failure rows, here at 3, apart from the cap on finished rows, here 2. Of
  // six refusals only the three newest remain, and both completed files stay listed.
  Transfers transfers({std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 2,
                       std::chrono::milliseconds(60'000), 3});
  transfers.completed(transfers.opened("A", "/in/a.jpg", 1, 0), "d");
  // A burst onto a full stick: every file refused.
  for (int i = 0; i < 6; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    transfers.refused(name, name, 10, FailureReason::no_room);
  }
  transfers.completed(transfers.opened("B", "/in/b.jpg", 1, 0), "d");
  std::vector<std::string> failed;
  std::vector<std::string> complete;
  for (const auto& row : transfers.snapshot().finished) {
    (row.state == TransferState::failed ? failed : complete).push_back(row.name);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"IMG_5.jpg", "IMG_4.jpg", "IMG_3.jpg"}));
  EXPECT_EQ(complete, (std::vector<std::string>{"b.jpg", "a.jpg"}));
}

// A refusal or a failure met by one chunk never ends an entry whose other
// chunk is still arriving; a file that completes after all is counted and
// its failure row goes.
TEST(Transfers, OnlyWhatFailedEnds) {
  // While two TransferWriters are open, neither the refusal nor the failure ends the entry. With
  // one writer open, failed() ends it, and a later completed() turns the row complete and counts
  // it once despite the repeat. With no writer, refused() ends the entry at once. The final count,
  // 2, covers v.mp4 and w.mp4.
  Transfers transfers;
  const auto entry = transfers.opened("K", "/r/v.mp4", 10, 0);
  {
    TransferWriter arriving(entry);
    transfers.refused("K", "v.mp4", 10, FailureReason::folder_unavailable);  // a retry elsewhere got 503
    TransferWriter again(entry);                                              // the same chunk sent twice
    transfers.failed(entry, FailureReason::disk_error);                       // one of them failed
    const auto seen = transfers.snapshot();
    EXPECT_EQ(seen.active.size(), 1u);
    EXPECT_TRUE(seen.finished.empty());
    transfers.completed(entry, "d1");
  }
  const auto other = transfers.opened("L", "/r/w.mp4", 10, 0);
  {
    TransferWriter arriving(other);
    transfers.failed(other, FailureReason::disk_error);  // alone: it ends
    EXPECT_EQ(transfers.snapshot().finished.front().state, TransferState::failed);
    transfers.completed(other, "d2");  // and yet the file completed
    transfers.completed(other, "d2");
  }
  transfers.opened("M", "/r/x.mp4", 10, 0);
  transfers.refused("M", "x.mp4", 10, FailureReason::no_room);  // nothing under way: it ends
  const auto seen = transfers.snapshot();
  EXPECT_EQ(seen.completed, 2u);
  ASSERT_EQ(seen.finished.size(), 3u);
  EXPECT_EQ(seen.finished[0].name, "x.mp4");
  EXPECT_EQ(seen.finished[0].state, TransferState::failed);
  EXPECT_EQ(seen.finished[1].name, "w.mp4");
  EXPECT_EQ(seen.finished[1].state, TransferState::complete);
  EXPECT_EQ(seen.finished[2].name, "v.mp4");
  EXPECT_EQ(seen.finished[2].state, TransferState::complete);
  EXPECT_TRUE(seen.active.empty());
}

// Progress is published from the write path while snapshots are taken.
TEST(Transfers, ProgressAndSnapshotsFromManyThreads) {
  // Four threads each raise progress to 10,000 and complete, while the main thread takes 200
  // snapshots. No active view may ever show received above size. In the end all four are finished
  // with 10,000 bytes received.
  Transfers transfers;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&transfers, w] {
      const std::string key = "k" + std::to_string(w);
      auto entry = transfers.opened(key, "/in/" + key, 10000, 0);
      for (std::uint64_t i = 1; i <= 10000; ++i) entry->progress(i);
      transfers.completed(entry, "d");
    });
  }
  for (int i = 0; i < 200; ++i) {
    for (const auto& v : transfers.snapshot().active) EXPECT_LE(v.received, v.size);
  }
  for (auto& t : writers) t.join();
  const auto done = transfers.snapshot();
  EXPECT_TRUE(done.active.empty());
  EXPECT_EQ(done.completed, 4u);
  for (const auto& v : done.finished) EXPECT_EQ(v.received, 10000u);
}


// Finished rows come newest first, so newly_completed reverses them, returning complete rows
// oldest first and skipping failed ones. `seen` is updated on each call: repeating the call
// returns nothing, and once a fourth row is added and `completed` rises to 3, only "d" is
// returned.
TEST(NewlyCompleted, EachFileOnceOldestFirstFailuresSkipped) {
  using S = TransferState;
  server::TransfersSnapshot snapshot;
  std::uint64_t seen = 0;
  EXPECT_TRUE(newly_completed(snapshot, seen).empty());
  snapshot.finished = {transfer_view(2, "b", 1, 1, S::complete), transfer_view(3, "c", 1, 0, S::failed), transfer_view(1, "a", 1, 1, S::complete)};
  snapshot.completed = 2;
  const auto first = newly_completed(snapshot, seen);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "a");
  EXPECT_EQ(first[1].name, "b");
  EXPECT_TRUE(newly_completed(snapshot, seen).empty()) << "nothing twice";
  snapshot.finished.insert(snapshot.finished.begin(), transfer_view(4, "d", 1, 1, S::complete));
  snapshot.completed = 3;
  const auto second = newly_completed(snapshot, seen);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "d");
}

}  // namespace
