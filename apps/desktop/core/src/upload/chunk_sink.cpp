#include "upload/chunk_sink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "upload/adoption.hpp"
#include "upload/duplicates.hpp"
#include "upload/durability.hpp"
#include "upload/finished.hpp"
#include "upload/ownership.hpp"
#include "upload/replies.hpp"
#include "state/reservations.hpp"

namespace server {

ChunkSink::ChunkSink(const Upload& upload, Shared& shared, const UploadPlace& place, std::filesystem::path destination,
                     std::shared_ptr<Destination> target, ChunkFile file, std::shared_ptr<Reservation> reservation)
    : shared_(&shared),
      key_(upload.key),
      size_(upload.size),
      sent_date_(upload.sent_date_ms),
      asked_name_(upload.safe_name),
      place_(place.entry.folder),
      entry_(place.entry),
      kept_(kept_key(upload)),
      folder_(place.handle),
      destination_(std::move(destination)),
      target_(std::move(target)),
      file_(std::move(file)),
      generation_(target_->generation),
      reservation_(std::move(reservation)),
      at_start_(target_->digest.copy()) {
  if (sent_date_) {
    // The latest date sent counts, when the chunk that completes the file brings none.
    shared.uploads.with([&](auto& records) {
      if (auto it = records.find(key_); it != records.end()) it->second.sent_date_ms = *sent_date_;
    });
  }
}

namespace {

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

// Proofs that could not read the file before it is left for a fresh name.
constexpr int max_unreadable_proofs = 3;

// ChunkSink::open, one step after the other. Each step either lets the
// chunk go on or gives the reply that ends it.
class SinkOpening {
 public:
  SinkOpening(const Upload& upload, Shared& shared)
      : upload_(upload), shared_(shared), restarting_(upload.offset == 0 && !upload.empty()) {}

  std::variant<Reply, ChunkSink> run() {
    if (auto reply = find_place()) return std::move(*reply);
    if (!restarting_) {
      if (auto reply = answer_finished(shared_, upload_, place_)) return std::move(*reply);
    }
    if (auto reply = find_unfinished()) return std::move(*reply);
    if (auto reply = make_room()) return std::move(*reply);
    // A file that proves not to be ours sends a restart to a fresh name:
    // a second look at most.
    for (int attempt = 0;; ++attempt) {
      auto step = claim_prove_and_begin(attempt < 2);
      if (auto* sink = std::get_if<ChunkSink>(&step)) return std::move(*sink);
      if (auto* reply = std::get_if<Reply>(&step)) {
        release_room();
        return std::move(*reply);
      }
    }
  }

 private:
  struct Again {};  // look again: the name was given up, or the file finished meanwhile

  // Where the upload goes. A stick pulled out, or not yet back: nothing
  // can be written, the phone may try again later, and the files held
  // open there are let go, so that the stick can come back.
  std::optional<Reply> find_place() {
    place_ = upload_place(shared_, upload_.key, restarting_);
    if (place_.handle) return std::nullopt;
    if (place_.entry.folder) let_go_in(shared_, place_.entry.folder->dir());
    return refuse(503, FailureReason::folder_unavailable);
  }

  // Past the start, a chunk continues the upload's own unfinished file; a
  // key with none here is told to start from 0, and nothing is created for
  // it (a question followed by a refusal would leave an empty file that
  // looks like a broken video).
  std::optional<Reply> find_unfinished() {
    if (auto failure = take_up_kept()) return failure;
    if (upload_.offset == 0) return std::nullopt;
    existing_ = unfinished_path(shared_, place_.entry, upload_.key);
    if (!existing_) return offset_conflict(0);
    reservation_ = shared_.reservations.find(upload_.key);
    return std::nullopt;
  }

  // An upload this session has not seen may be one an earlier session left
  // unfinished here: its file is taken up again once its bytes prove it,
  // for a chunk that continues it and for a start from 0 alike (which then
  // empties that file rather than make "NAME (1)" beside it).
  std::optional<Reply> take_up_kept() {
    const bool known = shared_.uploads.read([&](const auto& records) {
      auto it = records.find(upload_.key);
      return it != records.end() && !it->second.name.empty();
    });
    if (known) return std::nullopt;
    Adoption adopted = adopt_kept(shared_, upload_, place_);
    return std::move(adopted.failure);
  }

