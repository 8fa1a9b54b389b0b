// What the terminal receiver prints about the files it receives.
#pragma once

#include <cstdint>
#include <string>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "base/plural.hpp"
#include "base/sizes.hpp"
#include "state/history.hpp"
#include "state/transfers.hpp"

namespace shell {

// Sizes and durations as the window writes them (base/sizes.hpp).
using server::counted;
using server::format_duration;
using server::format_size;

// One line per received file: local time it completed, stored name, size,
// speed, the first 12 hexadecimal digits of its SHA-256.
// "12:41:07  получен  IMG_0001.JPG  3,2 МБ  15,0 МБ/с  sha256 1a2b3c4d5e6f"
std::string completed_line(const server::TransferView& file);
// The same from the session's list of completed files, for files that
// completed too many at once to be still in the last snapshot's rows:
// "12:41:07  получен  IMG_0001.JPG  3,2 МБ".
// A repeat of a file already in the folder names that one instead:
// "12:41:07  уже был в папке: IMG_0001.JPG  3,2 МБ".
std::string completed_line(const server::HistoryRow& file);
// "уже был в папке: NAME".
std::string repeat_text(const std::string& name);

// One line per file that did not arrive, printed once:
// "12:41:07  не получен  VID_0001.MP4  4,3 ГБ  слишком большой для этого диска"
std::string failed_line(const server::TransferView& file);

// A file whose phone went silent mid-way, printed once:
// "12:41:07  прервано: ждём телефон  VID_0001.MP4  120 МБ из 300 МБ"; one
// an earlier session left unfinished says "не завершён: ждём телефон".
std::string interrupted_line(const server::TransferView& file);

// What is arriving, for the status line a terminal redraws in place; empty
// when nothing is. "приём: IMG_0001.JPG 45 % · 12,3 МБ/с · ещё 0:26" or
// "приём 3 файлов: 45 % · …" ("приём 21 файла"); when every sender has gone silent,
// "ожидание" in place of the speed and the time left.
std::string status_text(const std::vector<server::TransferView>& active);

// What to print about files since the last look, each said once: a line
// per file received (those that completed too many at once to be in the
// snapshot's rows come from the session's list; at most max_lines_per_look
// file lines a look, with a line saying how many were left out),
// a line per failure still listed, a line per transfer gone silent until
// it moves again. Memory stays as small as the snapshot's lists.
class FileReports {
 public:
  using History = std::function<std::vector<server::HistoryRow>(std::size_t from, std::size_t limit)>;
  static constexpr std::size_t max_lines_per_look = 1000;

  std::vector<std::string> lines(const server::TransfersSnapshot& snapshot, const History& history);

 private:
  std::uint64_t seen_completed_ = 0;
  std::set<std::uint64_t> reported_failures_;       // ids of the failed rows printed, still listed
  std::set<std::uint64_t> reported_interruptions_;  // ids said to be interrupted, until they move again
};

// Lines from any thread waiting for a reader that may stall (a terminal
// paused with Ctrl-S): at most `limit`, the oldest dropped; take() says
// how many went ("строк не показано: N") before the rest.
class PendingLines {
 public:
  explicit PendingLines(std::size_t limit) : limit_(limit) {}
  void push(std::string line);
  std::vector<std::string> take();

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::uint64_t dropped_ = 0;
};


// A file left unfinished when the receiver stops:
// "не завершён: VID_0001.MP4 — 120 МБ из 300 МБ".
std::string unfinished_line(const server::TransferView& file);

}  // namespace shell
