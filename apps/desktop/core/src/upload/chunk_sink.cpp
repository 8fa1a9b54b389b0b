#include "upload/chunk_sink.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "upload/durability.hpp"
#include "state/reservations.hpp"

namespace server {

namespace {

using nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply offset_conflict(std::uint64_t length) { return Reply{409, compact({{"error", "offset"}, {"expected", length}})}; }

}  // namespace

ChunkSink::ChunkSink(const Upload& upload, Shared& shared, std::shared_ptr<const FolderHandle> folder,
                     std::filesystem::path destination, std::shared_ptr<Destination> target, ChunkFile file,
                     std::uint64_t generation, std::shared_ptr<TransferEntry> transfer,
                     std::shared_ptr<Reservation> reservation)
    : shared_(&shared),
      key_(upload.key),
      size_(upload.size),
      folder_(std::move(folder)),
      destination_(std::move(destination)),
      target_(std::move(target)),
      file_(std::move(file)),
      generation_(generation),
      transfer_(std::move(transfer)),
      reservation_(std::move(reservation)),
      at_start_(target_->digest.copy()) {}

namespace {

// A refusal before anything was written, shown once on the key's row.
Reply refuse(Shared& shared, const Upload& upload, std::uint16_t status, FailureReason reason) {
  shared.transfers.refused(upload.key, upload.safe_name, upload.size, reason);
  return Reply{status, std::nullopt};
}

FailureReason reason_for(const std::error_code& error) {
  if (error == std::errc::no_space_on_device) return FailureReason::no_room;
  if (error == std::errc::file_too_large) return FailureReason::too_large;
  return FailureReason::disk_error;
}

// What a failed claim or write tells the phone: 507 when the disk or the
// file system has no room for the file, 500 for any other disk failure.
std::uint16_t status_for(FailureReason reason) {
  return reason == FailureReason::no_room || reason == FailureReason::too_large ? 507 : 500;
}

}  // namespace

std::variant<Reply, ChunkSink> ChunkSink::open(const Upload& upload, Shared& shared) {
  // A stick pulled out, or not yet back: nothing can be written, and the
  // phone may try again later.
  const bool restarting = upload.offset == 0 && !upload.empty();
  const UploadPlace place = upload_place(shared, upload.key, restarting);
  const auto& folder = place.handle;
  if (!folder) return refuse(shared, upload, 503, FailureReason::folder_unavailable);
  std::shared_ptr<Reservation> reservation;
  if (upload.offset == 0) {
    // FAT32 ends files at 4 GiB - 1: better said now than after gigabytes.
    if (upload.size > folder->traits.max_file_size) return refuse(shared, upload, 507, FailureReason::too_large);
    const bool complete = upload_complete(shared, upload.key);
    if (complete && upload.empty()) return Reply{400, std::nullopt};
    // A phone sending a 4 GiB video to a nearly full disk learns it now,
    // not after gigabytes. Restarting an unfinished file gives its space
    // back; the other uploads under way keep the room they still need.
    std::optional<std::uint64_t> available = free_space(folder->fd.get());
    if (available && !complete) {
      const auto unfinished = shared.uploads.read([&](const auto& paths) {
        auto it = paths.find(upload.key);
        return it == paths.end() || it->second.name.empty() || it->second.folder != place.entry.index
                   ? std::optional<std::filesystem::path>()
                   : std::optional(place.entry.folder->dir() / it->second.name);
      });
      if (unfinished) {
        if (const auto old = stamp_of(folder->fd.get(), *unfinished)) *available += old->size;
      }
    }
    reservation = shared.reservations.reserve(upload.key, upload.size, available, free_space_reserve);
    if (!reservation) return refuse(shared, upload, 507, FailureReason::no_room);
    shared.uploads.with([&](auto& records) { records[upload.key].token = RecordedToken(upload.token); });
  } else {
    reservation = shared.reservations.find(upload.key);
  }

  // A restart may race the chunk that completes the same file: whether the
  // file is finished is decided again under its lock, and a finished file
  // is never emptied (it gets a fresh name instead).
  for (int attempt = 0;; ++attempt) {
    const ClaimedFile claimed = destination_path(shared, place.entry, *folder, upload.key, upload.safe_name, restarting);
    if (claimed.path.empty()) {
      shared.reservations.release(upload.key, reservation);
      const FailureReason reason = reason_for(claimed.error);
      return refuse(shared, upload, status_for(reason), reason);
    }
    const std::filesystem::path& destination = claimed.path;
    auto target = destination_for(shared, destination);
    std::unique_lock guard(target->lock);
    // The file this upload claimed: known from the claim, and kept with the
    // destination while the file is unfinished.
    if (claimed.id.known()) target->claimed = claimed.id;
    const FileId expected = target->claimed;
    if (restarting && (target->finished || upload_complete(shared, upload.key))) {
      if (attempt < 2) continue;
      return Reply{500, std::nullopt};  // never empty a finished file
    }
    if (upload.offset != 0 && target->untrusted) {
      // A flush failed after the last chunk: what the disk holds is not
      // proven, so the upload starts again from nothing.
      return offset_conflict(0);
    }

    auto opened = open_chunk(folder->fd.get(), destination, upload.offset, expected, folder->traits.stable_inodes);
    if (const auto* failed = std::get_if<WriteFailed>(&opened)) {
      // Nothing was written: the file and its digest are as they were.
      shared.reservations.release(upload.key, reservation);
      return refuse(shared, upload, 500, reason_for(failed->error));
    }
    if (const auto* mismatch = std::get_if<OffsetMismatch>(&opened)) {
      // A file made anew is the one the upload resumes in.
      if (mismatch->created.known()) target->claimed = mismatch->created;
      return offset_conflict(mismatch->length);
    }

    auto& file = std::get<ChunkFile>(opened);
    const FileId found{file.opened().device, file.opened().inode};
    // A completed file takes no bytes (its size is reached), and is never
    // emptied for want of a digest: its Destination was let go.
    if (upload.offset != 0 && !upload.empty() && !upload_complete(shared, upload.key)) {
      // The bytes before this chunk must be the ones this upload sent: the
      // running digest says what they were. A file met again under another
      // number (a stick plugged back in, an inode its file system made up
      // anew) is read back to prove it, since a stick pulled out may have
      // lost what its driver held. Unproven bytes are given up: the upload
      // starts again from nothing rather than end "done" with them.
      const bool met_again = !file.created() && expected.known() && found != expected;
      const auto hashed = target->digest.prefix();
      bool proven = hashed && hashed->length == upload.offset;
      if (proven && met_again) {
        const Result<std::string> on_disk = file.sha256();
        proven = on_disk && on_disk.value() == hashed->sha256;
      }
      if (!proven) {
        ++target->generation;
        target->claimed = found;
        if (const auto emptied = file.rewind_to(0)) {
          target->digest.restart({}, *emptied);
          return offset_conflict(0);
        }
        // Not even emptied: only a restart from 0 is taken from now on.
        target->digest.invalidate();
        target->untrusted = true;
        return Reply{500, std::nullopt};
      }
      if (met_again) target->digest.rebase(file.opened());
    }
    // Made anew after it vanished, or the same file under a new number:
    // from now on it is the one to keep writing.
    target->claimed = found;
    if (upload.offset == 0) {
      // The file was just emptied: whatever ran before on it is void now.
      target->digest.restart({}, file.opened());
      target->untrusted = false;
      ++target->generation;
    }
    if (reservation) reservation->progress(upload.offset);
    const std::uint64_t generation = target->generation;
    // An empty chunk past the start only asks where the file stands: it is
    // shown only if the file is already on the list.
    std::shared_ptr<TransferEntry> transfer;
    if (!upload.empty() || upload.offset == 0) {
      transfer = shared.transfers.opened(upload.key, destination, upload.size, upload.offset);
    }
    // Made under the lock: the sink copies the file's digest as it is now.
    return ChunkSink(upload, shared, folder, destination, target, std::move(file), generation, std::move(transfer),
                     std::move(reservation));
  }
}

Reply ChunkSink::write_failed(const std::error_code& error) {
  // The phone learns 500 for any failure once the file is under way, as the
  // protocol always said; the window says why.
  if (transfer_) shared_->transfers.failed(transfer_, reason_for(error));
  shared_->reservations.release(key_, reservation_);
  return Reply{500, std::nullopt};
}

Reply ChunkSink::overtaken() const {
  const auto length = file_.current_length();
  return length ? offset_conflict(*length) : Reply{500, std::nullopt};
}

bool ChunkSink::append(std::string_view bytes) {
  if (failed_) return false;
  if (bytes.empty()) return true;
  const std::lock_guard guard(target_->lock);
  if (bytes.size() > size_ - std::min(size_, file_.end())) {
    // Only a body of unannounced length gets here (a chunked one): the
    // head already refused the others. None of it is kept.
    if (target_->generation == generation_) take_back();
    failed_ = Reply{400, std::nullopt};
    return false;
  }
  if (target_->generation != generation_) {
    // Another chunk wrote or restarted the file since: this one would
    // interleave with it, so it stops and names where the file stands.
    failed_ = overtaken();
    return false;
  }
  auto appended = write_and_hash(bytes);

  generation_ = ++target_->generation;
  if (const auto* failed = std::get_if<WriteFailed>(&appended)) {
    // What this chunk wrote is taken back, so the file and its digest are
    // again what they were before it, and the phone resumes from there. The
    // digest took in the failed piece too, so it goes back even when the
    // file's end did not move.
    take_back(true);
    failed_ = write_failed(failed->error);
    return false;
  }
  const auto& written = std::get<Written>(appended);
  target_->digest.settle(bytes.size(), file_.end() - bytes.size(), written.before, written.after);
  // Atomic stores: no lock on the write path.
  if (transfer_) transfer_->progress(file_.end());
  if (reservation_) reservation_->progress(file_.end());
  return true;
}

std::variant<Written, WriteFailed> ChunkSink::write_and_hash(std::string_view bytes) {
  if (!shared_->disk_writes || bytes.size() < min_direct_write) {
    auto appended = file_.append(bytes);
    target_->digest.hash(bytes);
    return appended;
  }
  // A large piece's write waits for the disk (it bypasses the page cache):
  // this thread hashes the piece meanwhile, so the two take the time of the
  // longer one. The job owns its task, so nothing of it outlives this frame
  // but the task itself; `bytes` and the file are used only until get().
  auto write = std::make_shared<std::packaged_task<std::variant<Written, WriteFailed>()>>(
      [this, bytes] { return file_.append(bytes); });
  auto written = write->get_future();
  asio::post(shared_->disk_writes, [write] { (*write)(); });
  target_->digest.hash(bytes);
  return written.get();
}

Reply ChunkSink::finish() {
  if (failed_) return *failed_;
  const std::lock_guard guard(target_->lock);
  if (target_->generation != generation_) {
    // Overtaken after its last piece: what this chunk wrote may be gone, so
    // neither its length nor the digest of someone else's file is its answer.
    return overtaken();
  }
  const std::uint64_t end = file_.end();
  if (end < size_) return Reply{200, compact({{"done", false}, {"ok", true}, {"written", end}})};
  return complete(end);
}

Reply ChunkSink::complete(std::uint64_t end) {
  // "Done" tells the phone it may delete its copy: the bytes and the file's
  // entry in the folder must survive a power cut first.
  if (const std::error_code flushed = file_.flush(shared_->flush_file)) return distrust(flushed);
  if (!target_->entry_flushed) {
    // Files completing together (phones send several at once) share one
    // folder flush; each still waits for one that began after its own.
    const int folder = folder_->fd.get();
    if (const std::error_code flushed = folder_->flush.run([folder] { return durability::flush_folder(folder); })) {
      return distrust(flushed);
    }
    target_->entry_flushed = true;
  }
  // The running digest answers at once while the file on disk is what it
  // hashed; otherwise the file is read again, so the digest always
  // describes the stored bytes.
  const auto current = stamp_of(folder_->fd.get(), destination_);
  std::optional<std::string> digest = current ? target_->digest.result_for(*current) : std::nullopt;
  if (!digest) {
    // Through the descriptor the chunk wrote with: some FUSE drivers
    // (fusefat) refuse a second open of a file open for writing.
    Result<std::string> reread = file_.sha256();
    if (!reread) return write_failed(std::make_error_code(std::errc::io_error));
    // Read back, the file must hold what this upload sent, when its digest
    // says what that was: a disk or driver that lost or mangled bytes gets
    // the file again, never "done" for bytes the phone did not send.
    const auto sent = target_->digest.prefix();
    if (sent && sent->length == end && sent->sha256 != reread.value()) {
      return distrust(std::make_error_code(std::errc::io_error));
    }
    digest = std::move(reread).value();
  }
  mark_complete(*shared_, key_, destination_);
  // Off the map: a chunk still holding it sees `finished` and looks again.
  target_->finished = true;
  forget_destination(*shared_, destination_, target_);
  shared_->reservations.release(key_, reservation_);
  if (transfer_) shared_->transfers.completed(transfer_, *digest);
  return Reply{200, compact({{"done", true},
                             {"name", destination_.filename().string()},
                             {"ok", true},
                             {"sha256", *digest},
                             {"written", end}})};
}

Reply ChunkSink::distrust(const std::error_code& error) {
  // Linux reports a lost write-back once: a later flush, on this descriptor
  // or a new one, succeeds whatever the disk kept. So the file's bytes are
  // given up now: emptied, and only a restart from 0 is taken until then.
  target_->untrusted = true;
  if (const auto emptied = file_.rewind_to(0)) {
    target_->digest.restart({}, *emptied);
    target_->untrusted = false;  // nothing left to distrust: the length says 0
  } else {
    target_->digest.invalidate();
  }
  generation_ = ++target_->generation;
  if (transfer_) transfer_->progress(0);
  if (reservation_) reservation_->progress(0);
  return write_failed(error);
}

void ChunkSink::abandon() {
  if (file_.end() == file_.start()) return;
  const std::lock_guard guard(target_->lock);
  if (target_->generation != generation_) return;  // someone else's bytes follow ours: keep the file whole
  take_back();
}

void ChunkSink::take_back(bool hashed_unwritten) {
  if (file_.end() == file_.start() && !hashed_unwritten) return;
  const auto rewound = file_.rewind();
  generation_ = ++target_->generation;
  if (transfer_) transfer_->progress(file_.start());
  if (reservation_) reservation_->progress(file_.start());
  if (rewound) {
    // The file is what it was when the chunk began: so is its digest.
    target_->digest = at_start_.copy();
    target_->digest.rebase(*rewound);
  } else {
    // Cut back or not, nobody knows what the file holds now.
    target_->digest.invalidate();
    target_->untrusted = true;
  }
}

Reply store_chunk(const Upload& upload, std::string_view body, Shared& shared) {
  auto opened = ChunkSink::open(upload, shared);
  if (auto* reply = std::get_if<Reply>(&opened)) return std::move(*reply);
  auto& sink = std::get<ChunkSink>(opened);
  sink.append(body);
  return sink.finish();
}

}  // namespace server
