/*
 * Drives the window's commands through Commands::invoke, each with JSON arguments, against
 * receivers running inside the test. It checks the JSON replies, the session and settings files
 * the commands write, and what they ask the desktop to open or reveal. The fixture points HOME and
 * DROP_DIR at a temporary home before AppState is built, so the default folder is ~/inbox there
 * and settings land under ~/.config. The openers only record their targets and answer with
 * file_manager, and call() supplies a window whose chooser answers with `chosen`. Uploads go
 * straight to store_chunk on the running server's shared state, and some tests add and remove a
 * network interface with the `ip` command.
 */
#include <fcntl.h>
// The commands as the page calls them, against real receivers. Runs inside a
// network namespace of its own (tests/netns-run).
#include <sys/wait.h>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>

#include <asio/ip/tcp.hpp>

#include "bridge/assets.hpp"
#include "places/default_dir.hpp"
#include "places/settings.hpp"
#include "desktop.hpp"
#include "places/xdg_user_dirs.hpp"
#include "bridge/bridge_message.hpp"
#include "bridge/commands.hpp"
#include "upload/chunk_sink.hpp"
#include "fixture.hpp"
#include "scoped_env.hpp"
#include "session/payload.hpp"
#include "session/qr.hpp"
#include "session/rotation.hpp"
#include "places/session_file.hpp"

namespace {

using namespace shell;
using testing_support::read_file;
using testing_support::TempDir;
using nlohmann::json;
using testing_support::ScopedEnv;

struct CommandsTest : ::testing::Test {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};  // the settings go under it
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv drop{"DROP_DIR", (home.path() / "inbox").c_str()};
  server::Runtime runtime{2, 2};
  // Built after the three variables above because members start in declaration order: plan_folder
  // already sees the temporary HOME and DROP_DIR, which is why the folder is ~/inbox.
  AppState state{plan_folder(std::nullopt).dir};
  std::vector<std::string> opened;
  // The openers may run on the runtime's threads while the test reads these lists.
  std::mutex opened_mutex;
  std::vector<std::filesystem::path> revealed;
  bool file_manager = true;  // false: nothing on the desktop can show a folder
  Commands commands{state, runtime,
                    [this](const std::string& target) {
                      std::lock_guard lock(opened_mutex);
                      opened.push_back(target);
                      return file_manager;
                    },
                    [this](const std::filesystem::path& file) {
                      std::lock_guard lock(opened_mutex);
                      revealed.push_back(file);
                      return file_manager;
                    }};

  // Calls through invoke(), as the window does, and waits for the reply;
  // the chooser is a script that answers with `chosen`.
  std::optional<std::filesystem::path> chosen;
  std::vector<std::filesystem::path> chooser_starts;
  std::vector<std::string> copied;
  // The promise turns the reply callback into a value; the 30 s wait reports the command's name
  // when a reply is late.
  CommandReply call(const std::string& name, const std::string& args = "{}") {
    std::promise<CommandReply> promise;
    // The chooser records where it was opened and answers with `chosen`; an empty `chosen` acts as
    // a cancel.
    const auto pick = [this](const std::filesystem::path& start, FolderDone done) {
      chooser_starts.push_back(start);
      done(chosen);
    };
    WindowServices window;
    window.pick = pick;
    window.copy = [this](const std::string& text) { copied.push_back(text); };
    commands.invoke(name, args, [&](CommandReply reply) { promise.set_value(std::move(reply)); }, window);
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
  }
  // Read under the state's lock; null until a session is started.
  std::shared_ptr<server::Server> server() {
    return state.with([](AppState::Inner& inner) { return inner.server; });
  }
};

TEST_F(CommandsTest, QrStateBeforeAnyStartIsRefused) {
  const CommandReply reply = call("qr_state");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "сессия не запущена");
}

