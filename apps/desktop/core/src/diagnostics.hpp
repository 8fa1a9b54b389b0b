// One-line diagnostics on standard error.
#pragma once

#include <string_view>

namespace server {

// Writes `line` plus a line feed to standard error in one write, so lines from
// concurrent tasks never interleave. Failures are ignored.
void report(std::string_view line);

}  // namespace server
