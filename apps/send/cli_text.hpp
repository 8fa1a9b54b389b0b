// lumaport-send's command-line errors in Russian: CLI11 raises them with
// English texts, and its failure message hook says them again here.
#pragma once

#include <string>

namespace sender {

// A command-line error of CLI11 (its type name and English text) said in
// Russian; the option names and values it quotes are kept.
std::string russian_cli_error(const std::string& type, const std::string& text);

}  // namespace sender
