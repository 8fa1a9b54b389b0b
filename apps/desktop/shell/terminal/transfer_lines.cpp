/*
 * Turns transfer snapshots and history rows into the terminal receiver's lines: one per received,
 * failed or interrupted file, a status line for active transfers, and a closing line per
 * unfinished file. FileReports remembers what it already reported between calls, so each look
 * prints only what is new. PendingLines is a bounded queue guarded by a mutex, filled from another
 * thread and emptied by the main loop.
 */
#include "terminal/transfer_lines.hpp"

#include "base/plural.hpp"

#include <algorithm>
#include <ctime>
#include <utility>
#include <string_view>

#include "notices/failures.hpp"

namespace shell {

namespace {

// Local wall-clock time as HH:MM:SS; the 16-byte buffer leaves room for the eight characters and
// the terminator.
std::string local_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

}  // namespace


std::string completed_line(const server::TransferView& file) {
  // A file that was already in the folder gets the repeat wording, with no speed or hash.
  if (file.repeat) return local_time(file.last_activity) + "  " + repeat_text(file.name) + "  " + format_size(file.size);
  // A speed only when it was measured over a second or more.
  const std::string speed = file.bytes_per_second > 0 ? "  " + format_size(file.bytes_per_second) + "/с" : "";
  // Only the first 12 hex digits of the hash are shown.
  return local_time(file.last_activity) + "  получен  " + file.name + "  " + format_size(file.size) + speed +
         "  sha256 " + file.sha256.substr(0, 12);
}

std::string completed_line(const server::HistoryRow& file) {
  // finished_ms counts milliseconds since the epoch; history rows carry no speed or hash, so their
  // lines are shorter.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(file.finished_ms));
  const std::string when = local_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  if (file.repeat) return when + "  " + repeat_text(file.name) + "  " + format_size(file.size);
  return when + "  получен  " + file.name + "  " + format_size(file.size);
}

std::string repeat_text(const std::string& name) { return "уже был в папке: " + name; }

std::string failed_line(const server::TransferView& file) {
  return local_time(file.last_activity) + "  не получен  " + file.name + "  " + format_size(file.size) + "  " +
         failure_text(file.reason);
}

std::string interrupted_line(const server::TransferView& file) {
  // left_over picks the wording; received is capped at size, so the shown amount never exceeds the
  // total.
  return local_time(file.last_activity) + (file.left_over ? "  не завершён: ждём телефон  " : "  прервано: ждём телефон  ") + file.name + "  " +
         format_size(std::min(file.received, file.size)) + " из " + format_size(file.size);
}

std::string status_text(const std::vector<server::TransferView>& active) {
  if (active.empty()) return {};
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t rate = 0;
  bool silent = true;
  for (const auto& t : active) {
    size += t.size;
    received += std::min(t.received, t.size);
    if (t.state == server::TransferState::receiving) {
      rate += t.bytes_per_second;
      silent = false;
    }
  }
  // Example: 100 and 300 bytes with 50 and 150 received gives 200 * 100 / 400 = 50 %; an empty
  // total counts as 100 %.
  const std::uint64_t percent = size > 0 ? received * 100 / size : 100;
  std::string text = active.size() == 1 ? "приём: " + active.front().name + " "
                                        : "приём " + counted(active.size(), "файла", "файлов", "файлов") + ": ";
  text += std::to_string(percent) + " %";
  // No speed yet in the first moments of a file: nothing to say then.
  if (silent) {
    text += " · ожидание";
  } else if (rate > 0) {
    // Remaining time is the bytes still missing divided by the summed rate of receiving files;
    // with a rate of zero only the percentage is shown.
    text += " · " + format_size(rate) + "/с · ещё " + format_duration((size - received) / rate);
  }
  return text;
}

std::vector<std::string> FileReports::lines(const server::TransfersSnapshot& snapshot, const History& history) {
  std::vector<std::string> out;
  // The clamp keeps `unseen` at zero if the remembered count is ahead of the snapshot's.
  const std::uint64_t first_unseen = std::min(seen_completed_, snapshot.completed);
  const std::uint64_t unseen = snapshot.completed - first_unseen;
  const auto recent = server::newly_completed(snapshot, seen_completed_);
  // Completions missing from the recent list are fetched from history, newest first within the
  // room left. Example: 26 older with room for 6 gives one summary line for 20, then history rows
  // from first_unseen + 20.
  if (unseen > recent.size()) {
    const std::uint64_t older = unseen - recent.size();
    const std::uint64_t room = max_lines_per_look > recent.size() ? max_lines_per_look - recent.size() : 0;
    const std::uint64_t shown = std::min<std::uint64_t>(older, room);
    if (older > shown) out.push_back("… получено ещё " + counted(older - shown, "файл", "файла", "файлов") + " (не показаны)");
    for (const auto& row : history(first_unseen + (older - shown), shown)) out.push_back(completed_line(row));
  }
  for (const auto& file : recent) out.push_back(completed_line(file));
  // Only the failures still listed are remembered: the set stays as small
  // as the list, and a row that left and failed again is said again.
  std::set<std::uint64_t> failed_now;
  // The finished list is walked from its end; a failure is printed only the first time its id
  // appears.
  for (auto it = snapshot.finished.rbegin(); it != snapshot.finished.rend(); ++it) {
    if (it->state != server::TransferState::failed) continue;
    failed_now.insert(it->id);
    if (!reported_failures_.contains(it->id)) out.push_back(failed_line(*it));
  }
  reported_failures_ = std::move(failed_now);
  // A phone that went away mid-file: said once, until it resumes.
  std::set<std::uint64_t> interrupted_now;
  for (const auto& file : snapshot.interrupted) {
    interrupted_now.insert(file.id);
    if (!reported_interruptions_.contains(file.id)) out.push_back(interrupted_line(file));
  }
  reported_interruptions_ = std::move(interrupted_now);
  return out;
}

void PendingLines::push(std::string line) {
  const std::lock_guard lock(mutex_);
  // At the limit the oldest line is dropped and counted, so a flood of lines cannot grow the
  // queue.
  if (lines_.size() >= limit_) {
    lines_.pop_front();
    ++dropped_;
  }
  lines_.push_back(std::move(line));
}

std::vector<std::string> PendingLines::take() {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The dropped count goes first and ends in "\n" like the captured lines; std::exchange resets it
  // for the next take.
  if (dropped_ > 0) out.push_back("строк не показано: " + std::to_string(std::exchange(dropped_, 0)) + "\n");
  out.insert(out.end(), std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}


// The line printed at shutdown for each active or interrupted file; received is capped at size.
std::string unfinished_line(const server::TransferView& file) {
  return "не завершён: " + file.name + " — " + format_size(std::min(file.received, file.size)) + " из " +
         format_size(file.size);
}

}  // namespace shell
