// Russian forms of a noun after a count: 1 файл, 2 файла, 5 файлов, 11
// файлов, 21 файл, 22 файла, 111 файлов.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// The count and the form that goes with it. `one` follows 1, 21, 101 …
// (not 11), `few` follows 2-4, 22-24 … (not 12-14), `many` everything else
// (0, 5-20, 25-30 …). The caller gives the forms in the case its sentence
// needs ("приём 21 файла", "приём 2 файлов").
inline std::string counted(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
  const std::uint64_t tens = n % 100;
  const std::uint64_t last = n % 10;
  const std::string_view form = tens >= 11 && tens <= 14 ? many : last == 1 ? one : last >= 2 && last <= 4 ? few : many;
  return std::to_string(n) + " " + std::string(form);
}

}  // namespace server
