// The `activity` command's reply: what is arriving and the last files received.
#pragma once

#include <cstddef>
#include <string>

#include "state/transfers.hpp"

namespace shell {

// How many received files the window lists.
inline constexpr std::size_t recent_shown = 3;

// Compact JSON, fields in this order:
// {"active": [{"id","name","size","received","state","bytes_per_second"}],
//  "recent": [{"id","name","size","finished_at"[,"failed"]}],   // newest first
//  "completed": n,
//  "folder_unavailable": bool}
// "state" is "receiving" or "stalled"; "finished_at" is Unix time in ms.
// A file that did not arrive carries "failed": why, in Russian ("нет места
// на диске", …). `folder_available` false: the receive folder is gone.
std::string activity_json(const server::TransfersSnapshot& snapshot, bool folder_available = true);

// The receiver's empty activity, for a window whose session has not started.
std::string no_activity_json();

}  // namespace shell