  // For a start: the file fits its folder's file system and its free space
  // beside the other uploads under way on the same disk.
  std::optional<Reply> make_room() {
    if (upload_.offset != 0) return std::nullopt;
    const FolderHandle& folder = *place_.handle;
    // FAT32 ends files at 4 GiB - 1: better said now than after gigabytes.
    if (upload_.size > folder.traits.max_file_size) return refuse(507, FailureReason::too_large);
    // A completed file sent again gets a fresh name; an empty restart of
    // it is refused by answer_finished.
    const bool complete = upload_complete(shared_, upload_.key);
    std::optional<std::uint64_t> available = free_space(folder.fd.get());
    if (available && !complete) {
      // Restarting an unfinished file gives its space back.
      if (const auto unfinished = unfinished_path(shared_, place_.entry, upload_.key)) {
        if (const auto old = stamp_of(folder.fd.get(), *unfinished)) *available += old->size;
      }
    }
    reservation_ =
        shared_.reservations.reserve(upload_.key, upload_.size, available, free_space_reserve, folder.device);
    if (!reservation_) return refuse(507, FailureReason::no_room);
    shared_.uploads.with([&](auto& records) { records[upload_.key].token = RecordedToken(upload_.token); });
    return std::nullopt;
  }

  std::variant<Reply, ChunkSink, Again> claim_prove_and_begin(bool may_look_again) {
    const FolderHandle& folder = *place_.handle;
    ClaimedFile claimed = existing_ ? ClaimedFile{*existing_, {}, {}, UniqueFd()}
                                    : destination_path(shared_, place_.entry, folder, upload_.key, upload_.safe_name,
                                                       restarting_);
    if (claimed.path.empty()) {
      const FailureReason reason = reason_for(claimed.error);
      return refuse(status_for(reason), reason);
    }
    const std::filesystem::path& destination = claimed.path;
    auto target = destination_for(shared_, destination);
    std::unique_lock guard(target->lock);
    if (claimed.id.known()) target->claimed = claimed.id;
    // A restart may race the chunk that completes the same file: whether
    // the file is finished is decided again under its lock, and a finished
    // file is never opened for writing again.
    if (target->finished || upload_complete(shared_, upload_.key)) {
      forget_destination(shared_, destination, target);
      if (restarting_ && may_look_again) return Again{};
      if (restarting_) return Reply{500, std::nullopt};
      guard.unlock();
      return answer_finished(shared_, upload_, place_).value_or(offset_conflict(0));
    }
    if (upload_.offset != 0 && target->untrusted && !target->digest.has_marks()) {
      // A flush failed after the last chunk: what the disk holds is not
      // proven, so the upload starts again from nothing.
      return offset_conflict(0);
    }

    auto opened = claimed.fd.ok() ? opened_claim(std::move(claimed.fd))
                                  : open_destination(folder.fd.get(), destination, upload_.offset == 0);
    if (const auto* error = std::get_if<std::error_code>(&opened)) {
      // Gone since (removed by the user): the upload starts again, and
      // nothing is made for a chunk past the start.
      if (*error == std::errc::no_such_file_or_directory) return offset_conflict(0);
      return refuse(500, reason_for(*error));
    }
    auto& file = std::get<OpenedFile>(opened);

    if (target->known_in.lock() != place_.handle) let_go(shared_, *target);  // held under another opening
    Ownership owned = prove_ours(*target, file, place_.handle, upload_.offset);
    if (owned == Ownership::unknown && ++target->unreadable_proofs < max_unreadable_proofs) {
      return refuse(500, FailureReason::disk_error);
    }
    target->unreadable_proofs = 0;
    if (owned == Ownership::unknown) {
      // It never reads: nothing will prove where it stands, so it can only
      // start again (in the same file when its number shows it is ours).
      target->digest.invalidate();
      target->digest.forget_marks();
      target->untrusted = true;
      ++target->generation;
      return offset_conflict(0);
    }
    switch (owned) {
      case Ownership::ours: break;
      case Ownership::unknown: break;  // handled above
      case Ownership::ours_up_to: {
        // Its own bytes up to the mark: what lies past it is cut, and the
        // upload goes on from there.
        const auto kept = target->digest.length().value_or(0);
        struct stat st {};
        if (::ftruncate(file.fd.get(), static_cast<off_t>(kept)) != 0 || ::fstat(file.fd.get(), &st) != 0) {
          // It cannot be cut (fusefat cannot truncate): not to be gone on
          // with, and nothing proves it any more; the upload starts again.
          target->digest.invalidate();
          target->digest.forget_marks();
          target->untrusted = true;
          ++target->generation;
          return offset_conflict(0);
        }
        file.stamp.size = static_cast<std::uint64_t>(st.st_size);
        file.stamp.mtime_ns = file_system::modified_ns(st);
        target->digest.rebase(file.stamp);
        target->untrusted = false;
        ++target->generation;
        break;
      }
      case Ownership::cut_short:
        target->digest.invalidate();
        target->untrusted = true;
        ++target->generation;
        return offset_conflict(0);
      case Ownership::not_ours:
        // Left exactly as it is. The key lets go of the name, so its next
        // start claims a fresh one; a restart does so now.
        let_go(shared_, *target);
        ++target->generation;
        disown(shared_, upload_.key, destination);
        forget_unfinished(shared_, place_.entry, folder, kept_key(upload_), destination);
        forget_destination(shared_, destination, target);
        if (upload_.offset == 0 && may_look_again) return Again{};
        return offset_conflict(0);
    }

    auto begun = begin_chunk(std::move(file), upload_.offset);
    if (const auto* failed = std::get_if<WriteFailed>(&begun)) return refuse(500, reason_for(failed->error));
    if (const auto* mismatch = std::get_if<OffsetMismatch>(&begun)) return offset_conflict(mismatch->length);
    auto& chunk = std::get<ChunkFile>(begun);

    // The file the upload writes to from now on, held open while it is
    // unfinished and its folder is the one the user receives into.
    target->claimed = FileId{chunk.opened().device, chunk.opened().inode};
    target->known_in = place_.handle;
    if (!place_.entry.folder->retired()) hold(shared_, *target, chunk);
    if (upload_.offset == 0) {
      // The file was just emptied: whatever ran before on it is void now.
      target->digest.restart({}, chunk.opened());
      target->untrusted = false;
      ++target->generation;
    }
    if (reservation_) reservation_->progress(upload_.offset);
    // Made under the lock: the sink copies the file's digest as it is now.
    ChunkSink sink(upload_, shared_, place_, destination, target, std::move(chunk), reservation_);
    const bool says_something = upload_.offset == 0 || (upload_.length && *upload_.length > 0);
    if (says_something) sink.show();
    return sink;
  }

