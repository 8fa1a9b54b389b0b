// Lines for standard error and the connection log, written by one thread of
// their own so that a slow disk or a full pipe (a terminal paused with
// Ctrl-S, `lumaport --headless | less`) never stalls a network thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/unique_fd.hpp"

namespace server {

inline constexpr std::size_t line_queue_capacity = 4096;        // lines waiting at most
inline constexpr std::uint64_t connection_log_limit = 16 << 20;  // bytes before the log is rotated

// Queues `line` (its line feed included) for standard error. Never blocks:
// when the queue is full the line is dropped and counted, and the count is
// printed once the writer has caught up.
void queue_stderr(std::string line);

// Queues `line` to be appended to the log file `name` inside the folder
// `folder` (a descriptor shared with the writer, never a link followed). A
// log that would pass connection_log_limit is first renamed to `name` + ".1"
// (replacing an older one) and started afresh. Never blocks; dropped and
// counted like a standard-error line when the queue is full.
void queue_log(std::shared_ptr<const UniqueFd> folder, std::string name, std::string line);

// While set, standard-error lines go to `sink` (called on the writer's own
// thread, one line at a time) instead of to the descriptor: a terminal
// receiver that redraws a status line in place interleaves them with it.
// An empty function restores plain writes.
void set_stderr_sink(std::function<void(const std::string& line)> sink);

// Waits until every queued line was written, for at most `limit`; false when
// lines were still waiting.
bool flush_lines(std::chrono::milliseconds limit);

}  // namespace server
