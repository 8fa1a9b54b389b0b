/*
 * Renders the receiver's transfer snapshot and a slice of completed history as the activity reply,
 * and picks the arriving file that the close question reports. ordered_json keeps keys in
 * insertion order, so the fields leave in the documented order.
 */
#include "bridge/activity.hpp"

#include <nlohmann/json.hpp>

#include "notices/failures.hpp"

namespace shell {

namespace {

using nlohmann::ordered_json;

std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string activity_json(const server::TransfersSnapshot& snapshot, std::size_t history_from,
                          const std::vector<server::HistoryRow>& history, bool folder_available) {
  ordered_json active = ordered_json::array();
  for (const auto& t : snapshot.active) {
    ordered_json item;
    item["id"] = t.id;
    item["name"] = t.name;
    item["size"] = t.size;
    item["received"] = t.received;
    // Any state other than stalled is reported as receiving.
    item["state"] = t.state == server::TransferState::stalled ? "stalled" : "receiving";
    item["bytes_per_second"] = t.bytes_per_second;
    active.push_back(std::move(item));
  }
  ordered_json interrupted = ordered_json::array();
  for (const auto& t : snapshot.interrupted) {
    interrupted.push_back(
        {{"id", t.id}, {"name", t.name}, {"size", t.size}, {"received", t.received}, {"left_over", t.left_over}});
  }
  ordered_json failed = ordered_json::array();
  for (const auto& t : snapshot.finished) {
    // Finished transfers that did not fail are left out; only failures are listed, each with its
    // reason as text.
    if (t.state != server::TransferState::failed) continue;
    failed.push_back({{"id", t.id}, {"name", t.name}, {"size", t.size}, {"failed", failure_text(t.reason)}});
  }
  ordered_json rows = ordered_json::array();
  for (const auto& row : history) {
    ordered_json item{{"id", row.id}, {"name", row.name}, {"size", row.size}, {"finished_at", row.finished_ms}};
    // The key is present only for repeats, never as false.
    if (row.repeat) item["repeat"] = true;
    rows.push_back(std::move(item));
  }
  ordered_json view;
  view["active"] = std::move(active);
  view["interrupted"] = std::move(interrupted);
  view["failed"] = std::move(failed);
  view["history_from"] = history_from;
  view["history"] = std::move(rows);
  view["completed"] = snapshot.completed;
  view["completed_bytes"] = snapshot.completed_bytes;
  view["repeats"] = snapshot.repeats;
  // Inverted from folder_available. no_activity_json relies on its default of true, so a session
  // that has not started reports false.
  view["folder_unavailable"] = !folder_available;
  return compact(view);
}

std::string no_activity_json() { return activity_json({}, 0, {}); }

ArrivingNow arriving_now(const std::vector<server::TransferView>& active) {
  ArrivingNow now;
  now.count = active.size();
  std::uint64_t most_left = 0;
  for (const auto& t : active) {
    // Clamped so that left cannot wrap below zero when more arrived than was declared: 120
    // received of 100 gives 0 left and 100 percent.
    const std::uint64_t received = std::min(t.received, t.size);
    const std::uint64_t left = t.size - received;
    // The first transfer is taken while no name is held. Later ones replace it only with strictly
    // more left, so a tie keeps the earlier one. For example, 40 of 100 (60 left) followed by 190
    // of 200 (10 left) keeps the first, at 40 percent.
    if (!now.name.empty() && left <= most_left) continue;
    most_left = left;
    now.name = t.name;
    // A zero-size file counts as complete.
    now.percent = t.size > 0 ? static_cast<int>(received * 100 / t.size) : 100;
  }
  return now;
}

}  // namespace shell
