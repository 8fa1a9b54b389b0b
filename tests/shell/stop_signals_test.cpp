#include "stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Stop signals reach the waiter whichever thread receives them, and even
// when the process was started with them ignored (as a background job is).
TEST(StopSignals, ASignalToAnyThreadEndsTheWait) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool ignored_before : {false, true}) {
      struct sigaction before {};
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(signal, ignored_before ? &ignore : nullptr, &before);
      {
        shell::StopSignals stop;
        EXPECT_FALSE(stop.wait_for(20ms));
        std::thread other([signal] { ::pthread_kill(::pthread_self(), signal); });  // lands on that thread
        other.join();
        EXPECT_TRUE(stop.wait_for(2000ms)) << signal << " ignored before: " << ignored_before;
        EXPECT_TRUE(stop.wait_for(0ms)) << "stays stopped";
      }
      // The disposition the process had is back once the waiter is gone.
      struct sigaction after {};
      ::sigaction(signal, nullptr, &after);
      EXPECT_EQ(after.sa_handler, ignored_before ? SIG_IGN : before.sa_handler);
      ::sigaction(signal, &before, nullptr);
    }
  }
}

}  // namespace
