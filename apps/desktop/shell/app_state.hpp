// The application's one piece of managed state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "session/server.hpp"

namespace shell {

// The receive folder and the running receiver, behind one short blocking
// lock: holds are copies in and out, never a wait.
class AppState {
 public:
  struct Inner {
    std::filesystem::path dir;               // where files go: the start-up folder, then the user's choice
    std::shared_ptr<server::Server> server;  // empty until the first successful start; replaced, never cleared
    // The kept choice that was not there at start-up; cleared by a choice.
    std::optional<std::filesystem::path> missing;
    bool writable = true;                    // as checked at the start and at each choice
    std::optional<std::uint16_t> pinned_port;  // --port: this port or no session
    std::optional<std::string> port_notice;    // the kept port was busy: this run has another
  };

  explicit AppState(std::filesystem::path dir, std::optional<std::filesystem::path> missing = std::nullopt,
                    std::optional<std::uint16_t> pinned_port = std::nullopt)
      : inner_{std::move(dir), nullptr, std::move(missing), true, pinned_port, std::nullopt} {}

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(inner_);
  }

 private:
  std::mutex mutex_;
  Inner inner_;
};

}  // namespace shell
