// What the user chose in settings.conf about the files themselves:
// "file_dates=original" (the default: the sender's date, else the photo's
// or video's own) or "file_dates=arrival" (the time it arrived), and
// "duplicates=keep" (every copy of a file sent again is stored; by default
// a repeat of a file already in the folder is not).
#pragma once

#include "places/settings.hpp"
#include "state/receive_policy.hpp"

namespace shell {

// Read when a session starts; a value this version does not know counts as
// the default.
server::ReceivePolicy receive_policy(const SettingsFile& settings);

}  // namespace shell