TEST_F(CommandsTest, StartSessionWritesTheSessionFileAndServesQrState) {
  const CommandReply started = call("start_session");
  ASSERT_TRUE(started.ok) << started.error;
  const std::string dir = (home.path() / "inbox").string();
  // The reply gives the folder in full and again with the home written as ~, and no notice.
  EXPECT_EQ(started.json, nlohmann::ordered_json({{"dir", dir}, {"short", "~/inbox"}, {"notice", nullptr}}).dump());

  const std::string file = read_file(home.path() / "inbox" / session_file_name);
  const auto session = json::parse(file);
  EXPECT_EQ(session["dir"], dir);
  std::vector<std::string> keys;
  for (const auto& item : session.items()) keys.push_back(item.key());
  // nlohmann::json keeps its keys sorted, so this checks which keys the file has rather than their
  // order; the file also ends without a newline.
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "hosts", "payload", "pin", "port", "sid"}));
  EXPECT_NE(file.back(), '\n');

  const CommandReply qr = call("qr_state");
  ASSERT_TRUE(qr.ok) << qr.error;
  // Parsed as ordered_json, so the order of the reply's fields is checked as well.
  const auto state = nlohmann::ordered_json::parse(qr.json);
  std::vector<std::string> fields;
  for (const auto& item : state.items()) fields.push_back(item.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"payload", "svg", "seconds_left", "offline"}));
  EXPECT_EQ(state["payload"], server::payload(*server()));
  // The svg is the drawing of exactly this payload, and the payload's "s" equals the session
  // file's sid.
  EXPECT_EQ(state["svg"], qr::svg(state["payload"].get<std::string>()).value());
  EXPECT_LE(state["seconds_left"].get<std::uint64_t>(), 60u);
  EXPECT_EQ(json::parse(state["payload"].get<std::string>())["s"], session["sid"]);
}

TEST_F(CommandsTest, QrStateFollowsRotations) {
  ASSERT_TRUE(call("start_session").ok);
  const auto before = json::parse(call("qr_state").json);
  // After a rotation qr_state must carry the new payload together with a drawing made from it.
  server::rotate(*server()->shared, 60);
  const auto after = json::parse(call("qr_state").json);
  EXPECT_NE(before["payload"], after["payload"]);
  EXPECT_EQ(after["svg"], qr::svg(after["payload"].get<std::string>()).value()) << "a stale drawing was served";
}

// The machine's addresses change under a running session (this test's own
// network namespace): Wi-Fi comes up, moves to another network, goes away.
// qr_state follows each within 2 s and says when only loopback is left.
TEST_F(CommandsTest, QrStateFollowsTheMachinesAddressesAndSaysWhenOffline) {
  // Runs the ip command with its error output silenced; true when it exits with 0.
  const auto ip = [](const std::string& args) { return std::system(("ip " + args + " 2>/dev/null").c_str()) == 0; };
  ASSERT_TRUE(call("start_session").ok);
  const auto shown = [&] {
    const auto state = json::parse(call("qr_state").json);
    return std::make_pair(json::parse(state["payload"].get<std::string>())["h"], state["offline"].get<bool>());
  };
  EXPECT_EQ(shown(), std::make_pair(json{"127.0.0.1"}, true)) << "only loopback in this namespace";

  // A veth pair named wlan0 with a /24 address brings a LAN address into this namespace.
  ASSERT_TRUE(ip("link add wlan0 type veth peer name wlan0p") && ip("link set wlan0 up") &&
              ip("addr add 192.168.1.23/24 dev wlan0"))
      << "cannot make a test interface";
  // eventually keeps asking for qr_state until the reply matches or 2000 ms have passed.
  const auto within_two_seconds = [&](const json& hosts, bool offline) {
    return testing_support::eventually([&] { return shown() == std::make_pair(hosts, offline); },
                                       std::chrono::milliseconds(2000));
  };
  EXPECT_TRUE(within_two_seconds(json{"192.168.1.23"}, false));
  // Swapping the address moves the machine to another network, and the hosts must follow it.
  ASSERT_TRUE(ip("addr del 192.168.1.23/24 dev wlan0") && ip("addr add 10.20.30.40/24 dev wlan0"));
  EXPECT_TRUE(within_two_seconds(json{"10.20.30.40"}, false));
  const std::string svg = json::parse(call("qr_state").json)["svg"];
  EXPECT_EQ(svg, qr::svg(server::payload(*server())).value()) << "the drawing must be of the new payload";
  // Deleting the link leaves only loopback, so offline must come back.
  ASSERT_TRUE(ip("link del wlan0"));
  EXPECT_TRUE(within_two_seconds(json{"127.0.0.1"}, true));
}

