// Captures standard error (file descriptor 2) into a temp file while alive.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace testing_support {

class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/lumaport-stderr-XXXXXX";
    // mkstemp fills in the XXXXXX of `name` in place, so the path is copied only after it returns.
    fd_ = ::mkstemp(name);
    path_ = name;
    // The original descriptor 2 is kept so that the destructor can put it back before the temp
    // file is closed and unlinked.
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  std::string text() const {
    std::string out;
    // The file is reopened by path rather than read through fd_, so reading never moves the offset
    // that standard error writes at.
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
  }

  // Waits until `needle` has been written, or `limit` passes; true if seen.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline catches text that arrived during the final sleep.
    return text().find(needle) != std::string::npos;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace testing_support
