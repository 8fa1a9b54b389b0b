// lumaport-send: a reference client of the receiver's upload protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace sender {

inline constexpr std::uint64_t max_chunk = 67108864;  // the receiver's limit
inline constexpr int max_stuck_conflicts = 5;           // 409s in a row at one offset before giving up

// A size on the command line: whole bytes, optionally followed by "B",
// "KiB" or "MiB" ("8MiB", "512KiB", "65536"). Nothing for anything else.
std::optional<std::uint64_t> parse_size(std::string_view text);

// `text` with control characters (C0, DEL, C1) and invisible format
// characters written as \xNN or \u{XXXX}, so that a name chosen by the
// receiver cannot move the cursor, clear the screen or reverse the line.
std::string printable(const std::string& text);

// What a pairing payload tells a sender.
struct Pairing {
  std::vector<std::string> hosts;
  std::uint16_t port = 0;
  std::string pin;    // SHA-256 of the receiver certificate's DER, lowercase hex
  std::string sid;
  std::string token;
};

// Reads the payload JSON ({"e","h","k","p","s","t","v"}).
server::Result<Pairing> parse_pairing(const std::string& payload_json);

// Reads the "payload" field of a ".lumaport-session.json".
server::Result<Pairing> pairing_from_session_file(const std::filesystem::path& path);

struct Options {
  std::uint64_t chunk_size = max_chunk;  // 1 .. 64 MiB
  int attempts = 5;                      // per chunk, for connection errors and 500, with a growing pause
  long connect_timeout_ms = 3000;
  // How long to wait for a receiver whose folder is unavailable (503: a
  // stick pulled out), asking again with a growing pause.
  std::chrono::milliseconds folder_wait{120'000};
};

// Called as bytes go out: (bytes of this file confirmed or in flight, file size).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a person may want to know while a file goes: each may be empty.
struct Notices {
  std::function<void(std::uint64_t from)> resumed;  // the receiver already holds the first `from` bytes
  std::function<void()> waiting;                    // its folder is unavailable: waiting for it (once per wait)
};

struct Stored {
  std::string name;    // the name the receiver stored the file under
  std::string sha256;  // the receiver's digest, equal to ours
};

// The first host, in payload order, that answers the probe over TLS with the
// pinned certificate. Fails with the last host's error.
server::Result<std::string> choose_host(const Pairing& pairing, const Options& options);

// A libcurl failure (`code`, a CURLcode) in a Russian sentence, with
// libcurl's own text after it in one pair of parentheses, for whoever
// needs the detail.
std::string transfer_error_text(int code, const std::string& technical);

// What a refusal means, in Russian, for a file of `size` bytes: 507 is
// "no room" unless the file is past FAT32's 4 GiB - 1, where it is "too
// large for the receiver's disk".
std::string refusal_text(long status, std::uint64_t size);

// The upload id of a file: its absolute path, size and modification time,
// hashed (24 hex digits). The same file sent again gets the same id, so the
// receiver continues it; a changed file gets another.
std::string upload_id(const std::filesystem::path& file, std::uint64_t size, std::int64_t modified_ns);

// Uploads one file in chunks under its upload_id: asks the receiver first
// where its copy ends (an earlier run may have sent part or all of it),
// resumes from the receiver's "expected" on 409, retries connection errors
// and 500 a few times with a growing pause, waits up to folder_wait for a
// folder that is unavailable (503), never retries 507 (no room: no retry
// can succeed), stops on 400/401/403 with a clear error, and checks the
// final digest against its own.
server::Result<Stored> upload_file(const Pairing& pairing, const std::string& host, const std::filesystem::path& file,
                                   const Options& options, const Progress& progress, const Notices& notices = {});

}  // namespace sender
