#include "upload/chunk_sink.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "upload/durability.hpp"

namespace server {

namespace {

using nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply offset_conflict(std::uint64_t length) { return Reply{409, compact({{"error", "offset"}, {"expected", length}})}; }

}  // namespace

ChunkSink::ChunkSink(const Upload& upload, Shared& shared, std::filesystem::path destination,
                     std::shared_ptr<Destination> target, ChunkFile file, std::uint64_t generation,
                     std::shared_ptr<TransferEntry> transfer)
    : shared_(&shared),
      key_(upload.key),
      size_(upload.size),
      destination_(std::move(destination)),
      target_(std::move(target)),
      file_(std::move(file)),
      generation_(generation),
      transfer_(std::move(transfer)) {}

std::variant<Reply, ChunkSink> ChunkSink::open(const Upload& upload, Shared& shared) {
  if (upload.offset == 0) {
    const bool complete = upload_complete(shared, upload.key);
    if (complete && upload.empty()) return Reply{400, std::nullopt};
    // A phone sending a 4 GiB video to a nearly full disk learns it now,
    // not after gigabytes; restarting an unfinished file gives its space back.
    const auto unfinished = complete ? std::nullopt : shared.upload_paths.read([&](const auto& paths) {
      auto it = paths.find(upload.key);
      return it == paths.end() ? std::nullopt : std::optional<std::filesystem::path>(it->second.path);
    });
    if (!room_for(shared.folder.get(), upload.size, unfinished ? &*unfinished : nullptr)) {
      return Reply{507, std::nullopt};
    }
    shared.upload_tokens.with([&](auto& tokens) { tokens.insert_or_assign(upload.key, upload.token); });
  }
  const ClaimedFile claimed =
      destination_path(shared, upload.key, upload.safe_name, upload.offset == 0 && !upload.empty());
  const std::filesystem::path& destination = claimed.path;
  auto target = destination_for(shared, destination);
  const std::lock_guard guard(target->lock);

  auto opened = open_chunk(shared.folder.get(), destination, upload.offset, claimed.id);
  if (std::holds_alternative<WriteFailed>(opened)) {
    target->digest.invalidate();
    ++target->generation;
    return Reply{500, std::nullopt};
  }
  if (const auto* mismatch = std::get_if<OffsetMismatch>(&opened)) {
    // A file made anew is the one the upload resumes in.
    if (mismatch->created.known()) update_claim(shared, upload.key, destination, mismatch->created);
    return offset_conflict(mismatch->length);
  }

  auto& file = std::get<ChunkFile>(opened);
  if (file.created()) {
    // The file vanished and was made anew: from now on it is the one to keep writing.
    update_claim(shared, upload.key, destination, FileId{file.opened().device, file.opened().inode});
  }
  if (upload.offset == 0) {
    // The file was just emptied: whatever ran before on it is void now.
    target->digest.restart({}, file.opened());
    ++target->generation;
  }
  const std::uint64_t generation = target->generation;
  // An empty chunk past the start only asks where the file stands: it is
  // shown only if the file is already on the list.
  std::shared_ptr<TransferEntry> transfer;
  if (!upload.empty() || upload.offset == 0) {
    transfer = shared.transfers.opened(upload.key, destination, upload.size, upload.offset);
  }
  return ChunkSink(upload, shared, destination, std::move(target), std::move(file), generation, std::move(transfer));
}

Reply ChunkSink::write_failed() {
  if (transfer_) shared_->transfers.failed(transfer_);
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
  if (std::holds_alternative<WriteFailed>(appended)) {
    target_->digest.invalidate();
    failed_ = write_failed();
    return false;
  }
  const auto& written = std::get<Written>(appended);
  target_->digest.settle(bytes.size(), written.before, written.after);
  if (transfer_) transfer_->progress(file_.end());  // two atomic stores: no lock on the write path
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
  if (file_.flush()) return write_failed();
  if (!target_->entry_flushed) {
    // Files completing together (phones send several at once) share one
    // folder flush; each still waits for one that began after its own.
    const int folder = shared_->folder.get();
    if (shared_->folder_flush.run([folder] { return durability::flush_folder(folder); })) return write_failed();
    target_->entry_flushed = true;
  }
  // The running digest answers at once while the file on disk is what it
  // hashed; otherwise the file is read again, so the digest always
  // describes the stored bytes.
  const auto current = stamp_of(shared_->folder.get(), destination_);
  std::optional<std::string> digest = current ? target_->digest.result_for(*current) : std::nullopt;
  if (!digest) {
    Result<std::string> reread = sha256_file(shared_->folder.get(), destination_);
    if (!reread) return write_failed();
    digest = std::move(reread).value();
  }
  mark_complete(*shared_, key_, destination_);
  if (transfer_) shared_->transfers.completed(transfer_, *digest);
  return Reply{200, compact({{"done", true},
                             {"name", destination_.filename().string()},
                             {"ok", true},
                             {"sha256", *digest},
                             {"written", end}})};
}

void ChunkSink::abandon() {
  if (file_.end() == file_.start()) return;
  const std::lock_guard guard(target_->lock);
  if (target_->generation != generation_) return;  // someone else's bytes follow ours: keep the file whole
  take_back();
}

void ChunkSink::take_back() {
  if (file_.end() == file_.start()) return;
  const auto rewound = file_.rewind();
  generation_ = ++target_->generation;
  if (transfer_) transfer_->progress(file_.start());
  if (rewound && file_.start() == 0) {
    target_->digest.restart({}, *rewound);
  } else {
    // The running digest covers the bytes just cut off; the final reply
    // will read the file instead.
    target_->digest.invalidate();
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
