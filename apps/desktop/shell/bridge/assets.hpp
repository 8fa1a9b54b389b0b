// The page and its icon, built into the executable in compressed form.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Asset {
  std::string_view path;   // as the page asks for it, e.g. "assets/icon.png"
  std::string_view mime;   // media type to serve it with
  std::span<const unsigned char> gzip;  // the file, gzip-compressed
};

// Every embedded asset (generated at build time).
const std::vector<Asset>& embedded_assets();

// The asset at `path` (a leading "/" is ignored), or nullptr.
const Asset* find_asset(std::string_view path);

// The asset's original bytes.
std::string inflate(const Asset& asset);

}  // namespace shell
