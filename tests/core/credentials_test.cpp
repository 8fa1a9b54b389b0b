/*
 * Tests the credential helpers and the rotation loop: token generation, wall-clock seconds,
 * whole-text comparison, the rule that accepts the current or previous token and flags staleness,
 * and rotation that moves the current token to previous and sets a new expiry. The loop tests
 * spawn rotate_loop on an asio io_context as a task owned by a Server, run the context on a
 * separate thread, and sample the shared Auth through read() after real sleeps. The wall-clock
 * tests pass in a clock the test shifts while the steady clock keeps running.
 */
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "state/credentials.hpp"
#include "fixture.hpp"
#include "session/rotation.hpp"
#include "session/server.hpp"
#include "base/task.hpp"

namespace {

using namespace server;

// Draws 1000 tokens; any repeat leaves the set smaller than 1000.
TEST(NewToken, Is32LowercaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = new_token();
    ASSERT_EQ(t.size(), 32u);
    // find_first_not_of returns npos only when every character is in the lowercase hex set, so a
    // single uppercase letter fails.
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NowUnix, IsWallClockSeconds) {
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The 1.0 tolerance allows a second boundary to fall between the two clock reads.
  EXPECT_NEAR(static_cast<double>(now_unix()), static_cast<double>(expected), 1.0);
}

TEST(CtEq, ComparesWholeTexts) {
  EXPECT_TRUE(ct_eq("", ""));
  EXPECT_TRUE(ct_eq("abc", "abc"));
  EXPECT_FALSE(ct_eq("abc", "abd"));
  EXPECT_FALSE(ct_eq("abc", "ab"));
  EXPECT_FALSE(ct_eq("abc", "ABC"));
  // The left text is two bytes, 'a' followed by NUL, so the lengths must be compared rather than
  // stopping at the first NUL.
  EXPECT_FALSE(ct_eq(std::string("a\0", 2), "a"));
}

// The table bounds the grace at 15 seconds: the previous token is accepted with expires_at at
// now-15 and refused at now-16. stale turns true only past the grace, and the current token is
// still accepted then, with stale set.
TEST(CredentialRule, Table) {
  const std::uint64_t now = 1'000'000;
  const Auth fresh{"aaaa", "", now + 60};
  const Auth rotated{"bbbb", "aaaa", now + 30};
  const Auth late{"bbbb", "aaaa", now - 10};      // rotation 10 s late: inside the grace
  const Auth stale{"bbbb", "aaaa", now - 16};     // beyond the grace
  const Auth edge{"bbbb", "aaaa", now - 15};      // exactly at the end of the grace
  struct Case {
    const char* what;
    Auth auth;
    std::string presented;
    bool accepted;
    bool stale;
  };
  const Case cases[] = {
      {"current token", fresh, "aaaa", true, false},
      {"empty token before first rotation", fresh, "", false, false},
      {"letter case differs", fresh, "AAAA", false, false},
      {"prefix of the token", fresh, "aaa", false, false},
      {"new token after rotation", rotated, "bbbb", true, false},
      {"previous token after rotation", rotated, "aaaa", true, false},
      {"unknown token", rotated, "cccc", false, false},
      {"previous token, rotation late", late, "aaaa", true, false},
      {"previous token at the grace end", edge, "aaaa", true, false},
      {"previous token past the grace", stale, "aaaa", false, true},
      {"current token regardless of clock", stale, "bbbb", true, true},
      {"unknown token when stale", stale, "cccc", false, true},
      {"empty token when stale", stale, "", false, true},
  };
  for (const auto& c : cases) {
    const CredentialCheck r = check_credentials(c.auth, c.presented, now);
    EXPECT_EQ(r.accepted, c.accepted) << c.what;
    EXPECT_EQ(r.stale, c.stale) << c.what;
  }
}

// Adding the grace to an expiry this close to UINT64_MAX would wrap; now is 3 seconds past expiry,
// inside the grace, so the previous token must stay accepted and not stale.
TEST(CredentialRule, ExpiryNearTheTopDoesNotWrap) {
  const Auth auth{"aaaa", "bbbb", UINT64_MAX - 3};
  const CredentialCheck r = check_credentials(auth, "bbbb", UINT64_MAX);
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.stale);
}

// Returns expires_at minus now while that is positive, e.g. 1000-940 = 60, and 0 once now reaches
// or passes the expiry.
TEST(SecondsUntilExpiry, CountsDownAndStopsAtZero) {
  const Auth auth{"t", "", 1000};
  EXPECT_EQ(seconds_until_expiry(auth, 940), 60u);
  EXPECT_EQ(seconds_until_expiry(auth, 999), 1u);
  EXPECT_EQ(seconds_until_expiry(auth, 1000), 0u);
  EXPECT_EQ(seconds_until_expiry(auth, 5000), 0u);
}

