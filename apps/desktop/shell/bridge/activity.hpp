// The `activity` command's reply: what is arriving, what stopped, and the
// session's files. The page asks for the files it has not seen yet, so a
// session of thousands of files costs a few bytes a second at rest.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "state/transfers.hpp"
#include "webview.hpp"

namespace shell {

// Completed files sent in one reply at most; the page asks again for more.
inline constexpr std::size_t history_per_reply = 2000;

// Compact JSON, fields in this order:
// {"active": [{"id","name","size","received","state","bytes_per_second"}],  // moving, oldest first
//  "interrupted": [{"id","name","size","received"}],   // the phone went away; oldest first
//  "failed": [{"id","name","size","failed"}],          // newest first; "failed" says why, in Russian
//  "history_from": n,                                   // the index of history[0]
//  "history": [{"id","name","size","finished_at"}],    // completed files n…, in order of completion
//  "history": [{…, "repeat": true}]: already in the folder as "name"; this copy was removed
//  "completed": n, "completed_bytes": bytes,            // the whole session
//  "repeats": n,                                        // of the completed, the repeats (no bytes counted)
//  "folder_unavailable": bool}
// "state" is "receiving" or "stalled"; "finished_at" is Unix time in ms.
std::string activity_json(const server::TransfersSnapshot& snapshot, std::size_t history_from,
                          const std::vector<server::HistoryRow>& history, bool folder_available = true);

// The receiver's empty activity, for a window whose session has not started.
std::string no_activity_json();

// What the close question counts: the files arriving, and the one with
// the most left to come (the one a person waits for), with how far it got.
ArrivingNow arriving_now(const std::vector<server::TransferView>& active);

}  // namespace shell
