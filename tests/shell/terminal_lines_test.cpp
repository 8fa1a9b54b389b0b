// What the terminal receiver prints about files: sizes, the line per file,
// and the status line.
#include <gtest/gtest.h>

#include "terminal/transfer_lines.hpp"
#include "transfer_view.hpp"

namespace {

using namespace shell;
using server::TransferState;
using server::TransferView;
using testing_support::transfer_view;

TEST(FormatSize, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 Б"},           {17, "17 Б"},          {999, "999 Б"},       {1000, "1,0 КБ"},
      {2048, "2,0 КБ"},     {99'949, "99,9 КБ"},   {100'000, "100 КБ"},  {999'499, "999 КБ"},
      {999'960, "1,0 МБ"},  {3'200'000, "3,2 МБ"}, {209'715'200, "210 МБ"}, {1'400'000'000, "1,4 ГБ"},
      {4'000'000'000'000'000, "4000 ТБ"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}


TEST(CompletedLine, NameSizeSpeedAndTwelveDigitsOfTheDigest) {
  TransferView done = transfer_view(1, "IMG_0001.JPG", 3'200'000, 3'200'000, TransferState::complete, 15'000'000);
  done.sha256 = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";
  const std::string line = completed_line(done);
  EXPECT_EQ(line.substr(8), "  получен  IMG_0001.JPG  3,2 МБ  15,0 МБ/с  sha256 1a2b3c4d5e6f");
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
}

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
