#include "bridge/assets.hpp"

#include <zlib.h>

#include <stdexcept>

namespace shell {

const Asset* find_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const Asset& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string inflate(const Asset& asset) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip wrapper around the deflate stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(asset.gzip.data());
  z.avail_in = static_cast<uInt>(asset.gzip.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = ::inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  // The assets are made by the build; a broken one is a broken build.
  if (status != Z_STREAM_END) throw std::logic_error("embedded asset " + std::string(asset.path) + " is corrupt");
  return out;
}

}  // namespace shell
