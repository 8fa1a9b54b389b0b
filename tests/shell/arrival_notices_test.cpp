// When the desktop is told that files arrived: in the background only, one
// notice per burst.
#include <gtest/gtest.h>

#include "notices/arrival_notices.hpp"
#include "linux/notification_markup.hpp"

namespace {

using namespace shell;
using namespace std::chrono_literals;
using server::TransferState;

// A snapshot after `names` completed (newest last), all complete; a name
// written "!a.jpg" is a repeat of a.jpg, already in the folder.
server::TransfersSnapshot after(const std::vector<std::string>& names) {
  // Built newest first: each name is inserted at the front, so the last name given becomes
  // finished[0]; completed counts the repeats too.
  server::TransfersSnapshot s;
  for (const auto& name : names) {
    server::TransferView v;
    v.repeat = name.front() == '!';
    v.name = v.repeat ? name.substr(1) : name;
    v.state = TransferState::complete;
    s.finished.insert(s.finished.begin(), v);
  }
  s.completed = names.size();
  return s;
}

// Each case replays its steps on a fresh ArrivalNotices with waits of 1500 and 4000 ms, passing
// start plus at_ms as the time, so no step waits for real.
TEST(ArrivalNotices, Sequences) {
  struct Step {
    int at_ms;
    std::vector<std::string> completed;  // all completed so far
    bool active;
    std::optional<std::string> notice;  // "title|body"
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<std::string> six = {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg", "6.jpg"};
  // As the cases show, a burst is told once 1500 ms pass with nothing new (quiet from 0, told at
  // 1600 but not at 1000) or 4000 ms after it began even while files keep coming (told at 4000
  // with five files); a notice names three files and counts the rest, repeats of a file already
  // there are not told, and files completed while the window was in front are left out.
  const Case cases[] = {
      {"one file in the background, told once the burst is over",
       {{0, {"a.jpg"}, false, {}}, {1000, {"a.jpg"}, false, {}}, {1600, {"a.jpg"}, false, "Получен файл|a.jpg"},
        {5000, {"a.jpg"}, false, {}}}},
      {"a burst gives one notice that counts",
       {{0, {"1.jpg"}, false, {}}, {500, {"1.jpg", "2.jpg"}, false, {}}, {1000, six, false, {}},
        {2600, six, false, "Получено файлов: 6|1.jpg, 2.jpg, 3.jpg и ещё 3"}}},
      {"the window in front: nothing to tell",
       {{0, {"a.jpg"}, true, {}}, {3000, {"a.jpg"}, false, {}}}},
      {"the window comes to front before the burst ends: dropped",
       {{0, {"a.jpg"}, false, {}}, {500, {"a.jpg"}, true, {}}, {3000, {"a.jpg"}, false, {}}}},
      {"a long burst is told after the longest wait, the rest later",
       {{0, {"1.jpg"}, false, {}}, {1000, {"1.jpg", "2.jpg"}, false, {}},
        {2000, {"1.jpg", "2.jpg", "3.jpg"}, false, {}}, {3000, {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}, false, {}},
        {4000, {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}, false, "Получено файлов: 5|1.jpg, 2.jpg, 3.jpg и ещё 2"},
        {4500, six, false, {}}, {6100, six, false, "Получен файл|6.jpg"}}},
      {"a repeat of a file already there is nothing new to tell",
       {{0, {"a.jpg"}, false, {}}, {1600, {"a.jpg"}, false, "Получен файл|a.jpg"},
        {2000, {"a.jpg", "!a.jpg"}, false, {}}, {5000, {"a.jpg", "!a.jpg"}, false, {}},
        {5100, {"a.jpg", "!a.jpg", "!a.jpg", "b.jpg"}, false, {}},
        {6700, {"a.jpg", "!a.jpg", "!a.jpg", "b.jpg"}, false, "Получен файл|b.jpg"}}},
      {"files from before the window went to the background are not told",
       {{0, {"a.jpg", "b.jpg"}, true, {}}, {500, {"a.jpg", "b.jpg", "c.jpg"}, false, {}},
        {2100, {"a.jpg", "b.jpg", "c.jpg"}, false, "Получен файл|c.jpg"}}},
  };
  for (const auto& c : cases) {
    ArrivalNotices notices({1500ms, 4000ms});
    const auto start = ArrivalNotices::Clock::now();
    for (const auto& step : c.steps) {
      const auto snapshot = after(step.completed);
      const auto notice = notices.update(&snapshot, step.active, start + std::chrono::milliseconds(step.at_ms));
      const std::optional<std::string> shown =
          notice ? std::optional<std::string>(notice->title + "|" + notice->body) : std::nullopt;
      EXPECT_EQ(shown, step.notice) << c.what << " at " << step.at_ms << " ms";
    }
  }
}

// With no session there is no snapshot, and update gives no notice.
TEST(ArrivalNotices, NoSessionYetIsNothingToTell) {
  ArrivalNotices notices;
  EXPECT_FALSE(notices.update(nullptr, false, ArrivalNotices::Clock::now()));
}

// A phone names files as it likes; a markup-reading notification server
// must show those names as they are.
TEST(NotificationMarkup, NamesShowAsTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"<b>Срочно<b> & <i>откройте<i>.jpg", "&lt;b&gt;Срочно&lt;b&gt; &amp; &lt;i&gt;откройте&lt;i&gt;.jpg"},
      {"\"quoted\" and 'single'.txt", "&quot;quoted&quot; and &#39;single&#39;.txt"},
      {"&amp;.txt", "&amp;amp;.txt"},  // already escaped-looking text stays text
      {"a.txt, b.txt, c.txt", "a.txt, b.txt, c.txt"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(escape_notification_markup(name), shown) << name;
}

}  // namespace
