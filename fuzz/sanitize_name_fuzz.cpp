// File names from anyone on the LAN: the result must always be one safe path
// component inside the receive folder, visible, and short enough for any
// file system.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upload/storage.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Names reach sanitize_name already decoded to valid UTF-8.
  const std::string name = server::text::lossy_utf8(std::string(reinterpret_cast<const char*>(data), size));
  const auto safe = server::sanitize_name(name);
  if (!safe) return 0;
  if (safe->empty() || *safe == "." || *safe == ".." || safe->find_first_of("/\\") != std::string::npos) {
    __builtin_trap();
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < safe->size(); ++count) {
    const char32_t c = server::text::next_code_point(*safe, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || server::text::is_format(c)) __builtin_trap();
  }
  if (count > server::max_name_chars) __builtin_trap();
  // Never hidden, always room for " (9999)" within the file system's 255 bytes.
  if (safe->front() == '.' || safe->size() + server::collision_suffix_bytes > server::max_name_bytes) __builtin_trap();
  if (!server::text::is_valid_utf8(*safe)) __builtin_trap();
  const std::filesystem::path joined = std::filesystem::path("/receive") / *safe;
  if (joined.parent_path() != "/receive") __builtin_trap();
  return 0;
}
