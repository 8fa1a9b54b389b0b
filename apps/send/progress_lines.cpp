/*
 * Builds the progress lines lumaport-send draws for each file and for the whole batch: a cut name
 * or a finished-of-all count, a percentage, and speed with time left once a rate is known.
 */
#include "progress_lines.hpp"

#include <algorithm>

#include "base/plural.hpp"
#include "base/sizes.hpp"
#include "base/text.hpp"

namespace sender {

namespace {

std::string percent(std::uint64_t done, std::uint64_t size) {
  // Done is clamped to size, so an overshoot never shows above 100 %; an empty total counts as
  // complete.
  return std::to_string(size > 0 ? std::min(done, size) * 100 / size : 100) + " %";
}

std::string speed_and_time_left(std::uint64_t done, std::uint64_t size, std::optional<std::uint64_t> rate) {
  // An empty result means nothing is appended; it also keeps the division below from dividing by
  // zero.
  if (!rate || *rate == 0) return {};
  const std::uint64_t left = size > done ? size - done : 0;
  return server::format_size(*rate) + "/с · ещё " + server::format_duration(left / *rate);
}

// At most `limit` characters (code points), the cut marked with "…".
std::string cut(const std::string& name, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < name.size(); ++count) {
    // At the last allowed position, look up to two code points ahead: with limit 40, a
    // 40-character name stays whole and a 41-character one becomes 39 plus "…".
    if (count == limit - 1) {
      std::size_t rest = at;
      std::size_t more = 0;
      while (rest < name.size() && more < 2) {
        server::text::next_code_point(name, rest);
        ++more;
      }
      if (more < 2) return name;  // one character left: it fits whole
      return name.substr(0, at) + "…";
    }
    server::text::next_code_point(name, at);
  }
  return name;
}

}  // namespace

std::string file_progress(const std::string& name, std::uint64_t done, std::uint64_t size,
                          std::optional<std::uint64_t> rate) {
  std::string line = cut(name, 40) + "  " + percent(done, size);
  const std::string more = speed_and_time_left(done, size, rate);
  if (!more.empty()) line += "  " + more;
  return line;
}

std::string total_progress(std::size_t finished, std::size_t files, std::uint64_t done, std::uint64_t total,
                           std::optional<std::uint64_t> rate) {
  std::string line = "всего: " + std::to_string(finished) + " из " + server::counted(files, "файла", "файлов", "файлов") +
                     " · " + percent(done, total);
  const std::string more = speed_and_time_left(done, total, rate);
  if (!more.empty()) line += " · " + more;
  return line;
}

}  // namespace sender
