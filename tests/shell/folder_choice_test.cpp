// Which folder a launch receives into, how it is shown, and the settings
// file that keeps the user's choice.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "places/default_dir.hpp"
#include "fixture.hpp"
#include "scoped_env.hpp"
#include "places/file_choices.hpp"
#include "places/settings.hpp"

namespace {

using namespace shell;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The table follows plan_folder's order: a --folder flag wins and is the only source marked to
// keep; a non-empty DROP_DIR applies to this run alone; a kept choice is used only if its folder
// exists; otherwise the downloads folder. For a kept folder that is gone, dir falls back to
// downloads while missing carries the resolved path, so a notice can name it.
TEST(PlanFolder, FlagThenDropDirThenAnExistingKeptChoiceThenTheDownloads) {
  TempDir home;
  // Only Фото is created, so kept choices naming it resolve, while "~/gone" and the stick path do
  // not exist and fall back to downloads.
  std::filesystem::create_directories(home.path() / "Фото");
  const auto downloads = home.path() / "Загрузки";
  struct Case {
    std::optional<std::filesystem::path> flag;
    std::optional<std::string> drop;
    std::optional<std::string> kept;
    std::filesystem::path dir;
    bool keep;
    std::optional<std::filesystem::path> missing;
  };
  // Columns follow Case: flag, DROP_DIR, kept text, expected dir, expected keep, expected missing.
  // In the "~/gone" row the tilde is expanded against home, so missing is home/gone rather than
  // the literal text.
  const Case cases[] = {
      {"/srv/inbox", "/tmp/drop", "~/Фото", "/srv/inbox", true, std::nullopt},
      {std::nullopt, "/tmp/drop", "~/Фото", "/tmp/drop", false, std::nullopt},       // DROP_DIR: this run only
      {std::nullopt, "", "~/Фото", home.path() / "Фото", false, std::nullopt},        // an empty DROP_DIR is unset
      {std::nullopt, std::nullopt, home.path() / "Фото", home.path() / "Фото", false, std::nullopt},
      {std::nullopt, std::nullopt, "Фото", home.path() / "Фото", false, std::nullopt},  // relative: under home
      {std::nullopt, std::nullopt, "/media/u/STICK/DCIM", downloads, false, "/media/u/STICK/DCIM"},
      {std::nullopt, std::nullopt, "~/gone", downloads, false, home.path() / "gone"},
      {std::nullopt, std::nullopt, "", downloads, false, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, downloads, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const FolderPlan plan = plan_folder({c.flag, c.drop, c.kept, home.path(), downloads});
    // The kept column is streamed so a failing row can be told apart; "-" marks a row with no kept
    // value.
    EXPECT_EQ(plan.dir, c.dir) << c.kept.value_or("-");
    EXPECT_EQ(plan.keep, c.keep) << c.kept.value_or("-");
    EXPECT_EQ(plan.missing, c.missing) << c.kept.value_or("-");
  }
  // Resolving a missing kept choice must not create it, so the fallback leaves the gone folder
  // absent.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "gone")) << "a missing kept folder was made again";
  // A relative --folder is kept as the absolute folder it meant.
  EXPECT_EQ(plan_folder({"inbox", std::nullopt, std::nullopt, home.path(), downloads}).dir,
            std::filesystem::current_path() / "inbox");
}

// The same rules through the process environment: plan_folder(std::nullopt) takes home, DROP_DIR
// and the kept choice from the environment and the settings file. DROP_DIR and USERPROFILE are
// cleared so the tester's own values cannot change the result.
TEST(PlanFolder, ReadsTheKeptChoiceFromTheUsersSettingsAndDropDirIsNotKept) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "cfg").c_str());
  ScopedEnv drop("DROP_DIR", nullptr);
  ScopedEnv profile("USERPROFILE", nullptr);
  std::filesystem::create_directories(home.path() / "kept");
  ASSERT_TRUE(SettingsFile().set("folder", (home.path() / "kept").string()));
  // The file is placed under XDG_CONFIG_HOME/lumaport/settings.conf, and its folders are made by
  // the first set.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "cfg" / "lumaport" / "settings.conf"));
  EXPECT_EQ(plan_folder(std::nullopt).dir, home.path() / "kept");
  {
    // DROP_DIR overrides only inside this scope, and the check after the scope shows it never
    // replaced the kept folder.
    ScopedEnv set("DROP_DIR", (home.path() / "drop").c_str());
    EXPECT_EQ(plan_folder(std::nullopt).dir, home.path() / "drop");
  }
  EXPECT_EQ(SettingsFile().get("folder"), (home.path() / "kept").string());
}

// settings_value skips comment and blank lines, matches a key whole (folderx is not folder), trims
// spaces around key and value, splits only at the first '=', and takes the last matching line.
// with_setting rewrites the first matching line in place, drops later duplicates, and appends
// key=value with a newline when the key is absent.
TEST(Settings, ValuesAreReadAndSetKeepingEverythingElse) {
  const std::string text = "# mine\nport = 53117\n\nfolder=/a\nunknown=x\nfolder = /b \n";
  EXPECT_EQ(settings_value(text, "folder"), "/b") << "the last line wins, trimmed";
  EXPECT_EQ(settings_value(text, "port"), "53117");
  EXPECT_EQ(settings_value(text, "missing"), std::nullopt);
  EXPECT_EQ(settings_value("# folder=/c\nfolderx=/d\n", "folder"), std::nullopt);
  EXPECT_EQ(settings_value("folder=/with = sign", "folder"), "/with = sign");
  // Example: folder=/a becomes folder=/new where it stood, the later "folder = /b " line is
  // removed, and the comment, port, blank line and unknown=x stay as written.
  EXPECT_EQ(with_setting(text, "folder", "/new"), "# mine\nport = 53117\n\nfolder=/new\nunknown=x\n");
  EXPECT_EQ(with_setting("# mine", "folder", "/new"), "# mine\nfolder=/new\n");
  EXPECT_EQ(with_setting("", "folder", "/new"), "folder=/new\n");
}

