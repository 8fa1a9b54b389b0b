// Room promised to uploads under way: per disk, released when they end or
// go silent.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "state/reservations.hpp"

namespace {

using namespace server;

constexpr std::uint64_t MiB = 1 << 20;

TEST(Reservations, RoomIsPromisedToUploadsUnderWayUntilTheyEndOrGoSilent) {
  Reservations room(std::chrono::milliseconds(150));
  // 64 MiB free, 16 kept: two 36 MiB videos cannot both start.
  auto first = room.reserve("first", 36 * MiB, 64 * MiB, 16 * MiB);
  ASSERT_TRUE(first);
  EXPECT_FALSE(room.reserve("second", 36 * MiB, 64 * MiB, 16 * MiB));
  // As the first writes, the disk's free space falls and its promise with
  // it: 6 MiB still promised of 18 usable leaves room for 12, not 13.
  first->progress(30 * MiB);
  EXPECT_TRUE(room.reserve("small", 12 * MiB, 34 * MiB, 16 * MiB));
  room.release("small", room.find("small"));
  EXPECT_FALSE(room.reserve("small", 13 * MiB, 34 * MiB, 16 * MiB));
  EXPECT_TRUE(room.reserve("small", 10 * MiB, 34 * MiB, 16 * MiB));
  EXPECT_FALSE(room.reserve("more", 3 * MiB, 34 * MiB, 16 * MiB)) << "6 + 10 promised of 18 usable";
  // The key's own earlier promise never counts against it; unknown free space refuses nothing.
  EXPECT_TRUE(room.reserve("small", 12 * MiB, 34 * MiB, 16 * MiB));
  EXPECT_TRUE(room.reserve("anything", 1000 * MiB, std::nullopt, 16 * MiB));
  room.release("anything", room.find("anything"));

  // Ended: released, but only the reservation that ended (a restart made a new one).
  auto stale_handle = first;
  first = room.reserve("first", 36 * MiB, 100 * MiB, 16 * MiB);
  room.release("first", stale_handle);
  EXPECT_EQ(room.find("first"), first);
  room.release("first", first);
  EXPECT_EQ(room.find("first"), nullptr);

  // Silent past the limit: its room goes to others.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(room.reserve("second", 36 * MiB, 64 * MiB, 16 * MiB));
  EXPECT_EQ(room.find("small"), nullptr);
}

// A video arriving on the home disk takes no room from a stick, and the
// other way round: each disk's free space is compared only with what is
// promised on that disk.
TEST(Reservations, EachDiskKeepsItsOwnPromises) {
  Reservations room;
  constexpr std::uint64_t home = 2049;
  constexpr std::uint64_t stick = 7340033;
  ASSERT_TRUE(room.reserve("video", 1024 * MiB, 50'000 * MiB, 16 * MiB, home));
  EXPECT_TRUE(room.reserve("photo", 1, 64 * MiB - 16 * MiB, 16 * MiB, stick)) << "the home disk's video counted";
  EXPECT_TRUE(room.reserve("clip", 40 * MiB, 64 * MiB, 16 * MiB, stick));
  EXPECT_FALSE(room.reserve("another", 10 * MiB, 64 * MiB, 16 * MiB, stick)) << "the clip's promise on the same stick";
  EXPECT_TRUE(room.reserve("another", 10 * MiB, 50'000 * MiB, 16 * MiB, home));
}

}  // namespace
