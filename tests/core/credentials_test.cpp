#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "session/credentials.hpp"
#include "fixture.hpp"
#include "session/rotation.hpp"
#include "session/state.hpp"
#include "base/task.hpp"

namespace {

using namespace server;

TEST(NewToken, Is32LowercaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = new_token();
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NowUnix, IsWallClockSeconds) {
  const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_NEAR(static_cast<double>(now_unix()), static_cast<double>(expected), 1.0);
}

TEST(CtEq, ComparesWholeTexts) {
  EXPECT_TRUE(ct_eq("", ""));
  EXPECT_TRUE(ct_eq("abc", "abc"));
  EXPECT_FALSE(ct_eq("abc", "abd"));
  EXPECT_FALSE(ct_eq("abc", "ab"));
  EXPECT_FALSE(ct_eq("abc", "ABC"));
  EXPECT_FALSE(ct_eq(std::string("a\0", 2), "a"));
}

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

TEST(CredentialRule, ExpiryNearTheTopDoesNotWrap) {
  const Auth auth{"aaaa", "bbbb", UINT64_MAX - 3};
  const CredentialCheck r = check_credentials(auth, "bbbb", UINT64_MAX);
  EXPECT_TRUE(r.accepted);
  EXPECT_FALSE(r.stale);
}

TEST(SecondsUntilExpiry, CountsDownAndStopsAtZero) {
  const Auth auth{"t", "", 1000};
  EXPECT_EQ(seconds_until_expiry(auth, 940), 60u);
  EXPECT_EQ(seconds_until_expiry(auth, 999), 1u);
  EXPECT_EQ(seconds_until_expiry(auth, 1000), 0u);
  EXPECT_EQ(seconds_until_expiry(auth, 5000), 0u);
}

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
  auto server = std::make_unique<Server>(
      std::vector<TaskHandle>{TaskHandle::spawn(io.get_executor(), [&] { return rotate_loop(f.shared, 1); })},
      f.shared);
  std::thread runner([&] { io.run_for(std::chrono::seconds(4)); });

  const std::string first = f.token();
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  const Auth after_two = f.shared->auth.read([](const Auth& a) { return a; });
  EXPECT_NE(after_two.token, first);
  EXPECT_FALSE(after_two.prev_token.empty());
  EXPECT_NE(after_two.prev_token, first) << "two rotations in 2.3 s at a 1 s period";

  server.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(f.token(), after_two.token) << "rotation continued after the server was dropped";
  io.stop();
  runner.join();
}

TEST(RotateLoop, ZeroPeriodUsesTheDefault) {
  testing_support::SessionFixture f;
  asio::io_context io;
  Server server({TaskHandle::spawn(io.get_executor(), [&] { return rotate_loop(f.shared, 0); })}, f.shared);
  const std::string first = f.token();
  io.run_for(std::chrono::milliseconds(300));  // a zero period must not spin
  EXPECT_EQ(f.token(), first);
}

TEST(Session, IsADetachedCopyWithoutToken) {
  testing_support::SessionFixture f;
  Server server({}, f.shared);
  const Session s = session(server);
  rotate(*f.shared, 60);
  EXPECT_EQ(s.sid, f.shared->sid);
  EXPECT_EQ(s.pin, f.shared->pin);
  EXPECT_EQ(s.hosts, f.shared->hosts);
  EXPECT_EQ(s.port, f.shared->port);
}

TEST(SecondsLeft, EqualsThePeriodRightAfterIssue) {
  testing_support::SessionFixture f;
  Server server({}, f.shared);
  rotate(*f.shared, 60);
  EXPECT_GE(seconds_left(server), 59u);
  EXPECT_LE(seconds_left(server), 60u);
  f.shared->auth.with([](Auth& a) { a.expires_at = now_unix() - 5; });  // rotation late
  EXPECT_EQ(seconds_left(server), 0u);
}

}  // namespace
