// Chunks written piece by piece: two requests for one file never interleave,
// and a chunk whose body breaks off is taken back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "upload/chunk_sink.hpp"
#include <signal.h>
#include <sys/resource.h>

#include "fixture.hpp"

namespace {

using namespace server;
using testing_support::read_file;
using testing_support::sha256_hex;

class ChunkSinkTest : public ::testing::Test {
 protected:
  testing_support::SessionFixture f;

  Upload upload(std::uint64_t offset, std::uint64_t size = 12, const std::string& key = "K") {
    return Upload{"f.bin", key, f.token(), size, offset, std::nullopt, std::nullopt};
  }
  ChunkSink open(std::uint64_t offset, std::uint64_t size = 12, const std::string& key = "K") {
    auto opened = ChunkSink::open(upload(offset, size, key), *f.shared);
    EXPECT_TRUE(std::holds_alternative<ChunkSink>(opened));
    return std::move(std::get<ChunkSink>(opened));
  }
  std::string file() const { return read_file(f.dir / "f.bin"); }
  static std::string conflict(std::uint64_t expected) {
    return R"({"error":"offset","expected":)" + std::to_string(expected) + "}";
  }
};

TEST_F(ChunkSinkTest, PiecesOfOneChunkAddUpToTheFileAndItsDigest) {
  ChunkSink first = open(0);
  for (const char* piece : {"ab", "cd", "ef"}) EXPECT_TRUE(first.append(piece));
  EXPECT_EQ(*first.finish().body, R"({"done":false,"ok":true,"written":6})");
  ChunkSink second = open(6);
  EXPECT_TRUE(second.append("ghij"));
  EXPECT_TRUE(second.append("kl"));
  const Reply last = second.finish();
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(nlohmann::json::parse(*last.body)["sha256"], sha256_hex("abcdefghijkl"));
  EXPECT_EQ(file(), "abcdefghijkl");
}

TEST_F(ChunkSinkTest, TheFirstOfTwoChunksAtOneOffsetToWriteWins) {
  ASSERT_TRUE(open(0).append("0123"));
  ChunkSink a = open(4);
  ChunkSink b = open(4);  // the same chunk sent again while the first is under way
  EXPECT_TRUE(b.append("BBBB"));
  EXPECT_FALSE(a.append("AAAA")) << "a second writer at the same place would interleave";
  const Reply refused = a.finish();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(*refused.body, conflict(8));
  EXPECT_TRUE(b.append("bbbb"));
  EXPECT_EQ(b.finish().status, 200);
  const std::string stored = file();
  EXPECT_EQ(stored, "0123BBBBbbbb");
}

TEST_F(ChunkSinkTest, ARestartOvertakesAChunkUnderWay) {
  ChunkSink old = open(0);
  ASSERT_TRUE(old.append("old-"));
  ChunkSink restart = open(0);  // empties the file
  EXPECT_FALSE(old.append("more")) << "the old chunk may not write into the restarted file";
  EXPECT_EQ(*old.finish().body, conflict(0));
  ASSERT_TRUE(restart.append("new-content!"));
  const Reply done = restart.finish();
  EXPECT_EQ(nlohmann::json::parse(*done.body)["sha256"], sha256_hex("new-content!"));
  old.abandon();  // too late: someone wrote after it
  EXPECT_EQ(file(), "new-content!");
}

TEST_F(ChunkSinkTest, AChunkOvertakenAfterItsLastPieceDoesNotClaimTheFile) {
  ChunkSink whole = open(0);
  ASSERT_TRUE(whole.append("abcdefghijkl"));
  ChunkSink restart = open(0);  // between the last piece and the reply
  ASSERT_TRUE(restart.append("xy"));
  const Reply reply = whole.finish();
  EXPECT_EQ(reply.status, 409) << *reply.body;
  EXPECT_EQ(*reply.body, conflict(2));
  EXPECT_EQ(*restart.finish().body, R"({"done":false,"ok":true,"written":2})");
}

TEST_F(ChunkSinkTest, AbandonTakesTheChunkBackAndTheDigestStaysTrue) {
  ASSERT_TRUE(open(0).append("0123"));
  ChunkSink broken = open(4);
  ASSERT_TRUE(broken.append("xxxx"));
  broken.abandon();
  EXPECT_EQ(file(), "0123");

  ChunkSink retry = open(4);
  ASSERT_TRUE(retry.append("45678901"));
  const Reply done = retry.finish();
  ASSERT_EQ(done.status, 200) << *done.body;
  EXPECT_EQ(nlohmann::json::parse(*done.body)["sha256"], sha256_hex("012345678901"));

  // A broken first chunk leaves an empty file that a retry fills.
  ChunkSink first = open(0, 3, "L");
  ASSERT_TRUE(first.append("abc"));
  first.abandon();
  EXPECT_EQ(read_file(f.dir / "f (1).bin"), "");
  ChunkSink again = open(0, 3, "L");
  ASSERT_TRUE(again.append("xyz"));
  EXPECT_EQ(nlohmann::json::parse(*again.finish().body)["sha256"], sha256_hex("xyz"));
  EXPECT_EQ(file(), "012345678901") << "the completed file of another key is untouched";
}

TEST_F(ChunkSinkTest, ABodyOfUnknownLengthThatRunsPastSizeIsTakenBackWhole) {
  ASSERT_TRUE(open(0).append("0123"));
  ChunkSink over = open(4);
  EXPECT_TRUE(over.append("4567"));
  EXPECT_FALSE(over.append("89abc")) << "4 + 4 + 5 passes 12";
  EXPECT_FALSE(over.append("d"));
  EXPECT_EQ(over.finish().status, 400);
  EXPECT_EQ(file(), "0123") << "none of the refused chunk stays";
  ChunkSink retry = open(4);
  ASSERT_TRUE(retry.append("456789ab"));
  EXPECT_EQ(nlohmann::json::parse(*retry.finish().body)["sha256"], sha256_hex("0123456789ab"));
}

TEST_F(ChunkSinkTest, OffsetIsCheckedBeforeAnyBodyAndAWriteErrorStopsTheChunk) {
  ASSERT_TRUE(open(0).append("0123"));
  auto mismatch = ChunkSink::open(upload(9), *f.shared);
  ASSERT_TRUE(std::holds_alternative<Reply>(mismatch));
  EXPECT_EQ(*std::get<Reply>(mismatch).body, conflict(4));

  // A piece past what the file system allows fails the chunk with 500, and
  // the file is shown as too large for this disk.
  ChunkSink big = open(4, std::uint64_t{1} << 40);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 6;
  ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool appended = big.append("456789");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(appended);
  EXPECT_FALSE(big.append("more")) << "a failed chunk takes no more pieces";
  EXPECT_EQ(big.finish().status, 500);
  const auto finished = f.shared->transfers.snapshot().finished;
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished[0].reason, FailureReason::too_large);
}