// SessionFixture supplies shared state that already holds a token. After the second rotation the
// first token is two rotations back and is refused, so only one previous token is kept.
TEST(Rotate, MovesTokenToPreviousAndSetsExpiry) {
  testing_support::SessionFixture f;
  const std::string first = f.token();
  rotate(*f.shared, 30);
  const Auth a = f.shared->auth.read([](const Auth& x) { return x; });
  EXPECT_EQ(a.prev_token, first);
  EXPECT_NE(a.token, first);
  EXPECT_NEAR(static_cast<double>(a.expires_at), static_cast<double>(now_unix() + 30), 1.0);
  rotate(*f.shared, 30);
  const Auth b = f.shared->auth.read([](const Auth& x) { return x; });
  EXPECT_EQ(b.prev_token, a.token);
  EXPECT_FALSE(check_credentials(b, first, now_unix()).accepted);
}

// now plus UINT64_MAX would overflow; the expiry saturates at UINT64_MAX instead.
TEST(Rotate, HugePeriodSaturates) {
  testing_support::SessionFixture f;
  rotate(*f.shared, UINT64_MAX);
  EXPECT_EQ(f.shared->auth.read([](const Auth& a) { return a.expires_at; }), UINT64_MAX);
}

// The loop rotates on its period, and dropping the Server stops it: the
// credentials then stay frozen.
TEST(RotateLoop, RotatesOnScheduleUntilServerIsDropped) {
  testing_support::SessionFixture f;
  asio::io_context io;
  // The Server owns the spawned task, so resetting it must end the loop. The lambda captures f, so
  // f must outlive the io_context.
  auto server = std::make_unique<Server>(
      std::vector<TaskHandle>{TaskHandle::spawn(io.get_executor(), [&] { return rotate_loop(f.shared, 1); })},
      f.shared);
  // run_for caps the context at 4 s; the main thread only observes.
  std::thread runner([&] { io.run_for(std::chrono::seconds(4)); });

  const std::string first = f.token();
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  const Auth after_two = f.shared->auth.read([](const Auth& a) { return a; });
  EXPECT_NE(after_two.token, first);
  EXPECT_FALSE(after_two.prev_token.empty());
  // With a 1 s period, rotations land near 1 s and 2 s, so by 2.3 s prev_token holds the first
  // rotation's token, not the original.
  EXPECT_NE(after_two.prev_token, first) << "two rotations in 2.3 s at a 1 s period";

  server.reset();
  // 1.5 s spans at least one more period, so a live loop would have changed the token.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(f.token(), after_two.token) << "rotation continued after the server was dropped";
  // stop() ends run_for early so join does not wait out the full 4 s.
  io.stop();
  runner.join();
}

TEST(RotateLoop, ZeroPeriodUsesTheDefault) {
  testing_support::SessionFixture f;
  asio::io_context io;
  Server server({TaskHandle::spawn(io.get_executor(), [&] { return rotate_loop(f.shared, 0); })}, f.shared);
  const std::string first = f.token();
  // Had zero been taken as the period, the loop would rotate at once and the token would change
  // within these 300 ms.
  io.run_for(std::chrono::milliseconds(300));  // a zero period must not spin
  EXPECT_EQ(f.token(), first);
}

// The two clocks compared: a table of moments after an anchor where both
// read zero drift.
TEST(WallClockJumped, DriftBeyondTheSlackInEitherDirection) {
  using namespace std::chrono;
  // Both anchors are arbitrary points; only how far each clock moves from them matters.
  const ClockReading then{steady_clock::time_point(hours(1)), system_clock::time_point(hours(500000))};
  struct Case {
    const char* what;
    milliseconds monotonic;  // how far each clock moved since `then`
    milliseconds wall;
    bool jumped;
  };
  // The table puts the slack between 1.9 s and 2.1 s of drift: +1.9 s (10 s against 11.9 s) is not
  // a jump, while -2.1 s (10 s against 7.9 s) is.
  const Case cases[] = {
      {"both advanced a period", seconds(60), seconds(60), false},
      {"NTP slewing, a little drift", seconds(60), milliseconds(60400), false},
      {"just inside the slack", seconds(10), milliseconds(11900), false},
      {"woke from ten minutes' sleep", seconds(10), seconds(610), true},
      {"set forward by five seconds", seconds(1), seconds(6), true},
      {"set back by five minutes", seconds(10), seconds(-290), true},
      {"set back just past the slack", seconds(10), milliseconds(7900), true},
  };
  for (const auto& c : cases) {
    const ClockReading now{then.monotonic + c.monotonic, then.wall + c.wall};
    EXPECT_EQ(wall_clock_jumped(then, now), c.jumped) << c.what;
  }
}

// The rotation loop against a wall clock the test moves while the monotonic
// clock runs on, as a sleep or a correction does it.
struct MovedWallClock {
  // Atomic because the io thread reads it through clock() while the test thread writes it.
  std::atomic<std::int64_t> offset_seconds{0};
  // The returned callable captures this, so the struct must outlive the running loop.
  WallClock clock() {
    return [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_seconds.load()); };
  }
  std::uint64_t unix_now() const { return now_unix() + static_cast<std::uint64_t>(offset_seconds.load()); }
};

