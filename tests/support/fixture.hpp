// Shared helpers for tests: temporary folders, a session state, and running
// a coroutine to completion.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "state/credentials.hpp"
#include "base/hex.hpp"
#include "session/server.hpp"
#include "upload/storage.hpp"

namespace testing_support {

// Polls `holds` every 10 ms until it is true or `limit` passes; its last
// answer. For state another thread changes with no signal to wait on.
template <typename Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A fresh folder under the system temp dir, removed with its content.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device rd;
    path_ = base / ("lumaport-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One flag per page of the file: whether that page is in the page cache.
// Reading the file brings pages in, so ask before reading.
inline std::vector<bool> cached_pages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::vector<bool> cached;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> flags((size + page - 1) / page);
      if (::mincore(map, size, flags.data()) == 0) {
        for (const unsigned char f : flags) cached.push_back((f & 1) != 0);
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return cached;
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline void append_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return server::hex_lower({digest, size});
}

// The body of the reply that completes a file stored as `name` with `content`.
inline std::string done_body(const std::string& name, const std::string& content) {
  return R"({"done":true,"name":")" + name + R"(","ok":true,"sha256":")" + sha256_hex(content) +
         R"(","written":)" + std::to_string(content.size()) + "}";
}

// A session state over a temp folder with known credentials, and a file pool.
struct SessionFixture {
  TempDir dir;
  asio::thread_pool disk_writes{1};  // declared first: outlives `files`, whose jobs wait on it
  asio::thread_pool files{2};
  std::shared_ptr<server::Shared> shared = std::make_shared<server::Shared>();

  SessionFixture() {
    shared->folders.open(dir.path());
    shared->sid = "0123456789abcdef";
    shared->pin = std::string(64, 'a');
    shared->hosts.assign({"127.0.0.1"});
    shared->port = 4242;
    shared->files = files.get_executor();
    shared->disk_writes = disk_writes.get_executor();
    shared->auth.with([](server::Auth& a) {
      a.token = server::new_token();
      a.expires_at = server::now_unix() + 60;
    });
  }
  std::string token() const {
    return shared->auth.read([](const server::Auth& a) { return a.token; });
  }
};

// Runs an awaitable on a private io_context and returns its result.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace testing_support
