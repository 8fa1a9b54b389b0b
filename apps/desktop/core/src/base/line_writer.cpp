/*
 * One detached thread drains a bounded queue of lines and sends each one to a log file in a shared
 * folder, to the installed sink, or to standard error. Producers push under a mutex and never
 * wait. When the queue is full, the line is dropped and counted, and the thread reports the count
 * once the queue runs empty. flush waits for an empty queue and an idle writer.
 */
#include "base/line_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/file_io.hpp"

namespace server {

namespace {

struct Line {
  std::shared_ptr<const UniqueFd> folder;  // none: standard error
  std::string name;
  std::string text;
};

void append_to_log(int folder, const std::string& name, const std::string& text) {
  constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::openat(folder, name.c_str(), flags, 0666));
  if (!fd.ok()) return;
  struct stat st {};
  // Rotates when this line would take the file past connection_log_limit; if fstat fails, the
  // check is skipped and the line is simply appended.
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) + text.size() > connection_log_limit) {
    ::renameat(folder, name.c_str(), folder, (name + ".1").c_str());
    // Reopened with O_CREAT so this line starts a fresh file under the original name.
    fd = UniqueFd(::openat(folder, name.c_str(), flags, 0666));
    if (!fd.ok()) return;
  }
  write_all(fd.get(), text);  // a failed write is ignored, as a missing log is
}

class LineWriter {
 public:
  LineWriter() : thread_([this] { run(); }) { thread_.detach(); }

  void push(Line line) {
    {
      const std::lock_guard lock(mutex_);
      // The bound is checked under the lock, so it holds however many threads push at once.
      if (queue_.size() >= line_queue_capacity) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  void set_sink(std::function<void(const std::string&)> sink) {
    const std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // writing_ is needed because the queue is already empty while the thread still writes the last
    // line it took out.
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
  }

 private:
  // Copies the sink under its own lock, so the call runs unlocked while set_sink may replace it.
  std::function<void(const std::string&)> current_sink() {
    const std::lock_guard lock(sink_mutex_);
    return sink_;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Line line = std::move(queue_.front());
      queue_.pop_front();
      std::uint64_t dropped = 0;
      // The count is taken only once the queue is empty, so the notice comes after the writer has
      // caught up and the counter restarts from zero.
      if (queue_.empty()) std::swap(dropped, dropped_);
      writing_ = true;
      // Writing happens without the queue lock, so producers keep pushing while the disk or pipe
      // is slow.
      lock.unlock();
      if (line.folder) {
        append_to_log(line.folder->get(), line.name, line.text);
      } else if (auto sink = current_sink()) {
        sink(line.text);
      } else {
        write_all(STDERR_FILENO, line.text);
      }
      if (dropped > 0) {
        // The drop notice goes straight to the descriptor and bypasses both the sink and the queue
        // that overflowed.
        write_all(STDERR_FILENO, "диагностика: пропущено строк: " + std::to_string(dropped) + "\n");
      }
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Line> queue_;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  std::mutex sink_mutex_;
  std::function<void(const std::string&)> sink_;
  std::thread thread_;
};

// Lives as long as the process: lines may be queued until its last moment,
// and the thread never has to be joined.
LineWriter& writer() {
  static LineWriter* instance = new LineWriter;
  return *instance;
}

}  // namespace

void queue_stderr(std::string line) { writer().push(Line{nullptr, {}, std::move(line)}); }

void queue_log(std::shared_ptr<const UniqueFd> folder, std::string name, std::string line) {
  writer().push(Line{std::move(folder), std::move(name), std::move(line)});
}

void set_stderr_sink(std::function<void(const std::string&)> sink) { writer().set_sink(std::move(sink)); }

bool flush_lines(std::chrono::milliseconds limit) { return writer().flush(limit); }

}  // namespace server
