// One accepted upload chunk, written to its file while its body arrives.
//
// Every member blocks on the file system: call it on the file pool. The
// destination's lock is taken for each call and released before it returns,
// so a slow or stalled peer never holds a file that another request (the
// same chunk sent again, say) needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "upload/router.hpp"
#include "upload/duplicates.hpp"
#include "upload/storage.hpp"
#include "state/reservations.hpp"
#include "state/transfers.hpp"

namespace server {

class ChunkSink;

// A chunk whose whole body is in memory, in one go: open, write, reply.
Reply store_chunk(const Upload& upload, std::string_view body, Shared& shared);

class ChunkSink {
 public:
  // Everything before the body is read, in named steps: where the upload
  // goes (503 while its folder is gone); a finished upload answered from
  // its record (finished.hpp); a request past the start with no file to
  // continue (409 with 0: nothing is created for a question); room (for
  // offset 0: 507 when the file is larger than the folder's file system
  // can hold or cannot fit its free space beside what the uploads under way
  // on that disk still need; then the token is recorded); the claim (a
  // fresh name for a new or completed key); the proof that the file at the
  // name is the upload's own (ownership.hpp: one that is not is left as it
  // is, and the upload starts again from 0 under a fresh name); the start
  // of the chunk (offset 0 empties the file, another offset must be its
  // length). The sink, or the reply that ends the request at once: 400,
  // 409 with the file's length, 500, 503 or 507. Nothing is created or
  // written before a 400, 409, 503 or 507.
  static std::variant<Reply, ChunkSink> open(const Upload& upload, Shared& shared);

  // Writes the next bytes of the body. False once the chunk cannot go on:
  // a write failed (500), the bytes would run past "size" (400, and what the
  // chunk wrote is taken back), or another request changed the file since
  // this chunk last wrote (409 with the file's length); finish() gives that
  // reply.
  bool append(std::string_view bytes);

  // The reply for the chunk as received: progress, or (once the file is
  // flushed to stable storage) the final name and digest, or the failure
  // append() met; 409 when another request changed the file after this
  // chunk's last piece.
  Reply finish();

  // The body could not be read to its end: cuts the file back to where this
  // chunk began, unless another request has written to it since, so a
  // broken connection leaves the file as it found it.
  void abandon();

 private:
  friend class SinkOpening;
  ChunkSink(const Upload& upload, Shared& shared, const UploadPlace& place, std::filesystem::path destination,
            std::shared_ptr<Destination> target, ChunkFile file, std::shared_ptr<Reservation> reservation);
  // The people watching see this chunk from its first byte (from its
  // start for offset 0): a request that only asks where the file stands
  // is never listed or counted.
  void show();
  // A chunk in a folder the user has left lets go of its file, so the
  // stick can be ejected; the destination's lock is held.
  void let_go_if_left();
  // The upload's record across sessions, after what the file now holds.
  void remember(std::uint64_t written);
  // The reply for a write that failed (500); the transfer is shown as
  // failed with why (no room, too large, a disk error).
  Reply write_failed(const std::error_code& error);
  // A flush failed: the file is emptied and only a restart is taken.
  Reply distrust(const std::error_code& error);
  // The reply for a chunk another request overtook: 409 with the file's length.
  Reply overtaken() const;
  // abandon() with the destination's lock held; `hashed_unwritten`: the
  // digest took in bytes the file did not, so it goes back in any case.
  void take_back(bool hashed_unwritten = false);
  // The final reply for a file that reached its size: dated, flushed,
  // digested, and given up for an earlier copy of itself.
  Reply complete(std::uint64_t end);
  // The date the finished file keeps (receive_policy.hpp): the sender's,
  // else the one its content names; it keeps its arrival time when neither
  // is plausible, or when the disk cannot set one.
  void give_date();
  // The date the upload's chunks sent, this one's first.
  std::optional<std::int64_t> sent_date() const;
  // The file already in the folder that this finished one repeats, once
  // this copy is removed and the record names that one (duplicates.hpp);
  // nothing while this copy is kept.
  std::optional<EarlierCopy> give_way_to_earlier_copy(const std::string& digest, std::uint64_t end);
  // The upload is done as `stored` (its own file, or the earlier copy it
  // repeats): recorded, let go of, listed, answered.
  Reply done_as(const std::filesystem::path& stored, const FileStamp& stamp, const std::string& digest,
                std::uint64_t end, bool repeat);

  Shared* shared_;
  std::string key_;
  std::uint64_t size_;  // the whole file's, as announced
  std::optional<std::int64_t> sent_date_;  // "modified" on this chunk
  std::string asked_name_;                 // the name as sent, made safe
  std::shared_ptr<ReceiveFolder> place_;         // the folder the upload writes into
  ReceiveFolders::Entry entry_;                  // ... and its number in the session
  KeptUpload kept_;                              // how its record across sessions names it
  std::shared_ptr<const FolderHandle> folder_;  // as opened for this chunk: a folder found again later is another
  std::filesystem::path destination_;
  std::shared_ptr<Destination> target_;
  ChunkFile file_;
  std::uint64_t generation_;    // the destination's generation after this chunk's last change
  // Writes at the file's end and hashes the bytes (at once, for a large piece).
  std::variant<Written, WriteFailed> write_and_hash(std::string_view bytes);

  std::optional<Reply> failed_;  // set when append() stopped the chunk
  TransferWriter transfer_;  // what people watching see; none before show()
  std::shared_ptr<Reservation> reservation_;  // the room promised to this upload, if any
  ChunkDigest at_start_;  // the file's digest when this chunk began, to go back to
};

}  // namespace server
