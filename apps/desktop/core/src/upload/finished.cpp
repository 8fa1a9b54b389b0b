#include "upload/finished.hpp"

#include "base/hex.hpp"
#include "upload/replies.hpp"

namespace server {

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
  if (!now && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
      error != std::errc::invalid_argument) {
    return Reply{500, std::nullopt};
  }
  const FinishedFile& then = record->file;
  const bool same_file = !place.handle->traits.stable_inodes || FileId{now->device, now->inode} == then.id;
  if (!now || now->size != then.size || now->mtime_ns != then.mtime_ns || !same_file) {
    disown(shared, upload.key, path);
    return std::nullopt;
  }
  const bool question = upload.empty() || !upload.length;  // a body of unknown length is most often empty
  if (upload.offset == then.size && question) {
    return done_reply(record->name, hex_lower({then.sha256.data(), then.sha256.size()}), then.size);
  }
  if (upload.offset == 0 && upload.empty()) return Reply{400, std::nullopt};
  return offset_conflict(then.size);
}

}  // namespace server
