// Starting a receiving session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "session/server.hpp"
#include "state/receive_policy.hpp"

namespace server {

// The rotation period from the text of ORVEL_ROTATE_SECS: the number form
// ("+30", "030") or 60 for anything else (absent, empty, "-5", " 30", too
// large, not UTF-8). A value of 0 is kept; the rotation task treats it as 60.
std::uint64_t rotation_period_from(std::optional<std::string_view> value);

// Creates `dir`, picks the LAN hosts, makes the certificate and TLS context,
// listens on 0.0.0.0 with a system-chosen port, issues the first token and
// the session id, then spawns the self-check and the announcement (detached),
// the accept loop, the rotation task and the task that keeps the hosts
// current (which runs the self-check and the announcement again for each new
// list). The certificate keeps the addresses it was made with: phones
// recognise it by its pin, which must not change under a running session.
// A failure before the spawns returns its text and leaves nothing running.
// `policy`: which dates finished files keep, and whether repeats are kept.
//
// The port: 0 lets the system choose. Another port is bound again (the one
// the user's firewall was opened for); when it is taken, `pinned` makes the
// start fail with "порт N занят", and otherwise the system chooses one.
struct PortRequest {
  std::uint16_t port = 0;
  bool pinned = false;
};
Result<std::shared_ptr<Server>> start_with_rotation(Runtime& runtime, const std::filesystem::path& dir,
                                                    std::uint64_t period, PortRequest port = {},
                                                    ReceivePolicy policy = {});

// start_with_rotation with the period read from ORVEL_ROTATE_SECS now.
Result<std::shared_ptr<Server>> start(Runtime& runtime, const std::filesystem::path& dir, PortRequest port = {},
                                      ReceivePolicy policy = {});

}  // namespace server
