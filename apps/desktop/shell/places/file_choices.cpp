/*
 * Turns the two settings into a receive policy; only the exact values arrival and keep change the
 * defaults.
 */
#include "places/file_choices.hpp"

namespace shell {

server::ReceivePolicy receive_policy(const SettingsFile& settings) {
  server::ReceivePolicy policy;
  if (settings.get("file_dates") == "arrival") policy.dates = server::FileDates::arrival;
  if (settings.get("duplicates") == "keep") policy.keep_duplicates = true;
  return policy;
}

}  // namespace shell
