// What the page posts through the script bridge, read without trusting it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {

// A command call: {"id": integer, "name": string, "args": any JSON}.
struct BridgeCall {
  std::int64_t id = 0;
  std::string name;
  std::string args;  // compact JSON text; "{}" when absent
};
// {"drag": …}: the user pressed on a drag region.
struct BridgeDrag {};
// Anything else. With an integer id the call is answered with an argument
// error; without one there is nobody to answer.
struct BridgeInvalid {
  std::optional<std::int64_t> id;
};
using BridgeMessage = std::variant<BridgeCall, BridgeDrag, BridgeInvalid>;

// Reads one message. Never throws, whatever the text: a value of the wrong
// type (a number where a string is due) is BridgeInvalid, never a crash.
BridgeMessage parse_bridge_message(std::string_view text);

// True for the addresses the window may show: the app's own scheme only.
bool is_app_uri(std::string_view uri);

}  // namespace shell