TEST_F(CommandsTest, FolderThatCannotBeCreated) {
  // A plain file stands where a parent folder should be, so creating inbox under it fails with
  // ENOTDIR; the error names it after "папка: ", no server is left behind and qr_state stays
  // refused.
  testing_support::write_file(home.path() / "blocker", "x");
  state.with([&](AppState::Inner& inner) { inner.dir = home.path() / "blocker" / "inbox"; });
  const CommandReply reply = call("start_session");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "папка: " + std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_EQ(server(), nullptr);
  EXPECT_EQ(call("qr_state").error, "сессия не запущена");
}

// The app starts the session while its window loads; the page's own
// start then finds it running: the same session, code and session file.
TEST_F(CommandsTest, AStartWhileTheSessionRunsGetsTheRunningOne) {
  // start_early starts the session by itself; the page's start_session may meet it while it is
  // still starting or after it has finished.
  commands.start_early();
  const CommandReply asked = call("start_session");  // as the page does, perhaps while the early start runs
  ASSERT_TRUE(asked.ok) << asked.error;
  ASSERT_NE(server(), nullptr);
  const auto first = server::session(*server());
  const std::string file = read_file(home.path() / "inbox" / session_file_name);
  const CommandReply again = call("start_session");
  ASSERT_TRUE(again.ok);
  // The same reply, port, sid and session file byte for byte: the second start created nothing
  // new.
  EXPECT_EQ(again.json, asked.json);
  const auto second = server::session(*server());
  EXPECT_EQ(first.port, second.port);
  EXPECT_EQ(first.sid, second.sid);
  EXPECT_EQ(read_file(home.path() / "inbox" / session_file_name), file);
  // Exactly one receiver listens: the port answers.
  asio::io_context io;
  // A plain TCP connect checks that the reported port really has a listener.
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), first.port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(CommandsTest, OpenUrlOpensOnlyHttpAndHttpsLinks) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.invalid/a", true}, {"http://", true},   {"HTTPS://EXAMPLE.INVALID", false},
      {"ftp://example.invalid", false},     {"file:///etc", false}, {"", false},
      {" https://x.invalid", false},       {"javascript:alert(1)", false},
  };
  for (const auto& [url, opens] : cases) {
    opened.clear();
    const CommandReply reply = call("open_url", json({{"url", url}}).dump());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(opened.size(), opens ? 1u : 0u) << url;
    if (opens) {
      EXPECT_EQ(opened[0], url);
    }
  }
  // Arguments without a string url are errors, not silent refusals.
  for (const char* bad : {"{}", R"({"url":5})", R"({"url":null})", "[1]", "not json"}) {
    const CommandReply reply = call("open_url", bad);
    EXPECT_FALSE(reply.ok) << bad;
    EXPECT_FALSE(reply.error.empty());
  }
}

TEST_F(CommandsTest, OpenFolderBeforeStartOpensTheStartupFolderAndCreatesNothing) {
  // Before any start the planned folder is opened by its path but not created.
  const CommandReply reply = call("open_folder");
  EXPECT_EQ(reply.json, "null");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (home.path() / "inbox").string());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "inbox"));
  ASSERT_TRUE(call("start_session").ok);
  call("open_folder");
  EXPECT_EQ(opened.back(), (home.path() / "inbox").string());
  // No file manager: the window is told, in words it shows.
  file_manager = false;
  EXPECT_EQ(call("open_folder").error, "Не удалось открыть папку: " + (home.path() / "inbox").string());
}

TEST_F(CommandsTest, UnknownCommandIsRejectedAndChangesNothing) {
  // An unknown name gets an error, and the checks below confirm it started no session and opened
  // nothing.
  const CommandReply reply = call("format_disk");
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.error.empty());
  EXPECT_EQ(server(), nullptr);
  EXPECT_TRUE(opened.empty());
}

