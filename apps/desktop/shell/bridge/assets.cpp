#include "bridge/assets.hpp"

#include <gio/gio.h>

namespace shell {

const Asset* find_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const Asset& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string inflate(const Asset& asset) {
  GConverter* decompressor = G_CONVERTER(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  GInputStream* raw = g_memory_input_stream_new_from_data(asset.gzip.data(), static_cast<gssize>(asset.gzip.size()), nullptr);
  GInputStream* stream = g_converter_input_stream_new(raw, decompressor);
  std::string out;
  char buffer[16384];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  g_object_unref(raw);
  g_object_unref(decompressor);
  return out;
}

}  // namespace shell
