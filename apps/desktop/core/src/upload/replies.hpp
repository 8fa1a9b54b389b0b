// The upload endpoint's reply bodies: compact JSON, keys in byte order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "upload/router.hpp"

namespace server {

inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// 409: the file holds `length` bytes; the upload goes on from there.
inline Reply offset_conflict(std::uint64_t length) {
  return Reply{409, compact_json({{"error", "offset"}, {"expected", length}})};
}

// 200: a chunk stored, the file not complete yet.
inline Reply progress_reply(std::uint64_t written) {
  return Reply{200, compact_json({{"done", false}, {"ok", true}, {"written", written}})};
}

// 200: the file is complete, stored as `name` with digest `sha256`.
inline Reply done_reply(const std::string& name, const std::string& sha256, std::uint64_t written) {
  return Reply{200, compact_json({{"done", true}, {"name", name}, {"ok", true}, {"sha256", sha256}, {"written", written}})};
}

}  // namespace server