  // A refusal before anything was written, shown once on the key's row.
  Reply refuse(std::uint16_t status, FailureReason reason) {
    shared_.transfers.refused(upload_.key, upload_.safe_name, upload_.size, reason);
    return Reply{status, std::nullopt};
  }

  // Room promised for this start is given back when it does not start.
  void release_room() {
    if (upload_.offset == 0) shared_.reservations.release(upload_.key, reservation_);
  }

  const Upload& upload_;
  Shared& shared_;
  const bool restarting_;
  UploadPlace place_;
  std::optional<std::filesystem::path> existing_;  // the unfinished file a chunk past the start continues
  std::shared_ptr<Reservation> reservation_;
};

std::variant<Reply, ChunkSink> ChunkSink::open(const Upload& upload, Shared& shared) {
  return SinkOpening(upload, shared).run();
}

void ChunkSink::show() {
  if (transfer_) return;
  transfer_ = TransferWriter(shared_->transfers.opened(key_, destination_, size_, file_.start()));
  transfer_.entry()->progress(file_.end());
}

void ChunkSink::remember(std::uint64_t written) {
  const auto hashed = target_->digest.prefix();
  if (!hashed || hashed->length != written) return;
  remember_unfinished(*shared_, entry_, *folder_, kept_, destination_, size_, written, hashed->sha256);
}

void ChunkSink::let_go_if_left() {
  if (place_ && place_->retired()) let_go(*shared_, *target_);
}

Reply ChunkSink::write_failed(const std::error_code& error) {
  // The phone learns 500 for any failure once the file is under way, as the
  // protocol always said; the window says why.
  if (transfer_) shared_->transfers.failed(transfer_.entry(), reason_for(error));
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
  show();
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
  transfer_.entry()->progress(file_.end());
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
  let_go_if_left();
  const std::uint64_t end = file_.end();
  if (end < size_) {
    if (end > file_.start()) {
      target_->digest.mark();
      remember(end);
    }
    return progress_reply(end);
  }
  return complete(end);
}

std::optional<std::int64_t> ChunkSink::sent_date() const {
  if (sent_date_) return sent_date_;
  return shared_->uploads.read([&](const auto& records) -> std::optional<std::int64_t> {
    auto it = records.find(key_);
    if (it == records.end() || it->second.sent_date_ms == 0) return std::nullopt;
    return it->second.sent_date_ms;
  });
}

void ChunkSink::give_date() {
  if (shared_->policy.dates == FileDates::arrival) return;
  std::optional<std::int64_t> date = sent_date();
  if (!date) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    date = file_.capture_time_ms();
    if (date && !plausible_date(*date, now)) date.reset();
  }
  if (!date) return;
  // The running digest vouches for the file by its stamp, which the new
  // time changes: it goes on vouching when it did before.
  const auto before = file_.stamp();
  const bool vouched = before && target_->digest.matches(*before);
  if (file_.set_modified(*date)) return;
  if (const auto after = file_.stamp(); vouched && after) target_->digest.rebase(*after);
}

std::optional<EarlierCopy> ChunkSink::give_way_to_earlier_copy(const std::string& digest, std::uint64_t end) {
  if (shared_->policy.keep_duplicates) return std::nullopt;
  const std::string stored = destination_.filename().string();
  // A name the phone itself sent ("IMG_0001 (1).JPG") is no collision.
  if (stored == asked_name_ || stored == portable_name(asked_name_)) return std::nullopt;
  if (!file_.read_normally()) return std::nullopt;
  const UniqueFd ours = file_.duplicate();
  if (!ours.ok()) return std::nullopt;
  auto earlier = earlier_copy(*shared_, entry_.index, destination_.parent_path(), folder_->fd.get(), stored, end,
                              digest, folder_->traits.stable_inodes, ours.get());
  if (!earlier || !remove_new_copy(folder_->fd.get(), stored, ours.get())) return std::nullopt;
  // The upload's record names the copy that stays: asked again, the phone
  // hears of that one, and the file is still never written to.
  shared_->uploads.with([&](auto& records) {
    if (auto it = records.find(key_); it != records.end() && it->second.name == stored) it->second.name = earlier->name;
  });
  return earlier;
}

Reply ChunkSink::complete(std::uint64_t end) {
  give_date();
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
  if (const auto earlier = give_way_to_earlier_copy(*digest, end)) {
    return done_as(destination_.parent_path() / earlier->name, earlier->stamp, *digest, end, true);
  }
  const auto finished = file_.stamp();
  if (!finished) return write_failed(std::make_error_code(std::errc::io_error));
  return done_as(destination_, *finished, *digest, end, false);
}

Reply ChunkSink::done_as(const std::filesystem::path& stored, const FileStamp& stamp, const std::string& digest,
                         std::uint64_t end, bool repeat) {
  mark_complete(*shared_, key_, stored, stamp, digest);
  // The file is the user's from now on: let go of it, and off the map. A
  // chunk still holding its Destination sees `finished` (or the new
  // generation) and writes nothing.
  let_go(*shared_, *target_);
  target_->finished = true;
  ++target_->generation;
  forget_destination(*shared_, destination_, target_);
  shared_->reservations.release(key_, reservation_);
  forget_unfinished(*shared_, entry_, *folder_, kept_, destination_);
  show();  // a file completed by a request that had brought no bytes is still listed, once
  shared_->transfers.completed(transfer_.entry(), digest, repeat ? std::optional(stored) : std::nullopt);
  return done_reply(stored.filename().string(), digest, end);
}

Reply ChunkSink::distrust(const std::error_code& error) {
  // Linux reports a lost write-back once: a later flush, on this descriptor
  // or a new one, succeeds whatever the disk kept. So the file's bytes are
  // given up now: emptied, and only a restart from 0 is taken until then.
  target_->untrusted = true;
  target_->digest.forget_marks();
  if (const auto emptied = file_.rewind_to(0)) {
    target_->digest.restart({}, *emptied);
    target_->untrusted = false;  // nothing left to distrust: the length says 0
    remember(0);
  } else {
    target_->digest.invalidate();
  }
  generation_ = ++target_->generation;
  if (transfer_) transfer_.entry()->progress(0);
  if (reservation_) reservation_->progress(0);
  return write_failed(error);
}

void ChunkSink::abandon() {
  const std::lock_guard guard(target_->lock);
  let_go_if_left();
  if (file_.end() == file_.start()) return;
  if (target_->generation != generation_) return;  // someone else's bytes follow ours: keep the file whole
  take_back();
}

void ChunkSink::take_back(bool hashed_unwritten) {
  if (file_.end() == file_.start() && !hashed_unwritten) return;
  const auto rewound = file_.rewind();
  generation_ = ++target_->generation;
  if (transfer_) transfer_.entry()->progress(file_.start());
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
