#include "router.hpp"

#include <nlohmann/json.hpp>

#include "blocking.hpp"
#include "storage.hpp"

namespace server {

namespace {

using nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply refuse(std::uint16_t status) { return Reply{status, std::nullopt}; }

// The blocking half of store(): runs on the file pool.
Reply store_blocking(const Upload& upload, const std::string& body, Shared& shared) {
  if (upload.offset == 0) {
    shared.upload_tokens.with([&](auto& tokens) { tokens.insert_or_assign(upload.key, upload.token); });
  }
  const std::filesystem::path destination = destination_path(shared, upload.key, upload.safe_name);

  // One chunk of a file at a time: its length check, write and digest must not
  // interleave with another request for the same file.
  const auto target = destination_for(shared, destination);
  const std::lock_guard guard(target->lock);

  const WriteOutcome outcome = write_chunk(destination, upload.offset, body);
  if (std::holds_alternative<WriteFailed>(outcome)) {
    target->digest.invalidate();
    return refuse(500);
  }
  if (const auto* mismatch = std::get_if<OffsetMismatch>(&outcome)) {
    return Reply{409, compact({{"error", "offset"}, {"expected", mismatch->length}})};
  }
  const auto& written = std::get<Written>(outcome);
  if (upload.offset == 0) {
    target->digest.restart(body, written.after);
  } else {
    target->digest.extend(body, written.before, written.after);
  }

  const std::uint64_t end = saturating_add(upload.offset, body.size());
  if (end > upload.size) return refuse(400);
  if (end < upload.size) return Reply{200, compact({{"done", false}, {"ok", true}, {"written", end}})};

  // The running digest answers at once while the file on disk is what it
  // hashed; otherwise the file is read again, so the digest always
  // describes the stored bytes.
  const auto current = stamp_of(destination);
  std::optional<std::string> digest = current ? target->digest.result_for(*current) : std::nullopt;
  if (!digest) {
    Result<std::string> reread = sha256_file(destination);
    if (!reread) return refuse(500);
    digest = std::move(reread).value();
  }
  return Reply{200, compact({{"done", true},
                             {"name", destination.filename().string()},
                             {"ok", true},
                             {"sha256", *digest},
                             {"written", end}})};
}

}  // namespace

std::string upload_path(std::string_view sid) {
  std::string path = "/v1/session/";
  path += sid;
  path += "/file";
  return path;
}

Decision decide(const Request& request, Shared& shared) {
  if (request.path == "/v1/ping") return Reply{200, R"({"ok":true})"};
  if (request.path != upload_path(shared.sid)) return refuse(404);

  const std::string* name = request.query_value("name");
  if (name == nullptr) return refuse(400);
  const std::string* size_text = request.query_value("size");
  const auto size = size_text ? parse_number(*size_text) : std::nullopt;
  if (!size) return refuse(400);
  const std::string* offset_text = request.query_value("offset");
  const std::uint64_t offset = offset_text ? parse_number(*offset_text).value_or(0) : 0;
  if (*size < 1 || *size > max_file_size) return refuse(400);
  auto safe_name = sanitize_name(*name);
  if (!safe_name) return refuse(400);

  const std::string* id = request.query_value("id");
  std::string key = id != nullptr && !id->empty() ? *id : *safe_name;
  const std::string* token_header = request.header("x-token");
  std::string token = token_header ? *token_header : std::string();

  const CredentialCheck check =
      shared.auth.read([&](const Auth& auth) { return check_credentials(auth, token, now_unix()); });
  const bool recorded = shared.upload_tokens.read([&](const auto& tokens) {
    auto it = tokens.find(key);
    return it != tokens.end() && ct_eq(it->second, token);
  });
  if (!check.accepted && !recorded) return refuse(check.stale ? 403 : 401);

  return Upload{std::move(*safe_name), std::move(key), std::move(token), *size, offset};
}

namespace {

// g++ 12 miscompiles a braced temporary of class type built inside a co_await
// expression (it frees the temporary's inline buffer); jobs are therefore
// named locals moved into the call.
struct StoreJob {
  Upload upload;
  std::string body;
  std::shared_ptr<Shared> shared;
  Reply operator()() {
    Reply reply = store_blocking(upload, body, *shared);
    shared->bodies.give(std::move(body));
    return reply;
  }
};

}  // namespace

asio::awaitable<Reply> store(Upload upload, std::string body, std::shared_ptr<Shared> shared) {
  auto pool = shared->files;
  StoreJob job{std::move(upload), std::move(body), std::move(shared)};
  Reply reply = co_await run_blocking(std::move(pool), std::move(job));
  co_return reply;
}

asio::awaitable<Reply> route(const Request& request, std::string body, std::shared_ptr<Shared> shared) {
  Decision decision = decide(request, *shared);
  if (auto* reply = std::get_if<Reply>(&decision)) co_return std::move(*reply);
  co_return co_await store(std::get<Upload>(std::move(decision)), std::move(body), std::move(shared));
}

}  // namespace server
