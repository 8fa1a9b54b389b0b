// Unfinished uploads remembered across sessions, so that a receiver started
// again (after "Прервать", a dead battery, Ctrl-C) continues the file a
// phone sends again instead of storing a second copy from byte 0.
//
// Kept in the receive folder as ".lumaport-uploads.json" (hidden, 0600),
// replaced whole and atomically (a temporary file renamed over it) after
// each change. What it says is only a claim: a record is used only after
// the file's bytes prove it (see upload/adoption.hpp), and a record that is
// malformed, too old or names anything but a plain file of the folder is
// ignored.
//
// Thread safety: every member may be called from any thread; it blocks on
// the file system (call it on the file pool). One lock for all folders:
// each hold is a lookup, or a change and the file's rewrite.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

inline constexpr const char* kept_uploads_file = ".lumaport-uploads.json";
inline constexpr std::size_t max_kept_uploads = 1000;
inline constexpr std::int64_t kept_upload_days = 7;

// One unfinished upload: which file, and what of it was written and proven.
struct KeptUpload {
  // The upload as the phone names it: its "id", or (none given) its safe
  // name and size, since its address may change from one session to the next.
  std::string id;  // empty: keyed by name and size
  std::string name;     // the stored file's name: one component in the folder
  std::uint64_t size = 0;     // the whole file's, as announced
  std::uint64_t written = 0;  // bytes written and accepted
  std::string sha256;         // of those bytes, 64 lowercase hex digits
  std::int64_t updated = 0;   // Unix seconds of the last accepted chunk
  std::string safe_name;      // the name the phone sent, made safe (for uploads without an id)
  bool live = false;          // this session writes it (not kept on disk): never taken up again

  bool same_upload(const KeptUpload& other) const;
};

// The records in `text`, each checked; what does not pass is left out.
// `now` is the current Unix time (records older than kept_upload_days, or
// from the future by more than a day, are dropped).
std::vector<KeptUpload> parse_kept_uploads(std::string_view text, std::int64_t now);
std::string format_kept_uploads(const std::vector<KeptUpload>& records);

class KeptUploads {
 public:
  // The record an earlier session left for this upload in the folder
  // (`folder` its descriptor, `index` its number in the session; read from
  // the folder the first time), marked as this session's from now on, so
  // that no other request takes it up too. Records this session wrote are
  // never given out: two phones sending "IMG_0001.JPG" without an id must
  // not share a file.
  std::optional<KeptUpload> take(std::uint32_t index, int folder, const KeptUpload& upload);
  // Every record of the folder (to show at start what is left unfinished).
  std::vector<KeptUpload> all(std::uint32_t index, int folder);
  // Replaces the upload's record (adding it when new), oldest dropped past
  // max_kept_uploads, and writes the file.
  void put(std::uint32_t index, int folder, const KeptUpload& record);
  // Removes the upload's record for the file `name` (completed, or not the
  // upload's after all).
  void remove(std::uint32_t index, int folder, const KeptUpload& upload, const std::string& name);

 private:
  std::vector<KeptUpload>& loaded(std::uint32_t index, int folder);
  void save(int folder, const std::vector<KeptUpload>& records);

  std::mutex mutex_;
  std::map<std::uint32_t, std::vector<KeptUpload>> folders_;
};

}  // namespace server
