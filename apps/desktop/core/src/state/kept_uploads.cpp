/*
 * Keeps, for each receive folder, the list of unfinished uploads read from its JSON file. `loaded`
 * reads and checks the file on first use and caches the list by folder index. `take`, `all`, `put`
 * and `remove` work on that cached list under one mutex. Every change that alters the list
 * rewrites the whole file through `save`: a uniquely named temporary file is written and then
 * renamed over the real one. Records live in memory with a `live` flag, which is not written to
 * disk; it keeps a record this session took or wrote from being handed out again.
 */
#include "state/kept_uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "state/credentials.hpp"

namespace server {

namespace {

using nlohmann::json;

constexpr std::size_t max_file_bytes = 4 << 20;  // far more than 1000 records take
constexpr std::uint64_t max_size = 4294967296;

// A name that can only ever mean a plain entry of the folder itself.
bool plain_name(const std::string& name) {
  // Rejects separators, NUL, the dot names and the record file's own name, so a record can only
  // name a plain sibling file.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos && name != kept_uploads_file;
}

bool hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<KeptUpload> checked(const json& entry, std::int64_t now) {
  if (!entry.is_object()) return std::nullopt;
  KeptUpload r;
  try {
    // `id` and `safe_name` may be absent and default to empty. The other keys are required; a
    // missing key or a wrong type throws and drops the record.
    r.id = entry.value("id", std::string());
    r.safe_name = entry.value("safe_name", std::string());
    r.name = entry.at("name").get<std::string>();
    r.size = entry.at("size").get<std::uint64_t>();
    r.written = entry.at("written").get<std::uint64_t>();
    r.sha256 = entry.at("sha256").get<std::string>();
    r.updated = entry.at("updated").get<std::int64_t>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // Sizes must lie between 1 and 4294967296 bytes, and `written` can never exceed `size`.
  if (!plain_name(r.name) || r.size < 1 || r.size > max_size || r.written > r.size || !hex64(r.sha256)) {
    return std::nullopt;
  }
  if (r.id.empty() && r.safe_name.empty()) return std::nullopt;  // nothing to know the upload by
  if (r.id.size() > 1024 || r.safe_name.size() > 1024) return std::nullopt;
  // Example: at now 1,000,000 a record is kept only if `updated` lies between 395,200 (seven days
  // back) and 1,086,400 (one day ahead).
  if (r.updated < now - kept_upload_days * 86400 || r.updated > now + 86400) return std::nullopt;
  return r;
}

}  // namespace

bool KeptUpload::same_upload(const KeptUpload& other) const {
  // If either side has an id, only the ids decide. Name and size are compared only when both ids
  // are empty.
  if (!id.empty() || !other.id.empty()) return id == other.id;
  return safe_name == other.safe_name && size == other.size;
}

std::vector<KeptUpload> parse_kept_uploads(std::string_view text, std::int64_t now) {
  std::vector<KeptUpload> out;
  // Parsing runs without exceptions; malformed text yields a discarded value, which the object
  // check then turns into an empty list.
  const auto doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("uploads") || !doc["uploads"].is_array()) return out;
  for (const auto& entry : doc["uploads"]) {
    // The cap counts accepted records only, so rejected entries do not use up the 1000 places.
    if (out.size() >= max_kept_uploads) break;
    auto record = checked(entry, now);
    if (!record) continue;
    // One record per upload and per file: a later duplicate is a lie.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const KeptUpload& r) {
      // The first record for an upload or a file name wins; later ones with the same upload or
      // name are skipped.
      return r.same_upload(*record) || r.name == record->name;
    });
    if (!seen) out.push_back(std::move(*record));
  }
  return out;
}

std::string format_kept_uploads(const std::vector<KeptUpload>& records) {
  json list = json::array();
  for (const auto& r : records) {
    json entry = {{"name", r.name},       {"size", r.size},       {"written", r.written},
                  {"sha256", r.sha256},   {"updated", r.updated}};
    if (!r.id.empty()) entry["id"] = r.id;
    if (!r.safe_name.empty()) entry["safe_name"] = r.safe_name;
    list.push_back(std::move(entry));
  }
  // Invalid UTF-8 in a name is replaced rather than making dump throw. The file ends with a
  // newline.
  return json{{"uploads", list}, {"version", 1}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::vector<KeptUpload>& KeptUploads::loaded(std::uint32_t index, int folder) {
  // The list is cached even when the file is missing or unreadable, so a folder's file is read at
  // most once per session.
  auto [it, fresh] = folders_.try_emplace(index);
  if (!fresh) return it->second;
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps a FIFO in its place from blocking the open;
  // the regular-file check then rejects it.
  const UniqueFd fd(::openat(folder, kept_uploads_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= max_file_bytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      // Reads are retried after EINTR. Any other error or an early end keeps only the bytes read
      // so far, which then fail or pass parsing.
      const ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    it->second = parse_kept_uploads(text, static_cast<std::int64_t>(now_unix()));
  }
  return it->second;
}

void KeptUploads::save(int folder, const std::vector<KeptUpload>& records) {
  if (records.empty()) {
    ::unlinkat(folder, kept_uploads_file, 0);
    return;
  }
  std::random_device random;
  const std::string temporary = std::string(kept_uploads_file) + "." + std::to_string(random()) + ".tmp";
  // O_EXCL with a random suffix makes a fresh temporary file, so an existing file is never opened
  // or reused. If the open fails, the file on disk is left as it was.
  const UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return;
  // A record the disk could not keep only costs a resume: no flush here.
  const bool written = write_all(fd.get(), format_kept_uploads(records));
  // If the write or the rename fails, the temporary file is deleted and the previous file stays.
  if (!written || ::renameat(folder, temporary.c_str(), folder, kept_uploads_file) != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
  }
}

std::optional<KeptUpload> KeptUploads::take(std::uint32_t index, int folder, const KeptUpload& upload) {
  const std::lock_guard lock(mutex_);
  auto& records = loaded(index, folder);
  const auto it = std::find_if(records.begin(), records.end(),
                               [&](const KeptUpload& r) { return !r.live && r.same_upload(upload); });
  if (it == records.end()) return std::nullopt;
  it->live = true;
  return *it;
}

std::vector<KeptUpload> KeptUploads::all(std::uint32_t index, int folder) {
  const std::lock_guard lock(mutex_);
  return loaded(index, folder);
}

void KeptUploads::put(std::uint32_t index, int folder, const KeptUpload& record) {
  const std::lock_guard lock(mutex_);
  auto& records = loaded(index, folder);
  // Any record for the same upload or the same file name is replaced, which keeps the
  // one-per-upload, one-per-name rule that parsing enforces.
  std::erase_if(records, [&](const KeptUpload& r) { return r.same_upload(record) || r.name == record.name; });
  records.push_back(record);
  records.back().live = true;
  if (records.size() > max_kept_uploads) {
    // The least recently written go first.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.updated > b.updated; });
    records.resize(max_kept_uploads);
  }
  save(folder, records);
}

void KeptUploads::remove(std::uint32_t index, int folder, const KeptUpload& upload, const std::string& name) {
  const std::lock_guard lock(mutex_);
  auto& records = loaded(index, folder);
  const auto before = records.size();
  // A record is dropped only when both the upload and the file name match, and the file is
  // rewritten only if something was removed.
  std::erase_if(records, [&](const KeptUpload& r) { return r.same_upload(upload) && r.name == name; });
  if (records.size() != before) save(folder, records);
}

}  // namespace server
