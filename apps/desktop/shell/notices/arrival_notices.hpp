// When to tell the user, through the desktop's notifications, that files
// arrived: only while the window is in the background, and one notice for a
// burst of files rather than one per file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/transfers.hpp"

namespace shell {

struct Notice {
  std::string title;  // "Получен файл" or "Получено файлов: N"
  std::string body;   // the name, or the first names and how many more
};

class ArrivalNotices {
 public:
  using Clock = std::chrono::steady_clock;
  struct Timing {
    std::chrono::milliseconds quiet{1500};  // a burst ends when no file completed for this long
    std::chrono::milliseconds longest{8000};  // a long burst is told about after this, counted so far
  };
  ArrivalNotices() : ArrivalNotices(Timing{}) {}
  explicit ArrivalNotices(Timing timing) : timing_(timing) {}

  // Called every half second or so with the receiver's snapshot (none before
  // a session runs) and whether the window is the active one. Files that
  // arrive while the window is active are seen, not told; a pending notice
  // is dropped when the window becomes active.
  std::optional<Notice> update(const server::TransfersSnapshot* snapshot, bool window_active, Clock::time_point now);

 private:
  Timing timing_;
  std::uint64_t seen_ = 0;  // the snapshot's completed count last time
  std::vector<std::string> pending_;  // names completed in the background, oldest first
  Clock::time_point first_pending_{};
  Clock::time_point last_pending_{};
};

}  // namespace shell