TEST_F(CommandsTest, BannerWithNoServerRepliesNull) {
  // With banner addresses on a loopback port that gives no banner, the reply is ok and null rather
  // than an error.
  ScopedEnv config("LUMAPORT_BANNER_CONFIG", "https://127.0.0.1:1/c");
  ScopedEnv image("LUMAPORT_BANNER_IMAGE", "https://127.0.0.1:1/i");
  const CommandReply reply = call("banner");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, "null");
}


// What the window shows of the uploads, through the commands it calls.
TEST_F(CommandsTest, ActivityListsWhatArrivesAndShowFileRevealsOnlyListedFiles) {
  // Before a start, activity still answers: an empty view with its fields in a fixed order.
  EXPECT_EQ(call("activity").json,
            R"({"active":[],"interrupted":[],"failed":[],"history_from":0,"history":[],"completed":0,)"
            R"("completed_bytes":0,"repeats":0,"folder_unavailable":false})")
      << "before the session starts";
  EXPECT_EQ(call("show_file", R"({"id":1})").error, "сессия не запущена");
  ASSERT_TRUE(call("start_session").ok);
  auto& shared = *server()->shared;
  const std::string token = shared.auth.read([](const server::Auth& a) { return a.token; });
  // Stores a chunk straight through the server's shared state with the current token and returns
  // the HTTP status of the result.
  const auto upload = [&](const std::string& name, std::uint64_t size, std::uint64_t offset, const std::string& body) {
    return server::store_chunk(server::Upload{name, name, token, size, offset, std::nullopt, std::nullopt}, body, shared).status;
  };
  // a.jpg arrives whole in one chunk (3 of 3 bytes) and goes to the history; b.mov has 4 of its 10
  // bytes and stays active.
  ASSERT_EQ(upload("a.jpg", 3, 0, "abc"), 200);
  ASSERT_EQ(upload("b.mov", 10, 0, "0123"), 200);

  const json view = json::parse(call("activity").json);
  ASSERT_EQ(view["active"].size(), 1u);
  EXPECT_EQ(view["active"][0]["name"], "b.mov");
  EXPECT_EQ(view["active"][0]["received"], 4);
  EXPECT_EQ(view["active"][0]["size"], 10);
  EXPECT_EQ(view["active"][0]["state"], "receiving");
  ASSERT_EQ(view["history"].size(), 1u);
  EXPECT_EQ(view["history"][0]["name"], "a.jpg");
  EXPECT_EQ(view["completed"], 1);
  EXPECT_EQ(view["completed_bytes"], 3);
  // since=1 leaves out the single history entry the page has already seen.
  EXPECT_EQ(json::parse(call("activity", R"({"since":1})").json)["history"].size(), 0u)
      << "only the files the page has not seen";
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(call("activity").json);
  for (const auto& [key, value] : ordered["active"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "size", "received", "state", "bytes_per_second"}));

  // show_file reveals only completed files listed in the history: the active b.mov and an unknown
  // id both get "файл не найден", and ids that are not numbers, are negative or are missing are
  // refused.
  const auto done_id = view["history"][0]["id"].get<std::uint64_t>();
  EXPECT_TRUE(call("show_file", json({{"id", done_id}}).dump()).ok);
  const auto active_id = view["active"][0]["id"].get<std::uint64_t>();
  EXPECT_EQ(call("show_file", json({{"id", active_id}}).dump()).error, "файл не найден") << "not received yet";
  EXPECT_EQ(call("show_file", R"({"id":999})").error, "файл не найден");
  for (const char* bad : {R"({"id":"../../etc/passwd"})", R"({"id":-1})", "{}", "[1]", "not json"}) {
    EXPECT_FALSE(call("show_file", bad).ok) << bad;
  }
  {
    // Only a.jpg was revealed, by its path in the receive folder.
    std::lock_guard lock(opened_mutex);
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{home.path() / "inbox" / "a.jpg"});
  }
  // With no file manager, show_file reports the folder it could not open.
  file_manager = false;
  EXPECT_EQ(call("show_file", json({{"id", done_id}}).dump()).error,
            "Не удалось открыть папку: " + (home.path() / "inbox").string());
  file_manager = true;

  // The folder goes (a stick pulled out): the window is told, and the file
  // that could not arrive is listed with why, and opens nothing.
  const auto inbox = home.path() / "inbox";
  std::filesystem::remove_all(inbox);
  // With the folder gone the chunk gets 503, the view flags the folder as unavailable, and the
  // file is listed as failed with its reason and cannot be shown.
  ASSERT_EQ(upload("c.pdf", 5, 0, "hello"), 503);
  const json gone = json::parse(call("activity").json);
  EXPECT_EQ(gone["folder_unavailable"], true);
  ASSERT_EQ(gone["failed"].size(), 1u);
  EXPECT_EQ(gone["failed"][0]["name"], "c.pdf");
  EXPECT_EQ(gone["failed"][0]["failed"], "папка недоступна");
  EXPECT_EQ(call("show_file", json({{"id", gone["failed"][0]["id"]}}).dump()).error, "файл не найден");
  std::filesystem::create_directories(inbox);  // back at its place
  // Once the folder exists again the same upload succeeds and the flag clears.
  ASSERT_EQ(upload("c.pdf", 5, 0, "hello"), 200);
  EXPECT_EQ(read_file(inbox / "c.pdf"), "hello");
  EXPECT_EQ(json::parse(call("activity").json)["folder_unavailable"], false);
}

