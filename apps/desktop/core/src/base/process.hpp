// What a child process must not inherit. One implementation file per platform.
#pragma once

namespace server::process {

// Closes every descriptor from `first` up, whatever its close-on-exec flag:
// listening sockets, connections and files opened by libraries that never
// asked for it. Async-signal-safe, for a child between fork and exec.
void close_descriptors_from(int first) noexcept;

}  // namespace server::process
