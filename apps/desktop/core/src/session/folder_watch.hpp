// The receive folder followed while nothing is arriving, so that the window
// and the terminal say at once that a stick was pulled out, and that it is
// back.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "state/shared.hpp"

namespace server {

// How often the folder is looked at: two stat calls on the file pool.
inline constexpr auto folder_check_interval = std::chrono::seconds(1);

// Every `interval`, asks `shared->folder` for the folder as it is now (which
// reopens one that came back). Runs until cancelled.
asio::awaitable<void> watch_folder(std::shared_ptr<Shared> shared,
                                   std::chrono::steady_clock::duration interval = folder_check_interval);

}  // namespace server