// The user chooses another folder in the window while a video arrives: the
// session stays (same code, port and token), the video finishes in the
// folder it began in, the next file lands in the new folder, the session
// file moves, "Открыть папку" opens the new folder, and the choice is kept.
TEST_F(CommandsTest, AChosenFolderTakesTheNextFileAtOnceAndIsKept) {
  ASSERT_TRUE(call("start_session").ok);
  auto& shared = *server()->shared;
  const auto before = server::session(*server());
  const std::string payload = server::payload(*server());
  const std::string token = shared.auth.read([](const server::Auth& a) { return a.token; });
  const auto upload = [&](const std::string& name, std::uint64_t size, std::uint64_t offset, const std::string& body) {
    return server::store_chunk(server::Upload{name, name, token, size, offset, std::nullopt, std::nullopt}, body, shared).status;
  };
  // The first half of the video, 4 of 8 bytes, arrives before the folder is changed.
  ASSERT_EQ(upload("video.mp4", 8, 0, "1234"), 200);

  const auto photos = home.path() / "Фото" / "Телефон";
  std::filesystem::create_directories(photos);
  chosen = photos;
  const CommandReply reply = call("choose_folder");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.json,
            nlohmann::ordered_json({{"dir", photos.string()}, {"short", "~/Фото/Телефон"}, {"notice", nullptr}}).dump());
  // The chooser opened at the folder in use.
  EXPECT_EQ(chooser_starts, std::vector<std::filesystem::path>{home.path() / "inbox"}) << "opened at the current folder";

  // Port, sid and payload are unchanged: the session keeps running through the change.
  EXPECT_EQ(server::session(*server()).port, before.port);
  EXPECT_EQ(server::session(*server()).sid, before.sid);
  EXPECT_EQ(server::payload(*server()), payload) << "no new code for a new folder";
  ASSERT_EQ(upload("photo.jpg", 3, 0, "abc"), 200);
  // The video's second half at offset 4 completes in inbox where it began, while photo.jpg, a new
  // file, lands in the chosen folder.
  ASSERT_EQ(upload("video.mp4", 8, 4, "5678"), 200);
  EXPECT_EQ(read_file(home.path() / "inbox" / "video.mp4"), "12345678");
  EXPECT_EQ(read_file(photos / "photo.jpg"), "abc");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "inbox" / "photo.jpg"));

  // The session file now lives in the new folder with the same port, and none is left in inbox.
  EXPECT_EQ(json::parse(read_file(photos / session_file_name))["dir"], photos.string());
  EXPECT_EQ(json::parse(read_file(photos / session_file_name))["port"], before.port);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "inbox" / session_file_name)) << "a live token left behind";
  call("open_folder");
  EXPECT_EQ(opened.back(), photos.string());
  // The settings file begins with its Russian header line and keeps both the folder and the
  // session's port.
  const std::string settings = read_file(home.path() / ".config" / "lumaport" / "settings.conf");
  EXPECT_TRUE(settings.starts_with("# Lumaport: настройки. Можно править, пока Lumaport закрыт.\n")) << settings;
  EXPECT_EQ(settings_value(settings, "folder"), photos.string());
  EXPECT_EQ(settings_value(settings, "port"), std::to_string(before.port)) << "the port, kept beside it";

  // Cancelled: nothing changes.
  chosen.reset();
  EXPECT_EQ(call("choose_folder").json, "null");
  EXPECT_EQ(server::receive_dir(*server()), photos);
  // A folder that cannot be opened: said, and nothing changes.
  chosen = home.path() / "nowhere";
  // The error is "папка: " followed by the system's text for a missing file or folder, and neither
  // the receiver nor the settings leave the photos folder.
  EXPECT_EQ(call("choose_folder").error, "папка: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(server::receive_dir(*server()), photos);
  EXPECT_EQ(settings_value(read_file(home.path() / ".config" / "lumaport" / "settings.conf"), "folder"),
            photos.string());
}

