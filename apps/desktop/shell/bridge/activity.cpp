#include "bridge/activity.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "failures.hpp"

namespace shell {

namespace {

using nlohmann::ordered_json;

std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string activity_json(const server::TransfersSnapshot& snapshot, bool folder_available) {
  ordered_json active = ordered_json::array();
  for (const auto& t : snapshot.active) {
    ordered_json item;
    item["id"] = t.id;
    item["name"] = t.name;
    item["size"] = t.size;
    item["received"] = t.received;
    item["state"] = t.state == server::TransferState::stalled ? "stalled" : "receiving";
    item["bytes_per_second"] = t.bytes_per_second;
    active.push_back(std::move(item));
  }
  ordered_json recent = ordered_json::array();
  for (const auto& t : snapshot.finished) {
    if (recent.size() == recent_shown) break;
    ordered_json item;
    item["id"] = t.id;
    item["name"] = t.name;
    item["size"] = t.size;
    item["finished_at"] = unix_ms(t.last_activity);
    if (t.state == server::TransferState::failed) item["failed"] = failure_text(t.reason);
    recent.push_back(std::move(item));
  }
  ordered_json view;
  view["active"] = std::move(active);
  view["recent"] = std::move(recent);
  view["completed"] = snapshot.completed;
  view["folder_unavailable"] = !folder_available;
  return compact(view);
}

std::string no_activity_json() { return activity_json({}); }

}  // namespace shell
