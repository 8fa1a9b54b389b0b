// A running receiver session: its shared state and its handle.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "upload/body_pool.hpp"
#include "upload/transfers.hpp"
#include "session/credentials.hpp"
#include "base/guarded.hpp"
#include "base/task.hpp"
#include "base/unique_fd.hpp"

namespace server {

struct Destination;  // storage.hpp: one received file's write lock and running digest

// Which file: the device and inode a destination had when it was claimed.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known() const { return device != 0 || inode != 0; }
  bool operator==(const FileId&) const = default;
};

// Where an upload key's chunks go, and whether its file was answered "done".
struct UploadRecord {
  std::filesystem::path path;
  FileId id;  // the file claimed there; a reopened file must still be it
  bool complete = false;
};

// Everything a session's tasks share. `dir`, `sid`, `pin`, `hosts`, `port` and
// `files` are written once before any task starts and read without locks.
struct Shared {
  std::filesystem::path dir;        // receive folder, as named (for messages and the log)
  UniqueFd folder;                  // the folder itself, opened once: files are made relative to it
  std::string sid;                  // 16 lowercase hex digits
  std::string pin;                  // SHA-256 of the certificate's DER, 64 lowercase hex digits
  std::vector<std::string> hosts;   // LAN addresses, sorted, never empty
  std::uint16_t port = 0;           // listening TCP port

  Guarded<Auth, std::shared_mutex> auth;
  // Upload key -> destination file, and upload key -> token of its latest
  // offset-0 chunk. Never pruned while the session runs.
  Guarded<std::unordered_map<std::string, UploadRecord>> upload_paths;
  Guarded<std::unordered_map<std::string, std::string>> upload_tokens;
  // Destination path -> its write lock and running digest.
  Guarded<std::unordered_map<std::string, std::shared_ptr<Destination>>> destinations;

  std::atomic<std::uint64_t> connections{0};  // connections admitted since start

  BodyPool bodies;  // chunk buffers, reused from one request to the next

  Transfers transfers;  // what is arriving and what arrived, for people to see

  asio::any_io_executor files;  // pool for blocking file work; never a network thread
  // Writes of large pieces, which wait for the disk while the file pool's
  // thread hashes the same piece. Its jobs never wait on anything, so a full
  // file pool waiting on them cannot deadlock. Empty: writes stay inline.
  asio::any_io_executor disk_writes;
};

// What the shell may keep of a session: copies, no token, no ownership.
struct Session {
  std::string sid;
  std::string pin;
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
};

// The handle a start returns. Dropping it aborts the accept loop (closing the
// listener) and then the rotation task; connection tasks finish on their own,
// keeping `shared` alive as long as they need it.
struct Server {
  Server(std::vector<TaskHandle> tasks, std::shared_ptr<Shared> shared)
      : tasks(std::move(tasks)), shared(std::move(shared)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::vector<TaskHandle> tasks;  // accept loop, rotation task
  std::shared_ptr<Shared> shared;
};

Session session(const Server& server);

// Seconds until the next scheduled rotation; never below 0.
std::uint64_t seconds_left(const Server& server);

// What is arriving and what arrived in this session.
TransfersSnapshot transfers(const Server& server);

}  // namespace server
