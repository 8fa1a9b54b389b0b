#include "notices/arrival_notices.hpp"

#include <algorithm>

namespace shell {

namespace {

// The names a notice lists before "и ещё N".
constexpr std::size_t names_listed = 3;

Notice notice_for(const std::vector<std::string>& names) {
  if (names.size() == 1) return {"Получен файл", names.front()};
  std::string body;
  for (std::size_t i = 0; i < names.size() && i < names_listed; ++i) {
    if (i > 0) body += ", ";
    body += names[i];
  }
  if (names.size() > names_listed) body += " и ещё " + std::to_string(names.size() - names_listed);
  return {"Получено файлов: " + std::to_string(names.size()), body};
}

}  // namespace

std::optional<Notice> ArrivalNotices::update(const server::TransfersSnapshot* snapshot, bool window_active,
                                             Clock::time_point now) {
  if (snapshot != nullptr) {
    // A new session's count starts again; newly_completed follows it down.
    const auto arrived = server::newly_completed(*snapshot, seen_);
    const bool news = std::any_of(arrived.begin(), arrived.end(), [](const auto& file) { return !file.repeat; });
    if (news && !window_active) {
      if (pending_.empty()) first_pending_ = now;
      last_pending_ = now;
      for (const auto& file : arrived) {
        if (!file.repeat) pending_.push_back(file.name);  // a repeat brought nothing new to the folder
      }
    }
  }
  if (window_active) {
    pending_.clear();  // the user is looking at the window, which lists them
    return std::nullopt;
  }
  if (pending_.empty()) return std::nullopt;
  if (now - last_pending_ < timing_.quiet && now - first_pending_ < timing_.longest) return std::nullopt;
  Notice notice = notice_for(pending_);
  pending_.clear();
  return notice;
}

}  // namespace shell
