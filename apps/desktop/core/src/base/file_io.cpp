/*
 * Blocking whole-file writes built on one loop, write_all, which both file writers call between
 * opening and closing their descriptor.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace server {

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Interrupted before any byte was written, so the same write is retried.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes would never advance done, so it fails the call like an error does.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool follow_links) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  // The file counts as written only when the writes and the close both succeed.
  return ::close(fd) == 0 && written;
}

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::string temporary = path.string() + ".XXXXXX";
  // mkstemp creates the file with O_EXCL and mode 0600 whatever the umask.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const bool written = write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  // The rename runs only after a complete write and a clean close, so `path` is replaced whole or
  // not at all; on any failure the temporary is unlinked.
  if (written && closed && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace server
