/*
 * Turns a request head into either an immediate reply or an Upload, then writes an in-memory body
 * on the file pool. decide checks the query values in a fixed order, then accepts the token either
 * through the credentials or as the token recorded for the same upload key. route chains decide
 * and store, and store wraps the work in a named job that run_blocking runs on the shared file
 * pool.
 */
#include "upload/router.hpp"

#include "base/blocking.hpp"
#include "upload/chunk_sink.hpp"
#include "upload/storage.hpp"

namespace server {

namespace {

// A reply with no body, so the generic failure body is sent.
Reply refuse(std::uint16_t status) { return Reply{status, std::nullopt}; }

}  // namespace

std::string upload_path(std::string_view sid) {
  std::string path = "/v1/session/";
  path += sid;
  path += "/file";
  return path;
}

// The "i" and "n" prefixes keep the kinds apart: an id "nX" becomes the key "inX", which can never
// equal a name key, since those start with "n". An empty id counts as none.
std::string upload_key(const std::string* id, std::string_view safe_name, std::string_view peer) {
  if (id != nullptr && !id->empty()) return "i" + *id;
  std::string key = "n";
  key += peer;
  key += '/';  // in no address, and in no safe name
  key += safe_name;
  return key;
}

Decision decide(const Request& request, std::optional<std::uint64_t> body_length, Shared& shared,
                std::string_view peer) {
  // The probe is answered before the session path is checked and without any token.
  if (request.path == "/v1/ping") return Reply{200, R"({"ok":true})"};
  if (request.path != upload_path(shared.sid)) return refuse(404);

  const std::string* name = request.query_value("name");
  if (name == nullptr) return refuse(400);
  const std::string* size_text = request.query_value("size");
  const auto size = size_text ? parse_number(*size_text) : std::nullopt;
  if (!size) return refuse(400);
  // A garbled offset must not count as 0: that would empty the file.
  const std::string* offset_text = request.query_value("offset");
  // An absent offset means a first chunk at 0, while a present one must parse.
  const auto offset = offset_text ? parse_number(*offset_text) : std::optional<std::uint64_t>(0);
  if (!offset) return refuse(400);
  if (*size < 1 || *size > max_file_size) return refuse(400);
  auto safe_name = sanitize_name(*name);
  if (!safe_name) return refuse(400);
  // Example: with size 1000 and a 400-byte body, offsets up to 600 pass and 601 is refused.
  // Testing body > size first keeps size - body from wrapping, and the subtraction form cannot
  // overflow the way offset + body could.
  if (body_length && (*body_length > *size || *offset > *size - *body_length)) return refuse(400);

  const std::string* id = request.query_value("id");
  std::string key = upload_key(id, *safe_name, peer);
  const std::string* token_header = request.header("x-token");
  std::string token = token_header ? *token_header : std::string();

  const CredentialCheck check =
      shared.auth.read([&](const Auth& auth) { return check_credentials(auth, token, now_unix()); });
  // A token already recorded for this very key is accepted even when the credentials no longer
  // accept it, so a started upload can go on.
  const bool recorded = shared.uploads.read([&](const auto& records) {
    auto it = records.find(key);
    return it != records.end() && it->second.token.set() && ct_eq(it->second.token.text(), token);
  });
  // A stale credential gives 403, and anything else 401.
  if (!check.accepted && !recorded) return refuse(check.stale ? 403 : 401);

  const std::string* modified = request.query_value("modified");
  // The current time in milliseconds is passed so that sent_date can judge the phone's date; an
  // absent or rejected one leaves sent_date_ms empty.
  const auto sent = modified ? sent_date(*modified, static_cast<std::int64_t>(now_unix()) * 1000) : std::nullopt;
  return Upload{std::move(*safe_name), std::move(key), std::move(token), *size, *offset, body_length, sent};
}

namespace {

// g++ 12 miscompiles a braced temporary of class type built inside a co_await
// expression (it frees the temporary's inline buffer); jobs are therefore
// named locals moved into the call.
struct StoreJob {
  Upload upload;
  std::string body;
  std::shared_ptr<Shared> shared;
  Reply operator()() const { return store_chunk(upload, body, *shared); }
};

}  // namespace

asio::awaitable<Reply> store(Upload upload, std::string body, std::shared_ptr<Shared> shared) {
  auto pool = shared->files;
  // The pool pointer is copied out first, because `shared` is moved into the job on this line.
  StoreJob job{std::move(upload), std::move(body), std::move(shared)};
  // Suspends until the job has run on the file pool and resumes with its Reply.
  Reply reply = co_await run_blocking(std::move(pool), std::move(job));
  co_return reply;
}

asio::awaitable<Reply> route(const Request& request, std::string body, std::shared_ptr<Shared> shared,
                             std::string peer) {
  Decision decision = decide(request, body.size(), *shared, peer);
  if (auto* reply = std::get_if<Reply>(&decision)) co_return std::move(*reply);
  co_return co_await store(std::get<Upload>(std::move(decision)), std::move(body), std::move(shared));
}

}  // namespace server
