// ".lumaport-session.json": what a session looks like from outside.
#pragma once

#include <filesystem>
#include <string>

#include "session/server.hpp"

namespace shell {

inline constexpr const char* session_file_name = ".lumaport-session.json";

// Compact JSON with keys "dir","hosts","payload","pin","port","sid" in that
// (byte) order, no trailing newline.
std::string session_file_text(const std::filesystem::path& dir, const server::Session& session,
                              const std::string& payload);

// Writes the text to dir/.lumaport-session.json, readable by the owner only
// (0600), replacing an earlier one whole and never following a symbolic link
// planted there. Returns false on failure,
// which callers ignore: the session runs either way.
bool write_session_file(const std::filesystem::path& dir, const server::Session& session,
                        const std::string& payload);

}  // namespace shell
