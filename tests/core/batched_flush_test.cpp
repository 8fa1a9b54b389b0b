// Files completing together share one folder flush, and none is answered by
// a flush that began before its own request.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/batched_flush.hpp"

namespace {

using server::BatchedFlush;

// A stand-in for the disk: a flush makes durable what was written before it
// began, and takes a while.
struct SlowDisk {
  static constexpr int callers = 8;
  std::array<std::atomic<bool>, callers> written{};
  std::array<std::atomic<bool>, callers> durable{};
  std::atomic<int> flushes{0};
  std::error_code fails_with;

  std::error_code flush() {
    flushes.fetch_add(1);
    std::array<bool, callers> before{};
    for (int i = 0; i < callers; ++i) before[i] = written[i].load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < callers; ++i) {
      if (before[i]) durable[i] = true;
    }
    return fails_with;
  }
};

TEST(BatchedFlush, CallersTogetherShareFlushesAndEachGetsOneThatBeganAfterIt) {
  BatchedFlush batch;
  SlowDisk disk;
  std::vector<std::thread> threads;
  std::array<bool, SlowDisk::callers> durable_when_answered{};
  for (int i = 0; i < SlowDisk::callers; ++i) {
    threads.emplace_back([&, i] {
      // Staggered, so some ask while a flush is already running.
      std::this_thread::sleep_for(std::chrono::milliseconds(4 * i));
      disk.written[i] = true;
      const std::error_code ec = batch.run([&] { return disk.flush(); });
      EXPECT_FALSE(ec);
      durable_when_answered[i] = disk.durable[i].load();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < SlowDisk::callers; ++i) {
    EXPECT_TRUE(durable_when_answered[i]) << "caller " << i << " was answered by a flush that began before its write";
  }
  EXPECT_LT(disk.flushes.load(), SlowDisk::callers) << "no flush was shared";
  EXPECT_GE(disk.flushes.load(), 2) << "a caller that asked during a flush needs the next one";
}

TEST(BatchedFlush, AFailureReachesEveryCallerItAnswers) {
  BatchedFlush batch;
  SlowDisk disk;
  disk.fails_with = std::make_error_code(std::errc::io_error);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      disk.written[i] = true;
      if (batch.run([&] { return disk.flush(); })) failed.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 4);
  disk.fails_with = {};
  EXPECT_FALSE(batch.run([&] { return disk.flush(); })) << "a later flush answers afresh";
}

TEST(BatchedFlush, OneCallerAloneFlushesEachTime) {
  BatchedFlush batch;
  int flushes = 0;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(batch.run([&] { ++flushes; return std::error_code(); }));
  EXPECT_EQ(flushes, 3);
}

}  // namespace