// A kept folder that is missing at start-up: the default folder receives,
// and the window says so until the user chooses a folder.
TEST_F(CommandsTest, AMissingKeptFolderIsSaidUntilAnotherIsChosen) {
  // The kept folder is marked as missing before the session starts.
  state.with([&](AppState::Inner& inner) { inner.missing = "/media/u/KINGSTON/Фото"; });
  const CommandReply started = call("start_session");
  ASSERT_TRUE(started.ok) << started.error;
  // The notice names the kept folder in short and the folder in use as ~/inbox.
  EXPECT_EQ(json::parse(started.json)["notice"],
            "Папка KINGSTON/Фото недоступна: файлы сохраняются в ~/inbox");
  const auto other = home.path() / "other";
  std::filesystem::create_directories(other);
  chosen = other;
  // Choosing a folder clears the notice.
  EXPECT_EQ(json::parse(call("choose_folder").json)["notice"], nullptr);
}

TEST_F(CommandsTest, ChooseFolderWithoutAWindowIsRefused) {
  std::promise<CommandReply> promise;
  // Called without WindowServices there is no chooser, so the command answers with an error.
  commands.invoke("choose_folder", "{}", [&](CommandReply reply) { promise.set_value(std::move(reply)); });
  EXPECT_EQ(promise.get_future().get().error, "выбор папки недоступен");
}

// The firewall's note through the commands the page calls: shown for the
// session's port with the LAN's command, hidden for good once dismissed, and
// never for the loopback fallback (no network: no phone to let in).
TEST_F(CommandsTest, TheFirewallNoteIsForTheLanAndStaysDismissedForItsPort) {
  TempDir root;
  // A temporary root holding an enabled firewall configuration, found through
  // LUMAPORT_FIREWALL_ROOT, makes the firewall look active.
  std::filesystem::create_directories(root.path() / "etc/ufw");
  testing_support::write_file(root.path() / "etc/ufw/ufw.conf", "ENABLED=yes\n");
  ScopedEnv firewall_root("LUMAPORT_FIREWALL_ROOT", root.path().c_str());
  EXPECT_EQ(call("firewall").json, "null") << "before the session starts";
  ASSERT_TRUE(call("start_session").ok);
  EXPECT_EQ(call("firewall").json, "null") << "only loopback in this namespace";

  const auto ip = [](const std::string& args) { return std::system(("ip " + args + " 2>/dev/null").c_str()) == 0; };
  ASSERT_TRUE(ip("link add wlan0 type veth peer name wlan0p") && ip("link set wlan0 up") &&
              ip("addr add 192.168.1.23/24 dev wlan0"));
  // Waits up to 3000 ms for the session to take up the new address as its first host.
  ASSERT_TRUE(testing_support::eventually([&] { return server::session(*server()).hosts.front() == "192.168.1.23"; },
                                          std::chrono::milliseconds(3000)));
  const std::string port = std::to_string(server::session(*server()).port);
  const auto note = nlohmann::ordered_json::parse(call("firewall").json);
  ASSERT_TRUE(note.is_object()) << note;
  EXPECT_EQ(note["command"], "sudo ufw allow from 192.168.1.0/24 to any port " + port + " proto tcp");
  EXPECT_EQ(note["port"].dump(), port);
  // copy_text hands the text to the window's copy service; without a text it is refused.
  EXPECT_TRUE(call("copy_text", json({{"text", note["command"]}}).dump()).ok);
  EXPECT_EQ(copied, std::vector<std::string>{note["command"].get<std::string>()});
  EXPECT_FALSE(call("copy_text", "{}").ok);

  // Once dismissed the note stays hidden, and the settings keep the port it was dismissed for.
  EXPECT_EQ(call("dismiss_firewall").json, "null");
  EXPECT_EQ(call("firewall").json, "null");
  EXPECT_EQ(settings_value(read_file(home.path() / ".config" / "lumaport" / "settings.conf"),
                           "firewall_note_dismissed"),
            port);
  // Removes the interface so that later tests in the namespace see only loopback again.
  ip("link del wlan0");
}

}  // namespace

