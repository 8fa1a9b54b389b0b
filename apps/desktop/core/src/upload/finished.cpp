/*
 * Answers an upload whose file already finished when it is asked again. still_finished compares
 * the recorded stamp with the file's stat now. answer_finished uses it to reply "done", 400 or
 * 409, or to drop the record so that the request goes on as a new upload.
 */
#include "upload/finished.hpp"

#include "base/hex.hpp"
#include "upload/replies.hpp"

namespace server {

bool still_finished(const FinishedFile& then, const FileStamp& now, bool stable_inodes) {
  if (now.size != then.size) return false;
  // With lasting inode numbers the match is exact: the same nanosecond mtime and the same device
  // and inode. Otherwise only size and mtime within 2 s count; for example, 10.4 s against 12.0 s
  // is 1.6 s apart and matches.
  if (stable_inodes) return now.mtime_ns == then.mtime_ns && FileId{now.device, now.inode} == then.id;
  constexpr std::int64_t coarsest = 2'000'000'000;  // FAT's two seconds
  const std::int64_t apart = now.mtime_ns > then.mtime_ns ? now.mtime_ns - then.mtime_ns : then.mtime_ns - now.mtime_ns;
  return apart <= coarsest;
}

std::optional<Reply> answer_finished(Shared& shared, const Upload& upload, const UploadPlace& place) {
  const auto record = finished_record(shared, upload.key);
  if (!record) return std::nullopt;
  const std::filesystem::path path = place.entry.folder->dir() / record->name;
  if (place.entry.index != record->folder) {
    // Its folder is gone and another is current: it is sent again there.
    disown(shared, upload.key, path);
    return std::nullopt;
  }
  std::error_code error;
  const auto now = stamp_of(place.handle->fd.get(), path, &error);
  // Missing entries, not-a-directory errors and non-regular entries (invalid_argument from
  // stamp_of) mean the file is gone or replaced, and the record is dropped below. Any other error
  // is a 500.
  if (!now && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
      error != std::errc::invalid_argument) {
    return Reply{500, std::nullopt};
  }
  const FinishedFile& then = record->file;
  if (!now || !still_finished(then, *now, place.handle->traits.stable_inodes)) {
    disown(shared, upload.key, path);
    return std::nullopt;
  }
  const bool question = upload.empty() || !upload.length;  // a body of unknown length is most often empty
  // Example: a 5000-byte finished file asked with an empty body at offset 5000 gets "done" again.
  // At offset 0 it gets 400, and any other request gets 409 with 5000.
  if (upload.offset == then.size && question) {
    return done_reply(record->name, hex_lower({then.sha256.data(), then.sha256.size()}), then.size);
  }
  if (upload.offset == 0 && upload.empty()) return Reply{400, std::nullopt};
  return offset_conflict(then.size);
}

}  // namespace server
