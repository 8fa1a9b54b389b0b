// The shell's parts that need no receiver: the receive folder, the XDG
// download folder, launching the opener, bridge messages, embedded assets.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "bridge/assets.hpp"
#include "bridge/bridge_message.hpp"
#include "places/default_dir.hpp"
#include "desktop.hpp"
#include "fixture.hpp"
#include "env.hpp"
#include "launch.hpp"
#include "scoped_env.hpp"
#include "places/xdg_user_dirs.hpp"

namespace {

using namespace shell;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Each row sets DROP_DIR, USERPROFILE and HOME, with a null pointer meaning unset, and the
// expected folder shows the order: a non-empty DROP_DIR wins, then USERPROFILE plus Downloads,
// then HOME plus Downloads, then a relative "./Downloads". An empty USERPROFILE still counts as
// set, so the row with "" gives the bare "Downloads".
TEST(DefaultDir, Table) {
  struct Case {
    const char* drop;
    const char* profile;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/in", "/p", "/h", "/srv/in"},
      {"", "/p", "/h", "/p/Downloads"},
      {nullptr, nullptr, "/h", "/h/Downloads"},
      {nullptr, "", "/h", "Downloads"},
      {nullptr, nullptr, nullptr, "./Downloads"},
      {"\xff", nullptr, "/h", "/h/Downloads"},  // not UTF-8: as if unset
  };
  // XDG_CONFIG_HOME points at an empty directory so a user-dirs.dirs file on the test machine
  // cannot change the table's results.
  TempDir no_config;
  ScopedEnv config("XDG_CONFIG_HOME", no_config.path().c_str());
  for (const auto& c : cases) {
    ScopedEnv drop("DROP_DIR", c.drop);
    ScopedEnv profile("USERPROFILE", c.profile);
    ScopedEnv home("HOME", c.home);
    // The streamed value names the failing row, printing "-" when DROP_DIR is unset.
    EXPECT_EQ(plan_folder(std::nullopt).dir.string(), c.expected) << (c.drop ? c.drop : "-");
  }
}

TEST(DefaultDir, FollowsTheDesktopsDownloadFolder) {
  TempDir home;
  ScopedEnv drop("DROP_DIR", nullptr);
  ScopedEnv profile("USERPROFILE", nullptr);
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  // With XDG_CONFIG_HOME unset, the file is looked for under HOME/.config, so it is written there.
  std::filesystem::create_directories(home / ".config");
  // As xdg-user-dirs writes it on a Russian desktop.
  testing_support::write_file(home / ".config" / "user-dirs.dirs",
                              "# This file is written by xdg-user-dirs-update\n"
                              "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
                              "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  // The $HOME prefix in the file is replaced with the HOME set above, giving the non-ASCII folder
  // name as written.
  EXPECT_EQ(plan_folder(std::nullopt).dir, home.path() / "Загрузки");
  // XDG_CONFIG_HOME, when set, is where the file is looked for.
  TempDir elsewhere;
  testing_support::write_file(elsewhere / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/data/incoming\"\n");
  {
    ScopedEnv moved("XDG_CONFIG_HOME", elsewhere.path().c_str());
    EXPECT_EQ(plan_folder(std::nullopt).dir, std::filesystem::path("/data/incoming"));
  }
  // Once the file is gone, plan_folder falls back to HOME/Downloads.
  std::filesystem::remove(home / ".config" / "user-dirs.dirs");
  EXPECT_EQ(plan_folder(std::nullopt).dir, home.path() / "Downloads") << "no file: the usual name";
}

// xdg_download_dir parses the text of a user-dirs.dirs file against a given home. Only a
// double-quoted value that is absolute or starts with "$HOME/" is taken. Surrounding spaces and
// CRLF are trimmed, backslash-escaped quotes are unescaped, and the last matching line wins.
// "$HOME/" alone means the folder is turned off. "$HOMEWORK" is not read as $HOME. Relative,
// unquoted, commented-out, other-key and empty inputs all give nullopt.
TEST(XdgDownloadDir, Table) {
  const std::filesystem::path home = "/home/anna";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", "/home/anna/Загрузки"},
      {"XDG_DOWNLOAD_DIR=\"/mnt/Files/In\"", "/mnt/Files/In"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/a b\"  \r\n", "/home/anna/a b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/say \\\"hi\\\"\"", "/home/anna/say \"hi\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"", "/home/anna/two"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},          // turned off
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = xdg_download_dir(text, home);
    // The path is turned into a string so nullopt and the expected text can be compared in one
    // step.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, expected) << text;
  }
}

TEST(Launch, RunsDetachedAndLeavesNoZombie) {
  TempDir dir;
  const auto marker = dir / "opened";
  // touch creating the marker shows that the program ran with its argument.
  EXPECT_TRUE(launch_detached("touch", marker.string()));
  // This polls for up to 200 × 10 ms, about two seconds, because launch_detached returns before
  // the program has done its work.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  // waitpid(-1, …, WNOHANG) returning -1 with ECHILD means the test process has no child at all,
  // running or exited, so the launched program is not left behind as a child needing to be reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left to reap";
  EXPECT_EQ(errno, ECHILD);
  // What could not start, or failed at once, is told; what still runs is started.
  EXPECT_FALSE(launch_detached("/nonexistent/program", "x"));
  // A program that starts but exits with a non-zero status right away is also reported as failed.
  EXPECT_FALSE(launch_detached({"sh", "-c", "exit 3"}));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(launch_detached({"sleep", "5"}));
  // sleep 5 still running is reported as started, and the call returns in well under its five
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4)) << "it does not wait for the program";
  // The still-running sleep must not be a child of the test either.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left to reap";
}

