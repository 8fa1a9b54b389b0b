// The upload protocol: request -> reply, in two steps.
//
// decide() needs only the head, so a connection can refuse a request before
// reading (or reserving memory for) its body; store() does the rest.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/request.hpp"
#include "state/shared.hpp"

namespace server {

inline constexpr std::uint64_t max_file_size = 4294967296;  // 4 GiB

struct Reply {
  std::uint16_t status = 500;
  std::optional<std::string> body;  // none: the failure body {"error":"request failed"}
};

// An upload chunk whose head passed every check; the body is still unread.
struct Upload {
  std::string safe_name;
  std::string key;    // upload_key()
  std::string token;  // as presented
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;  // the body's, when the head tells it (not for chunked bodies)
  // "modified": the file's modification time on the phone (Unix ms), when
  // sent and plausible (receive_policy.hpp); anything else is ignored.
  std::optional<std::int64_t> sent_date_ms;

  // An empty chunk: it can never restart a completed file.
  bool empty() const { return length == std::uint64_t{0}; }
};

using Decision = std::variant<Reply, Upload>;

// "/v1/session/" + sid + "/file".
std::string upload_path(std::string_view sid);

// Everything that can be decided from the head: the probe, 404, 400 for
// name, size and offset (present but not a number) and for a chunk whose
// `body_length` would run past "size", 401/403 for the token, in that order.
// `body_length` is nothing when the body's length is not known before it is
// read (a chunked body). `peer` is the sender's address: an upload without
// an "id" is keyed by its name and that address, so two phones sending
// "IMG_0001.JPG" at once never share a file. Reads the credentials and the
// token records; changes nothing.
Decision decide(const Request& request, std::optional<std::uint64_t> body_length, Shared& shared,
                std::string_view peer = {});

// The upload key: "id" when given, else the safe name and the peer's
// address. The two kinds never meet (an "id" cannot pose as a name's key).
std::string upload_key(const std::string* id, std::string_view safe_name, std::string_view peer);

// Records the token (offset 0), picks the destination, writes a chunk whose
// whole body is in memory on the file pool and builds the reply: progress,
// the final name and digest, 409 with "expected", 400 past "size", or 500.
// (A connection streams the body through ChunkSink instead.)
asio::awaitable<Reply> store(Upload upload, std::string body, std::shared_ptr<Shared> shared);

// decide() then store(): the whole router for a request whose body is known.
asio::awaitable<Reply> route(const Request& request, std::string body, std::shared_ptr<Shared> shared,
                             std::string peer = {});

}  // namespace server