// With a 60 s period no scheduled rotation falls inside the 12 s run, so every rotation seen here
// comes from a detected clock jump.
TEST(RotateLoop, FollowsTheWallClockForwardsAndBackWithoutExtraRotations) {
  testing_support::SessionFixture f;
  MovedWallClock wall;
  asio::io_context io;
  Server server({TaskHandle::spawn(io.get_executor(), [&] { return rotate_loop(f.shared, 60, wall.clock()); })},
                f.shared);
  std::thread runner([&] { io.run_for(std::chrono::seconds(12)); });
  const auto auth = [&] { return f.shared->auth.read([](const Auth& a) { return a; }); };
  const std::string first = f.token();

  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // 1.3 s covers at least one clock check with zero drift, which must not rotate.
  EXPECT_EQ(f.token(), first) << "rotated with the clocks in step";

  // The wall clock jumps 600 s ahead of the monotonic one; the loop must notice within a few
  // seconds and rotate.
  wall.offset_seconds = 600;  // ten minutes asleep: the shown token expired long ago
  ASSERT_TRUE(testing_support::eventually([&] { return f.token() != first; }, std::chrono::seconds(3)))
      << "no fresh code within 3 s of waking";
  const Auth woke = auth();
  EXPECT_EQ(woke.prev_token, first);
  // The new expiry is measured from the shifted wall time, within 2 s.
  EXPECT_NEAR(static_cast<double>(woke.expires_at), static_cast<double>(wall.unix_now() + 60), 2.0)
      << "the countdown must be a whole period from the new wall time";

  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // Once the jump is handled, the clocks agree again, so no further rotation may follow within 2.2
  // s.
  EXPECT_EQ(f.token(), woke.token) << "a second rotation soon after the first";

  // Moving the offset from 600 to 300 reads as a 300 s backward jump relative to the last check.
  wall.offset_seconds = 300;  // set back five minutes: the expiry lies far ahead
  ASSERT_TRUE(testing_support::eventually([&] { return f.token() != woke.token; }, std::chrono::seconds(3)));
  const Auth back = auth();
  EXPECT_EQ(back.prev_token, woke.token) << "the token a phone just scanned stays honoured";
  EXPECT_NEAR(static_cast<double>(back.expires_at), static_cast<double>(wall.unix_now() + 60), 2.0);
  // The countdown may not exceed the period even after the clock moved back.
  EXPECT_LE(seconds_until_expiry(back, wall.unix_now()), 60u);

  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(f.token(), back.token);
  io.stop();
  runner.join();
}

// With the clock check running every second, an ordinary schedule still
// rotates exactly once per period.
TEST(RotateLoop, TheClockCheckAddsNoRotationToTheSchedule) {
  testing_support::SessionFixture f;
  asio::io_context io;
  // Before runner finishes after its 3500 ms, the loop has completed three 1 s periods.
  Server server({TaskHandle::spawn(io.get_executor(), [&] { return rotate_loop(f.shared, 1); })}, f.shared);
  std::thread runner([&] { io.run_for(std::chrono::milliseconds(3500)); });
  std::set<std::string> seen{f.token()};
  // Samples every 5 ms for 3.4 s. Rotations near 1, 2 and 3 s add three tokens to the first,
  // making 4; an extra rotation from the clock check would make 5.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3400);
  while (std::chrono::steady_clock::now() < until) {
    seen.insert(f.token());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner.join();
  EXPECT_EQ(seen.size(), 4u) << "the first token and one per second for 3.4 s";
}

TEST(Session, IsADetachedCopyWithoutToken) {
  testing_support::SessionFixture f;
  Server server({}, f.shared);
  // The copy is taken before rotate, and its fields must still equal the shared ones afterwards.
  const Session s = session(server);
  rotate(*f.shared, 60);
  EXPECT_EQ(s.sid, f.shared->sid);
  EXPECT_EQ(s.pin, f.shared->pin);
  EXPECT_EQ(s.hosts, f.shared->hosts.snapshot());
  EXPECT_EQ(s.port, f.shared->port);
}

TEST(SecondsLeft, EqualsThePeriodRightAfterIssue) {
  testing_support::SessionFixture f;
  Server server({}, f.shared);
  rotate(*f.shared, 60);
  // The 59–60 window allows a second boundary between rotate and the read.
  EXPECT_GE(seconds_left(server), 59u);
  EXPECT_LE(seconds_left(server), 60u);
  // An expiry 5 s in the past must give 0.
  f.shared->auth.with([](Auth& a) { a.expires_at = now_unix() - 5; });  // rotation late
  EXPECT_EQ(seconds_left(server), 0u);
}

}  // namespace