TEST(Launch, TheOpenerInheritsNoSocketOrFile) {
  TempDir dir;
  // A stand-in opener first on the search path records what it was given.
  const auto record = dir / "fds";
  // The script lists what each of its open descriptors points to. It writes to a .tmp file and
  // renames it at the end, so the test never reads a half-written list.
  testing_support::write_file(dir / opener_program(),
                              "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + record.string() +
                                  ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  // owner_all makes the script executable, so it can be run through PATH.
  std::filesystem::permissions(dir / opener_program(), std::filesystem::perms::owner_all);
  // What a running receiver holds: a listening socket and an open file,
  // neither marked close-on-exec.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The fcntl call below clears all descriptor flags, so
  // close-on-exec is off and only the launch code can keep the socket out of the child.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  ::fcntl(listener.native_handle(), F_SETFD, 0);
  const auto held = dir / "held-open";
  // Opened without O_CLOEXEC, so the file would be passed on to any program started from this
  // process unless the launch code closes it.
  const int file = ::open(held.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  // PATH is put back straight after the call and not after the wait, so later tests see the normal
  // search path.
  system_opener()(dir.path().string());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(record); }));
  const std::string fds = read_file(record);
  // On Linux, readlink of a socket descriptor gives "socket:[inode]", so any inherited socket
  // would show up here.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(held.string()), std::string::npos) << fds;
  ::close(file);
}

