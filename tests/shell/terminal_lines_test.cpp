// What the terminal receiver prints about files: sizes, the line per file,
// and the status line.
#include <gtest/gtest.h>

#include "base/plural.hpp"
#include "bridge/activity.hpp"
#include "terminal/transfer_lines.hpp"
#include "transfer_view.hpp"

namespace {

using namespace shell;
using server::TransferState;
using server::TransferView;
using testing_support::transfer_view;

// format_size uses decimal units with a comma mark: one decimal below 100 in a unit, whole numbers
// from 100, and ТБ as the largest unit. 2048 is 2,048 КБ, shown "2,0 КБ". Rounding carries upward:
// 999 960 is 999,96 КБ, which rounds to 1000 and shows as "1,0 МБ", while 999 499 stays "999 КБ";
// 4·10^15 bytes is "4000 ТБ".
TEST(FormatSize, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 Б"},           {17, "17 Б"},          {999, "999 Б"},       {1000, "1,0 КБ"},
      {2048, "2,0 КБ"},     {99'949, "99,9 КБ"},   {100'000, "100 КБ"},  {999'499, "999 КБ"},
      {999'960, "1,0 МБ"},  {3'200'000, "3,2 МБ"}, {209'715'200, "210 МБ"}, {1'400'000'000, "1,4 ГБ"},
      {4'000'000'000'000'000, "4000 ТБ"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}


// completed_line begins with an 8-character clock whose colons sit at 2 and 5, so checks compare
// from index 8. After name and size comes the speed only when bytes_per_second is non-zero (15 000
// 000 gives "15,0 МБ/с"), then the first 12 hex digits of sha256.
TEST(CompletedLine, NameSizeSpeedAndTwelveDigitsOfTheDigest) {
  TransferView done = transfer_view(1, "IMG_0001.JPG", 3'200'000, 3'200'000, TransferState::complete, 15'000'000);
  done.sha256 = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";
  const std::string line = completed_line(done);
  EXPECT_EQ(line.substr(8), "  получен  IMG_0001.JPG  3,2 МБ  15,0 МБ/с  sha256 1a2b3c4d5e6f");
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  done.bytes_per_second = 0;  // landed in under a second: no speed to say
  EXPECT_EQ(completed_line(done).substr(8), "  получен  IMG_0001.JPG  3,2 МБ  sha256 1a2b3c4d5e6f");
}

// A repeat, from a live view or a history row's last field, is reported as already in the folder
// with size and no speed or digest; a history row that is not a repeat gives the ordinary line
// without speed or digest.
TEST(CompletedLine, ARepeatNamesTheFileAlreadyThere) {
  TransferView repeat = transfer_view(2, "IMG_0001.JPG", 3'200'000, 3'200'000, TransferState::complete, 15'000'000);
  repeat.repeat = true;
  EXPECT_EQ(completed_line(repeat).substr(8), "  уже был в папке: IMG_0001.JPG  3,2 МБ");
  const server::HistoryRow row{2, "IMG_0001.JPG", 3'200'000, 1'765'000'000'000, true};
  EXPECT_EQ(completed_line(row).substr(8), "  уже был в папке: IMG_0001.JPG  3,2 МБ");
  const server::HistoryRow first{1, "IMG_0001.JPG", 3'200'000, 1'765'000'000'000, false};
  EXPECT_EQ(completed_line(first).substr(8), "  получен  IMG_0001.JPG  3,2 МБ");
}

// Each failed line has the full size, 4 300 000 000 shown as "4,3 ГБ", then the reason words.
TEST(FailedLine, EachReasonInRussian) {
  const std::pair<server::FailureReason, const char*> cases[] = {
      {server::FailureReason::no_room, "нет места на диске"},
      {server::FailureReason::too_large, "слишком большой для этого диска"},
      {server::FailureReason::folder_unavailable, "папка недоступна"},
      {server::FailureReason::disk_error, "ошибка диска"},
  };
  for (const auto& [reason, words] : cases) {
    TransferView failed = transfer_view(2, "VID_0001.MP4", 4'300'000'000, 0, TransferState::failed);
    failed.reason = reason;
    EXPECT_EQ(failed_line(failed).substr(8), std::string("  не получен  VID_0001.MP4  4,3 ГБ  ") + words);
  }
}

// One file: percent, then speed and remaining time when speed is non-zero, or "ожидание" when
// stalled. Example: 40 of 300 MB is 13 %, and 260 000 000 left at 10 000 000 B/s is 26 s, "0:26".
// For two files the percent is over their sum, 100 of 400 is 25 %, and only the receiving file's
// 1000 B/s is shown; a zero-size file counts as 100 %.
TEST(StatusText, Table) {
  using S = TransferState;
  struct Case {
    std::vector<TransferView> active;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{transfer_view(1, "a.mov", 200, 50, S::receiving, 2'000'000)}, "приём: a.mov 25 % · 2,0 МБ/с · ещё 0:00"},
      {{transfer_view(1, "v.mp4", 300'000'000, 40'000'000, S::receiving, 10'000'000)},
       "приём: v.mp4 13 % · 10,0 МБ/с · ещё 0:26"},
      {{transfer_view(1, "a.mov", 200, 0, S::receiving, 0)}, "приём: a.mov 0 %"},
      {{transfer_view(1, "a.mov", 200, 50, S::stalled, 2'000'000)}, "приём: a.mov 25 % · ожидание"},
      {{transfer_view(1, "a", 100, 100, S::receiving, 1000), transfer_view(2, "b", 300, 0, S::stalled, 5000)},
       "приём 2 файлов: 25 % · 1,0 КБ/с · ещё 0:00"},
      {{transfer_view(1, "empty", 0, 0, S::receiving, 0)}, "приём: empty 100 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.active), c.text);
}

// format_duration gives m:ss under an hour (725 is 12:05) and h:mm:ss from an hour (3723 is
// 1:02:03). interrupted_line starts with the clock, unfinished_line does not, hence the different
// checks.
TEST(TerminalLines, DurationsAndUnfinishedFiles) {
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0:00"}, {26, "0:26"}, {65, "1:05"}, {725, "12:05"}, {3723, "1:02:03"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration(seconds), text);
  EXPECT_EQ(interrupted_line(transfer_view(1, "VID_0001.MP4", 300'000'000, 120'000'000, TransferState::interrupted))
                .substr(8),
            "  прервано: ждём телефон  VID_0001.MP4  120 МБ из 300 МБ");
  EXPECT_EQ(unfinished_line(transfer_view(1, "VID_0001.MP4", 300'000'000, 120'000'000, TransferState::receiving)),
            "не завершён: VID_0001.MP4 — 120 МБ из 300 МБ");
}

}  // namespace

namespace {

using namespace shell;
using server::TransferState;
using testing_support::transfer_view;

// The form follows the last digit, except that last two digits 11 to 14 take "файлов": 21 and 1001
// take "файл", 111 and 112 "файлов". The status line uses another set after its count, so 21 gives
// "файла" just as 2 gives "файлов" above.
TEST(Counted, RussianFormsAfterACount) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 файлов"},    {1, "1 файл"},      {2, "2 файла"},     {4, "4 файла"},       {5, "5 файлов"},
      {11, "11 файлов"},  {12, "12 файлов"},  {14, "14 файлов"},  {20, "20 файлов"},    {21, "21 файл"},
      {22, "22 файла"},   {25, "25 файлов"},  {101, "101 файл"},  {111, "111 файлов"},  {112, "112 файлов"},
      {1001, "1001 файл"}, {1004, "1004 файла"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(counted(n, "файл", "файла", "файлов"), text) << n;
  std::vector<server::TransferView> many;
  for (int i = 1; i <= 21; ++i) many.push_back(transfer_view(i, "f", 100, 0, TransferState::receiving, 0));
  EXPECT_TRUE(status_text(many).starts_with("приём 21 файла: ")) << status_text(many);
}

// Snapshots as the terminal looks at them: every completed file is said
// once, even a burst of more than the snapshot's rows between two looks,
// up to a bound per look; failures and interruptions once each.
TEST(FileReports, EachFileOnceAndBoundedPerLook) {
  // history holds every completed file, and rows(from, limit) pages it by offset and limit, so
  // reports can fetch completions the 100-row snapshot has already dropped.
  std::vector<server::HistoryRow> history;
  const auto rows = [&](std::size_t from, std::size_t limit) {
    std::vector<server::HistoryRow> out;
    for (std::size_t i = from; i < std::min(history.size(), from + limit); ++i) out.push_back(history[i]);
    return out;
  };
  server::TransfersSnapshot snapshot;
  // Each completion is appended to history, put newest-first into finished with the oldest dropped
  // beyond 100, and counted in completed.
  const auto complete = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = history.size() + 1;
      history.push_back({id, "IMG_" + std::to_string(id) + ".JPG", 1000, 0});
      auto view = transfer_view(id, history.back().name, 1000, 1000, TransferState::complete);
      snapshot.finished.insert(snapshot.finished.begin(), view);
      if (snapshot.finished.size() > 100) snapshot.finished.pop_back();  // the snapshot keeps 100
      ++snapshot.completed;
    }
  };
  // Each line is reduced to its IMG_n.JPG part so the clock prefix is ignored; a line without one
  // is kept whole.
  const auto names = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      const auto at = line.find("IMG_");
      out.push_back(at == std::string::npos ? line : line.substr(at, line.find(".JPG") + 4 - at));
    }
    return out;
  };
  FileReports reports;
  complete(3);
  EXPECT_EQ(names(reports.lines(snapshot, rows)), (std::vector<std::string>{"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"}));
  EXPECT_TRUE(reports.lines(snapshot, rows).empty()) << "said once";
  // 250 completions exceed the 100 rows the snapshot keeps, so the 150 oldest must come from
  // history; all 250 must still appear in order, IMG_4 to IMG_253, none twice.
  complete(250);  // between two looks
  auto burst = names(reports.lines(snapshot, rows));
  ASSERT_EQ(burst.size(), 250u);
  EXPECT_EQ(burst.front(), "IMG_4.JPG");
  EXPECT_EQ(burst.back(), "IMG_253.JPG");
  for (std::size_t i = 1; i < burst.size(); ++i) EXPECT_NE(burst[i], burst[i - 1]);
  // Beyond the bound, one leading line counts the 150 skipped oldest files and the newest
  // max_lines_per_look are listed, ending with the latest.
  complete(FileReports::max_lines_per_look + 150);
  const auto flood = reports.lines(snapshot, rows);
  ASSERT_EQ(flood.size(), FileReports::max_lines_per_look + 1);
  EXPECT_EQ(flood.front(), "… получено ещё 150 файлов (не показаны)");
  EXPECT_NE(flood.back().find("IMG_" + std::to_string(history.size()) + ".JPG"), std::string::npos);

  // A failure is said once while listed; gone and failed again, again.
  auto failed = transfer_view(9001, "VID.mp4", 10, 0, TransferState::failed);
  // completed is unchanged here, so only the failure line appears; it is said while listed,
  // forgotten once it leaves finished, and said again when listed again.
  failed.reason = server::FailureReason::no_room;
  snapshot.finished.insert(snapshot.finished.begin(), failed);
  EXPECT_EQ(reports.lines(snapshot, rows).size(), 1u);
  EXPECT_TRUE(reports.lines(snapshot, rows).empty());
  snapshot.finished.erase(snapshot.finished.begin());
  EXPECT_TRUE(reports.lines(snapshot, rows).empty());
  snapshot.finished.insert(snapshot.finished.begin(), failed);
  EXPECT_EQ(reports.lines(snapshot, rows).size(), 1u);
}

TEST(PendingLines, BoundedOldestDroppedAndCounted) {
  // With room for 3, pushing 5 drops the 2 oldest; take puts the dropped count first as its own
  // line, then empties the buffer and the count.
  PendingLines pending(3);
  for (int i = 1; i <= 5; ++i) pending.push("line " + std::to_string(i) + "\n");
  EXPECT_EQ(pending.take(), (std::vector<std::string>{"строк не показано: 2\n", "line 3\n", "line 4\n", "line 5\n"}));
  EXPECT_TRUE(pending.take().empty());
  pending.push("next\n");
  EXPECT_EQ(pending.take(), std::vector<std::string>{"next\n"});
}

}  // namespace

namespace {

// The close question names what it counts, and the file a person waits for.
TEST(CloseQuestion, NamesTheFilesAndTheOneWithMostLeft) {
  using S = TransferState;
  // The named file is the one with most bytes left: VID has 36 000 000 left at 64 %, against IMG's
  // 100 000. The ellipsis after the percent appears with two files, not with one, and an empty
  // list counts 0.
  const std::vector<TransferView> two = {transfer_view(1, "IMG_0001.JPG", 3'000'000, 2'900'000, S::receiving, 0),
                                         transfer_view(2, "VID_0003.mp4", 100'000'000, 64'000'000, S::stalled, 0)};
  EXPECT_EQ(close_question(arriving_now(two)),
            "Принимается файлов: 2 (VID_0003.mp4 — 64 %…). Прервать приём?\n\n"
            "Полученная часть останется: приём можно продолжить");
  const std::vector<TransferView> one = {transfer_view(1, "a.mov", 200, 50, S::receiving, 0)};
  const std::string question = close_question(arriving_now(one));
  EXPECT_EQ(question.substr(0, question.find('\n')), "Принимается файлов: 1 (a.mov — 25 %). Прервать приём?");
  EXPECT_EQ(arriving_now({}).count, 0u);
}

}  // namespace
