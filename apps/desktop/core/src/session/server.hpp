// A running receiving session as its owner sees it: the handle a start
// returns, and the copies the shell may keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "state/shared.hpp"

namespace server {

// What the shell may keep of a session: copies, no token, no ownership.
struct Session {
  std::string sid;
  std::string pin;
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
};

// The handle a start returns. Dropping it aborts the accept loop (closing the
// listener), then the rotation task and the hosts task; connection tasks
// finish on their own, keeping `shared` alive as long as they need it.
struct Server {
  Server(std::vector<TaskHandle> tasks, std::shared_ptr<Shared> shared)
      : tasks(std::move(tasks)), shared(std::move(shared)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::vector<TaskHandle> tasks;  // accept loop, rotation task, hosts task, folder watch
  std::shared_ptr<Shared> shared;
};

Session session(const Server& server);

// True while the session advertises only the loopback fallback: the machine
// has no network a phone could reach it on.
bool offline(const Server& server);

// Seconds until the next scheduled rotation; never below 0.
std::uint64_t seconds_left(const Server& server);

// What is arriving and what arrived in this session.
TransfersSnapshot transfers(const Server& server);

// The session's completed files in the order they completed, from the
// `from`th on, at most `limit` of them.
std::vector<HistoryRow> completed_history(const Server& server, std::size_t from, std::size_t limit);

// Where the completed file `id` was stored; nothing for any other id.
std::optional<std::filesystem::path> completed_path(const Server& server, std::uint64_t id);

// False while the receive folder is gone (a stick pulled out): uploads are
// refused with 503 until a folder is back at its path.
bool folder_available(const Server& server);

// The folder new files go to, as named when it was chosen.
std::filesystem::path receive_dir(const Server& server);

// Makes `dir` (an existing folder) the one new files go to, at once: the
// code, token, pin and port stay; uploads under way finish in the folder
// they began in. An error ("папка: …") when it cannot be opened; the
// session then keeps its folder.
std::optional<Error> change_folder(Server& server, const std::filesystem::path& dir);

// Whether this user may make files in the current folder now (false too
// while it is gone). Blocks on the file system for a moment.
bool folder_writable(const Server& server);

}  // namespace server
