// The application's one piece of managed state.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "session/server.hpp"

namespace shell {

// The receive folder and the running receiver, behind one short blocking
// lock: holds are copies in and out, never a wait.
class AppState {
 public:
  struct Inner {
    std::filesystem::path dir;               // start-up folder until the first successful start
    std::shared_ptr<server::Server> server;  // empty until then; replaced, never cleared
  };

  explicit AppState(std::filesystem::path dir) : inner_{std::move(dir), nullptr} {}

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