TEST_F(ChunkSinkTest, AChunkWhoseWriteFailedIsTakenBackDigestAndAll) {
  ASSERT_TRUE(open(0).append("0123"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4;  // not one more byte: the piece fails whole
  ::signal(SIGXFSZ, SIG_IGN);
  {
    ChunkSink failing = open(4);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool appended = failing.append("4567");
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(appended);
    EXPECT_EQ(failing.finish().status, 500);
  }
  // Sent again, the same bytes are hashed once: the digest is the file's.
  ChunkSink retry = open(4);
  ASSERT_TRUE(retry.append("456789ab"));
  const Reply done = retry.finish();
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(nlohmann::json::parse(*done.body)["sha256"], sha256_hex("0123456789ab"));
  EXPECT_EQ(read_file(f.dir / "f.bin"), "0123456789ab");
}

}  // namespace

namespace {

using namespace server;

// A phone unsure of a file sends it again on a second connection while the
// first is still arriving; the second is refused (no room for a second
// copy). The first completes, and is listed and counted as it should.
TEST_F(ChunkSinkTest, ARefusalOnAnotherConnectionLeavesTheChunkUnderWayListed) {
  ChunkSink arriving = open(0);
  ASSERT_TRUE(arriving.append("abcdef"));
  auto again = ChunkSink::open(upload(0, std::uint64_t{1} << 50), *f.shared);
  ASSERT_TRUE(std::holds_alternative<Reply>(again));
  EXPECT_EQ(std::get<Reply>(again).status, 507);
  ASSERT_TRUE(arriving.append("ghijkl"));
  EXPECT_EQ(arriving.finish().status, 200);
  const auto seen = f.shared->transfers.snapshot();
  EXPECT_EQ(seen.completed, 1u);
  ASSERT_EQ(seen.finished.size(), 1u) << "a failure row beside the file that arrived";
  EXPECT_EQ(seen.finished[0].state, TransferState::complete);
}

}  // namespace
