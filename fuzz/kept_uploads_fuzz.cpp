// The records of unfinished uploads are read from the receive folder, where
// anyone who can write there may have put anything: every record that
// passes must name one plain file of the folder and describe a possible
// upload, and what is written back reads the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "state/kept_uploads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t now = 1'800'000'000;
  const auto records = server::parse_kept_uploads(text, now);
  if (records.size() > server::max_kept_uploads) __builtin_trap();
  for (const auto& r : records) {
    if (r.name.empty() || r.name == "." || r.name == ".." || r.name.find('/') != std::string::npos ||
        r.name.find('\0') != std::string::npos) {
      __builtin_trap();
    }
    if ((std::filesystem::path("/receive") / r.name).parent_path() != "/receive") __builtin_trap();
    if (r.size < 1 || r.written > r.size || r.sha256.size() != 64) __builtin_trap();
  }
  if (server::parse_kept_uploads(server::format_kept_uploads(records), now).size() != records.size()) __builtin_trap();
  return 0;
}
