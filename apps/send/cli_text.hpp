// lumaport-send's command line in Russian: its help, and its errors (CLI11
// raises them with English texts; its failure message hook says them again
// here).
#pragma once

#include <string>

namespace sender {

// lumaport-send --help, as written for people: where the pairing code comes
// from, every option with its default in words, in the units its messages
// use; no trailing blank line.
std::string help_text();

// A command-line error of CLI11 (its type name and English text) said in
// Russian; the option names and values it quotes are kept.
std::string russian_cli_error(const std::string& type, const std::string& text);

}  // namespace sender