TEST(BridgeMessage, WrongTypesAreArgumentErrorsNeverCrashes) {
  struct Case {
    const char* text;
    const char* kind;  // "call", "drag", "invalid"
    std::optional<std::int64_t> id;
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {R"({"id":7,"name":"qr_state","args":{}})", "call", 7, "qr_state", "{}"},
      {R"({"id":8,"name":"open_url","args":{"url":"https://x"}})", "call", 8, "open_url", R"({"url":"https://x"})"},
      {R"({"id":9,"name":"banner"})", "call", 9, "banner", "{}"},
      {R"({"drag":true})", "drag", std::nullopt, "", ""},
      {R"({"id":3,"name":42})", "invalid", 3, "", ""},         // a number where a string is due
      {R"({"id":4,"name":null,"args":1})", "invalid", 4, "", ""},
      {R"({"id":"5","name":"banner"})", "invalid", std::nullopt, "", ""},  // no usable id: nobody to answer
      {R"({"id":1.5,"name":"banner"})", "invalid", std::nullopt, "", ""},
      {R"({"name":"banner"})", "invalid", std::nullopt, "", ""},
      {R"([1,2])", "invalid", std::nullopt, "", ""},
      {R"(not json)", "invalid", std::nullopt, "", ""},
      {"", "invalid", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // parse_bridge_message returns a variant. The rows check which alternative it holds and, for
    // calls and invalid messages, the id.
    const BridgeMessage m = parse_bridge_message(c.text);
    if (std::string(c.kind) == "call") {
      ASSERT_TRUE(std::holds_alternative<BridgeCall>(m)) << c.text;
      const auto& call = std::get<BridgeCall>(m);
      // Every "call" row gives an id, so dereferencing it is valid there.
      EXPECT_EQ(call.id, *c.id);
      EXPECT_EQ(call.name, c.name);
      // args comes back as JSON text. A message with no args, as in id 9, gets "{}".
      EXPECT_EQ(call.args, c.args);
    } else if (std::string(c.kind) == "drag") {
      EXPECT_TRUE(std::holds_alternative<BridgeDrag>(m)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<BridgeInvalid>(m)) << c.text;
      // An invalid message keeps its id only when that id is an integer, so a reply can be sent. A
      // string id, a fractional id or a missing id gives nullopt.
      EXPECT_EQ(std::get<BridgeInvalid>(m).id, c.id) << c.text;
    }
  }
  for (const auto& [uri, ok] : std::vector<std::pair<std::string, bool>>{
           {"lumaport://app/index.html", true}, {"https://example.invalid/", false},
           {"file:///etc/passwd", false}, {"data:text/html,x", false}, {"about:blank", false},
           {"LUMAPORT://app/", false}}) {
    EXPECT_EQ(is_app_uri(uri), ok) << uri;
  }
}

TEST(Assets, EmbeddedPageAndIconMatchTheSources) {
  const auto* page = find_asset("index.html");
  // Lookup accepts both a bare name and a path with a leading slash.
  const auto* icon = find_asset("/assets/icon.png");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_EQ(icon->mime, "image/png");
  // Inflating each embedded asset must give back the source file under LUMAPORT_PAGE_DIR byte for
  // byte.
  EXPECT_EQ(inflate(*page), read_file(LUMAPORT_PAGE_DIR "/index.html"));
  EXPECT_EQ(inflate(*icon), read_file(LUMAPORT_PAGE_DIR "/assets/icon.png"));
  EXPECT_LT(page->gzip.size(), inflate(*page).size()) << "stored compressed";
  EXPECT_EQ(find_asset("missing.html"), nullptr);
  // A name that climbs out with ".." finds nothing, even though index.html exists.
  EXPECT_EQ(find_asset("../index.html"), nullptr);
}

}  // namespace

#include "linux/decoration_layout.hpp"

namespace {

// window_buttons takes a decoration-layout setting of the form left:right. Names that are not
// buttons, such as appmenu, menu and icon, are dropped. Side reports where the buttons remain: for
// "close:maximize" they are on both sides. If no button remains, as with "" or "appmenu:", the
// layout falls back to ":minimize,maximize,close" on the right.
TEST(WindowButtons, TheSideTheUsersDesktopPutsThem) {
  using Side = shell::WindowButtons::Side;
  const std::tuple<const char*, const char*, Side> cases[] = {
      {"appmenu:close", ":close", Side::right},                                        // GNOME
      {"menu:minimize,maximize,close", ":minimize,maximize,close", Side::right},        // GTK's default
      {"close,minimize,maximize:", "close,minimize,maximize:", Side::left},            // elementary, macOS-like
      {"close:maximize", "close:maximize", Side::both},
      {"icon,close:", "close:", Side::left},
      {"", ":minimize,maximize,close", Side::right},
      {"appmenu:", ":minimize,maximize,close", Side::right},  // no button at all: GTK's own
  };
  for (const auto& [setting, layout, side] : cases) {
    const auto buttons = shell::window_buttons(setting);
    EXPECT_EQ(buttons.layout, layout) << setting;
    EXPECT_EQ(buttons.side, side) << setting;
  }
}

}  // namespace

namespace {

// The window's engine settings stay the window's: a program launched from
// it (the file manager) runs with the user's environment.
TEST(Launch, EngineSettingsAreNotPassedOnButTheUsersOwnAre) {
  // The process environment is changed in place, so both knobs are cleared at the end to keep
  // other tests unaffected.
  testing_support::TempDir dir;
  ::unsetenv("LUMAPORT_TEST_ENGINE_KNOB");
  ::setenv("LUMAPORT_TEST_USERS_KNOB", "theirs", 1);
  // An engine variable is set only if the user has not already set it, which is why USERS_KNOB
  // keeps "theirs".
  shell::set_engine_environment({{"LUMAPORT_TEST_ENGINE_KNOB", "1"}, {"LUMAPORT_TEST_USERS_KNOB", "ours"}});
  EXPECT_STREQ(std::getenv("LUMAPORT_TEST_ENGINE_KNOB"), "1") << "set for the engine";
  EXPECT_STREQ(std::getenv("LUMAPORT_TEST_USERS_KNOB"), "theirs") << "the user's choice stands";
  const auto seen = dir / "env";
  // A shell child dumps its whole environment, which shows what launch_detached passes on.
  ASSERT_TRUE(shell::launch_detached({"sh", "-c", "env > '" + seen.string() + "'"}));
  // Polling waits for PATH= in the dump, not just for the file, because sh may create the file
  // before env has written to it.
  for (int i = 0; i < 200 && testing_support::read_file(seen).find("PATH=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string env = testing_support::read_file(seen);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("LUMAPORT_TEST_ENGINE_KNOB"), std::string::npos);
  EXPECT_NE(env.find("LUMAPORT_TEST_USERS_KNOB=theirs"), std::string::npos);
  ::unsetenv("LUMAPORT_TEST_ENGINE_KNOB");
  ::unsetenv("LUMAPORT_TEST_USERS_KNOB");
}

}  // namespace
