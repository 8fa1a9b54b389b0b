// What lumaport-send shows while files go, line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sender {

// One file being sent: "IMG_0001.JPG  45 %  12,3 МБ/с · ещё 0:26". The
// speed (bytes a second) and the time left only once they were measured;
// a long name is cut to 40 characters with "…".
std::string file_progress(const std::string& name, std::uint64_t done, std::uint64_t size,
                          std::optional<std::uint64_t> rate);

// All files: "всего: 2 из 5 файлов · 45 % · 12,3 МБ/с · ещё 1:02".
std::string total_progress(std::size_t finished, std::size_t files, std::uint64_t done, std::uint64_t total,
                           std::optional<std::uint64_t> rate);

}  // namespace sender