namespace {

// The kept port is busy (another receiver holds it): this session listens
// on another for its run only, the window says so once where the firewall
// note goes, and the kept port stays the user's.
TEST_F(CommandsTest, ABusyKeptPortIsSaidAndStaysKept) {
  asio::io_context io;
  // Holding a port on all IPv4 addresses keeps it busy for the whole test.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  const std::string busy = std::to_string(holder.local_endpoint().port());
  // The busy port is stored in the settings as the user's kept port.
  SettingsFile().set("port", busy);
  ASSERT_TRUE(call("start_session").ok);
  const std::string port = std::to_string(server::session(*server()).port);
  ASSERT_NE(port, busy);
  const auto note = nlohmann::ordered_json::parse(call("firewall").json);
  ASSERT_TRUE(note.is_object()) << note;
  // The note says which port is used this time and offers no command to run.
  EXPECT_EQ(note["text"], "Порт " + busy + " занят: в этот раз — " + port);
  EXPECT_EQ(note["command"], "");
  EXPECT_EQ(SettingsFile().get("port"), busy) << "the fallback replaced the user's port";
}

}  // namespace

namespace {

// Choices made one right after another (a user clicking quickly, the pool
// free to run them side by side) are applied in the order they were made:
// the window, the receiver, the kept setting and the session file all end
// on the last one.
TEST_F(CommandsTest, OverlappingFolderChoicesEndOnTheLast) {
  ASSERT_TRUE(call("start_session").ok);
  std::vector<std::filesystem::path> folders;
  // Eight separate folders, one for each choice.
  for (int i = 0; i < 8; ++i) {
    folders.push_back(home.path() / ("folder" + std::to_string(i)));
    std::filesystem::create_directories(folders.back());
  }
  std::vector<std::future<CommandReply>> replies;
  for (const auto& folder : folders) {
    // Each call gets its own promise and a chooser that answers with its own folder; none is
    // waited on before the next is made.
    auto done = std::make_shared<std::promise<CommandReply>>();
    replies.push_back(done->get_future());
    WindowServices window;
    window.pick = [folder](const std::filesystem::path&, FolderDone answer) { answer(folder); };
    commands.invoke("choose_folder", "{}", [done](CommandReply reply) { done->set_value(std::move(reply)); }, window);
  }
  std::string last_view;
  // Replies are read in the order the choices were made, so last_view ends as the reply to the
  // eighth choice.
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const CommandReply got = reply.get();
    ASSERT_TRUE(got.ok) << got.error;
    last_view = got.json;
  }
  const auto& last = folders.back();
  EXPECT_EQ(json::parse(last_view)["dir"], last.string()) << "the last reply is the last choice";
  // The receiver, the app state and the settings all end on the last folder, and only that folder
  // keeps a session file.
  EXPECT_EQ(server::receive_dir(*server()), last);
  EXPECT_EQ(state.with([](AppState::Inner& inner) { return inner.dir; }), last);
  EXPECT_EQ(settings_value(read_file(home.path() / ".config" / "lumaport" / "settings.conf"), "folder"), last.string());
  for (const auto& folder : folders) {
    EXPECT_EQ(std::filesystem::exists(folder / session_file_name), folder == last) << folder;
  }
}

}  // namespace
