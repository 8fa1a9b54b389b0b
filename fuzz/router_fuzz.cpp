// Whole requests through the router on a temporary folder: no crash, every
// reply a known status with a JSON body, and nothing written outside the folder.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "network/http_head.hpp"
#include "upload/router.hpp"
#include "upload/storage.hpp"

namespace {

struct Fixture {
  std::filesystem::path root = std::filesystem::temp_directory_path() / "lumaport-router-fuzz";
  std::filesystem::path dir = root / "inbox";
  Fixture() {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  auto shared = std::make_shared<server::Shared>();
  shared->dir = f.dir;
  shared->folder.open(f.dir);
  shared->sid = "0123456789abcdef";
  shared->auth.with([](server::Auth& a) {
    a.token = "t";
    a.expires_at = server::now_unix() + 60;
  });

  // Input: head, a NUL, then the body. "{T}" in the head stands for the token.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  std::string head = input.substr(0, split);
  for (std::size_t at; (at = head.find("{T}")) != std::string::npos;) head.replace(at, 3, "t");
  std::string body = split == std::string::npos ? std::string() : input.substr(split + 1);

  const server::Request request = server::parse_head(head + "\r\n\r\n");
  // File work runs on the same single thread: a pool thread that outlives
  // the run would keep OpenSSL's per-thread state alive past the leak check.
  asio::io_context io;
  shared->files = io.get_executor();
  auto future = asio::co_spawn(io, server::route(request, body, shared), asio::use_future);
  io.run();
  const server::Reply reply = future.get();

  static const std::set<int> statuses = {200, 400, 401, 403, 404, 409, 500, 503, 507};
  if (!statuses.count(reply.status)) __builtin_trap();
  if (reply.body && !nlohmann::json::accept(*reply.body)) __builtin_trap();
  for (const auto& entry : std::filesystem::directory_iterator(f.root)) {
    if (entry.path() != f.dir) __builtin_trap();  // something escaped the folder
  }
  return 0;
}