TEST(Settings, AFileThatCannotBeWrittenOrAValueWithALineBreakIsNotKept) {
  TempDir dir;
  const SettingsFile settings(dir.path() / "lumaport" / "settings.conf");
  // A value with a line break is refused before anything is written, since it would add a second
  // line, here port=1, to the file.
  EXPECT_FALSE(settings.set("folder", "/a\nport=1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lumaport" / "settings.conf"));
  ASSERT_TRUE(settings.set("folder", "/a"));
  // The written file gets no read permission for others.
  EXPECT_EQ((std::filesystem::status(dir.path() / "lumaport" / "settings.conf").permissions() &
             std::filesystem::perms::others_read),
            std::filesystem::perms::none);
  // A regular file named blocker stands where a folder is needed, so the parent cannot be made and
  // set returns false.
  testing_support::write_file(dir.path() / "blocker", "x");
  EXPECT_FALSE(SettingsFile(dir.path() / "blocker" / "settings.conf").set("folder", "/a"));
  // With no path, set reports failure and get finds nothing.
  EXPECT_FALSE(SettingsFile(std::nullopt).set("folder", "/a"));
  EXPECT_EQ(SettingsFile(std::nullopt).get("folder"), std::nullopt);
}

// Two writers at once, in threads and in another process (a folder choice
// and a port kept on the pool; two receivers): every key each wrote is
// there at the end, none lost to the other's read-change-write.
TEST(Settings, TwoWritersAtOnceLoseNoKey) {
  TempDir dir;
  const auto file = dir.path() / "settings.conf";
  constexpr int rounds = 150;
  // Each set makes a fresh SettingsFile, so every write is a whole read-change-write of the file;
  // 150 rounds per writer give many chances to interleave.
  const auto write = [&](const std::string& who) {
    for (int i = 0; i < rounds; ++i) SettingsFile(file).set(who + std::to_string(i), std::to_string(i));
  };
  // The fork happens before the threads start, so the child copies a single-threaded process; it
  // writes its own keys and leaves with _exit, running none of the parent's exit handlers.
  const pid_t other = ::fork();
  if (other == 0) {
    write("process");
    ::_exit(0);
  }
  std::thread a(write, "a");
  std::thread b(write, "b");
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  const std::string text = read_file(file);
  int lost = 0;
  // Each key whoN must read back as N; a missing or stale key counts as lost, over 3 × 150 = 450
  // keys.
  for (const std::string who : {"a", "b", "process"}) {
    for (int i = 0; i < rounds; ++i) lost += settings_value(text, who + std::to_string(i)) != std::to_string(i);
  }
  EXPECT_EQ(lost, 0);
}

// receive_policy reads file_dates and duplicates; only the exact lowercase words "arrival" and
// "keep" change the defaults of original dates and removed duplicates. The file is rewritten
// before each case and read again through the same SettingsFile.
TEST(Settings, FileDatesAndRepeatsAsTheUserWroteThem) {
  testing_support::TempDir dir;
  const SettingsFile settings(dir.path() / "settings.conf");
  struct Case {
    const char* text;
    server::FileDates dates;
    bool keep_duplicates;
  };
  const Case cases[] = {
      {"", server::FileDates::original, false},
      {"file_dates=arrival\n", server::FileDates::arrival, false},
      {"file_dates = arrival\nduplicates = keep\n", server::FileDates::arrival, true},
      {"file_dates=original\nduplicates=remove\n", server::FileDates::original, false},
      {"file_dates=Arrival\nduplicates=yes\n", server::FileDates::original, false},  // unknown: the default
      {"file_dates=arrival\nfile_dates=original\n", server::FileDates::original, false},  // the last line wins
  };
  for (const Case& c : cases) {
    testing_support::write_file(dir.path() / "settings.conf", c.text);
    const server::ReceivePolicy policy = receive_policy(settings);
    EXPECT_EQ(policy.dates, c.dates) << c.text;
    EXPECT_EQ(policy.keep_duplicates, c.keep_duplicates) << c.text;
  }
}

// short_folder replaces the home prefix with ~ only at a path component boundary, so /home/user2
// stays whole, and shows a removable disk from its volume name under /media/<user>/,
// /run/media/<user>/ and /Volumes/; /media/u with no volume stays as given.
TEST(ShortFolder, HomeAndRemovableDisksAsAPersonReadsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/Загрузки", "~/Загрузки"},
      {"/home/u", "~"},
      {"/home/u/", "~"},
      {"/home/user2/x", "/home/user2/x"},  // not under /home/u
      {"/media/u/KINGSTON", "KINGSTON"},
      {"/media/u/KINGSTON/DCIM/Фото", "KINGSTON/DCIM/Фото"},
      {"/run/media/u/SD/x", "SD/x"},
      {"/Volumes/Untitled/Photos", "Untitled/Photos"},
      {"/media/u", "/media/u"},
      {"/srv/inbox", "/srv/inbox"},
  };
  for (const auto& [dir, shown] : cases) EXPECT_EQ(short_folder(dir, "/home/u"), shown) << dir;
  // Both notices use the short forms of their folders.
  EXPECT_EQ(missing_folder_notice("/media/u/KINGSTON/Фото", "/home/u/Загрузки", "/home/u"),
            "Папка KINGSTON/Фото недоступна: файлы сохраняются в ~/Загрузки");
  EXPECT_EQ(unwritable_folder_notice("/media/u/SD", "/home/u"), "В папку SD нельзя записать: выберите другую");
}

}  // namespace
