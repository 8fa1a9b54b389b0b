/*
 * Reads files by pread and memory by copy; ReadBudget charges each read against its byte and read
 * counts before passing it on.
 */
#include "media/byte_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace server::media {

std::size_t FileBytes::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // A signal-interrupted pread is retried; an error or end of file stops with a short count.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t MemoryBytes::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

bool ReadBudget::read_exact(std::uint64_t offset, std::span<unsigned char> out) {
  if (reads_left_ == 0 || out.size() > bytes_left_) return false;
  // A subtraction, so offset plus length cannot wrap: size 100, offset 90 allows 10 bytes.
  if (offset > source_.size() || out.size() > source_.size() - offset) return false;
  // Charged before reading, so a short read still spends its share.
  --reads_left_;
  bytes_left_ -= out.size();
  return source_.read_at(offset, out) == out.size();
}

}  // namespace server::media
