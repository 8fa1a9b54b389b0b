/*
 * Gives the owner views of a running session and control of its receive folder, each one reached
 * through the shared state the server holds. Queries read snapshots or go through the shared
 * stores' own locks, and folder calls act on whatever folder is current at the moment of the call.
 */
#include "session/server.hpp"

#include "network/lan.hpp"
#include "upload/storage.hpp"

namespace server {

Server::~Server() {
  // Tasks are aborted in the order they were handed in; `shared` itself lives on while connection
  // tasks still hold it.
  for (const auto& task : tasks) task.abort();
}

Session session(const Server& server) {
  const Shared& s = *server.shared;
  return Session{s.sid, s.pin, s.hosts.snapshot(), s.port};
}

bool offline(const Server& server) { return is_loopback_fallback(server.shared->hosts.snapshot()); }

std::uint64_t seconds_left(const Server& server) {
  return server.shared->auth.read(
      [](const Auth& auth) { return seconds_until_expiry(auth, now_unix()); });
}

TransfersSnapshot transfers(const Server& server) { return server.shared->transfers.snapshot(); }

std::vector<HistoryRow> completed_history(const Server& server, std::size_t from, std::size_t limit) {
  return server.shared->transfers.history(from, limit);
}

std::optional<std::filesystem::path> completed_path(const Server& server, std::uint64_t id) {
  return server.shared->transfers.completed_path(id);
}

bool folder_available(const Server& server) {
  // current() is read once into a local so that the null check and available() look at the same
  // folder.
  const auto folder = server.shared->folders.current().folder;
  return folder && folder->available();
}

std::filesystem::path receive_dir(const Server& server) {
  const auto folder = server.shared->folders.current().folder;
  return folder ? folder->dir() : std::filesystem::path();
}

std::optional<Error> change_folder(Server& server, const std::filesystem::path& dir) {
  if (!server.shared->folders.open(dir)) {
    return Error{"папка: " + std::error_code(errno, std::generic_category()).message()};
  }
  // The folders left behind keep nothing open that no chunk is using now,
  // so a stick can be ejected.
  let_go_outside(*server.shared, server.shared->folders.current().folder->dir());
  return std::nullopt;
}

bool folder_writable(const Server& server) {
  const auto folder = server.shared->folders.current().folder;
  return folder && folder->writable();
}

}  // namespace server
