// Received files: safe names, collision-free destinations, chunk writes, digests.
//
// Everything here blocks on the file system: call it on the file pool
// (`Shared::files`), never on a network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "upload/chunk_digest.hpp"
#include "upload/durability.hpp"
#include "base/result.hpp"
#include "state/receive_folder.hpp"
#include "state/shared.hpp"
#include "base/unique_fd.hpp"

namespace server {

inline constexpr std::size_t max_name_chars = 180;
inline constexpr std::size_t max_name_bytes = 255;          // a file name on ext4, APFS and most others
inline constexpr std::size_t collision_suffix_bytes = 7;    // " (9999)"
inline constexpr std::size_t max_extension_bytes = 16;      // longer "extensions" are cut like the rest
inline constexpr int max_collision_number = 9999;
inline constexpr std::size_t digest_block = 262144;

// The last path component of `name` (after "/" or "\"), without control and
// Unicode format characters (bidirectional overrides, zero-width characters,
// the byte-order mark) and surrounding whitespace, leading dots turned into
// "_" (a received file is never hidden), cut to 180 code points and then, on
// a code-point boundary and keeping a short extension, to 248 bytes so that
// the name with " (9999)" still fits the file system's 255. Nothing when no
// usable name is left (empty, "." or ".."). `name` must be valid UTF-8.
std::optional<std::string> sanitize_name(std::string_view name);

// `name` as FAT, exFAT and NTFS accept it: : ? " * < > | \ and control
// characters become "_", trailing dots and spaces go, the extension stays,
// and the whole is cut to `max_bytes` on a code-point boundary; "file" when
// nothing but dots was left. Nothing only when `max_bytes` cannot hold a
// name. For a folder that refused the safe name, or whose file system is
// known to follow Windows' rules.
std::optional<std::string> portable_name(std::string_view name, std::size_t max_bytes = max_name_bytes -
                                                                                        collision_suffix_bytes);

// `name`, or "stem (i).ext" … as unique_path below, probing inside `folder`.
// The time-stamped fallback is probed too: a taken one gets "-2", "-3" …
std::string unique_name(int folder, std::string_view name);

// `dir`/`name`, or "stem (i).ext" for the first i in 1..9999 that is free, or
// "stem-<unix seconds>" (the stem cut to fit 255 bytes) when all are taken.
// An entry of any kind, a symbolic link included (dangling or not), counts
// as taken.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);

// The file an upload key writes to. The first time a key is seen, a free name
// is chosen and claimed by creating the file exclusively in `folder` while
// the `uploads` lock is held, so two keys never share a file. With
// `restart`, a key whose file was completed gets a fresh name the same way:
// a finished file is never emptied by a later upload (two cameras'
// "IMG_0001.JPG", or a whole file sent again after a lost final reply).
// A folder that refuses the name (FAT's "a:b.txt"), or is known to follow
// Windows' rules, gets its portable_name.
// When no file could be claimed, the path is empty, `error` says why and
// nothing is recorded: a claim never writes into a name it did not create.
struct ClaimedFile {
  std::filesystem::path path;  // dir / name; empty when the claim failed
  FileId id;                   // as claimed now; unknown for a file claimed before
  std::error_code error;       // why the claim failed
};
ClaimedFile destination_path(Shared& shared, const ReceiveFolders::Entry& place, const FolderHandle& folder,
                             const std::string& key, const std::string& safe_name, bool restart = false);
// The same in the current folder, as last opened.
ClaimedFile destination_path(Shared& shared, const std::string& key, const std::string& safe_name,
                             bool restart = false);

// The folder an upload writes into, and that folder as it is now (null
// while it is gone). A file under way stays in the folder it began in, even
// after the user chose another; a key seen for the first time, and a
// completed file sent again whole, go to the current folder. A file whose
// folder is gone while another one is current starts over in the current
// one: a stick that may never come back must not hold the phone's file.
struct UploadPlace {
  ReceiveFolders::Entry entry;
  std::shared_ptr<const FolderHandle> handle;
};
UploadPlace upload_place(Shared& shared, const std::string& key, bool restart);

// True when the key's file was answered "done" and not restarted since.
bool upload_complete(Shared& shared, const std::string& key);

// Records that the key's file, still at `path`, was answered "done".
void mark_complete(Shared& shared, const std::string& key, const std::filesystem::path& path);

// Bytes kept free on the receive folder's file system: an upload that would
// eat into them is refused before it starts.
inline constexpr std::uint64_t free_space_reserve = 16ull << 20;

// The bytes free for this process in the folder's file system, or nothing
// when the system cannot tell.
std::optional<std::uint64_t> free_space(int folder);

struct Written {
  FileStamp before;  // the file before the write
  FileStamp after;   // the file after the write
};
struct OffsetMismatch {
  std::uint64_t length;  // the file's current length: where the upload can resume
  FileId created;        // known when the file was missing and made anew (empty)
};
struct WriteFailed {
  std::error_code error;
};
using WriteOutcome = std::variant<Written, OffsetMismatch, WriteFailed>;

// Writes of at least this many aligned bytes bypass the page cache. Copying
// a large file into the cache costs as much CPU as decrypting it, evicts what
// the user was working with, and still has to reach the disk before the
// reply; a smaller write (a photo's last piece, a small file) is cheaper
// through the cache than waiting for the disk.
inline constexpr std::size_t min_direct_write = 1024 * 1024;

// A destination opened for one chunk, which arrives in pieces: each piece
// goes at the end of what the chunk wrote so far. Owns the descriptor.
class ChunkFile {
 public:
  std::uint64_t start() const { return start_; }  // the chunk's offset
  std::uint64_t end() const { return end_; }      // where the next piece goes
  const FileStamp& opened() const { return opened_; }  // the file once opened (and emptied for offset 0)

  // Writes `bytes` at end(). A short write or an error is WriteFailed; the
  // bytes written before it stay. Where the file system allows it, the
  // aligned bulk of a large write bypasses the page cache (see
  // min_direct_write); the result on disk is the same either way.
  std::variant<Written, WriteFailed> append(std::string_view bytes);
  // Cuts the file back to start(), taking the chunk back; the file's stamp
  // afterwards, or nothing when that failed.
  std::optional<FileStamp> rewind();
  // Cuts the file back to `offset` (at most end()), for bytes given up.
  std::optional<FileStamp> rewind_to(std::uint64_t offset);
  // The file's length as it is now, whoever wrote it.
  std::optional<std::uint64_t> current_length() const;
  // Waits until the file's data is on stable storage; `with` flushes in
  // the platform's stead when given.
  std::error_code flush(std::error_code (*with)(int fd) = nullptr);
  // SHA-256 of the whole file as it is now, read through this descriptor.
  Result<std::string> sha256();

 private:
  friend std::variant<ChunkFile, OffsetMismatch, WriteFailed> open_chunk(int, const std::filesystem::path&, std::uint64_t,
                                                                        FileId, bool);
  ChunkFile(UniqueFd fd, std::uint64_t start, const FileStamp& opened);

 public:
  bool created() const { return created_; }  // the file was missing and made anew

 private:
  // How many leading bytes of `bytes` can go straight to the disk.
  std::size_t direct_part(std::string_view bytes) const;
  // Writes all of `bytes` at end() in the given mode; false with errno set.
  bool write_at_end(std::string_view bytes, bool direct);

  bool created_ = false;
  UniqueFd fd_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  FileStamp opened_;
  std::optional<durability::DirectAlignment> direct_;  // none: every write is buffered
  bool direct_on_ = false;                              // the descriptor's current mode
};

// Opens the file named by `path`'s last component inside `folder` for a
// chunk at `offset`. Offset 0 restarts the file (truncates it); any other
// offset must equal the file's length, else nothing is written. Creates the
// file (0666 before umask, exclusively) when missing; never follows a
// symbolic link, refuses anything but a regular file, and, when `expected`
// is known, refuses a file that is not the one claimed (a hard link planted
// in its place, say). On a file system whose inode numbers do not last
// (`stable_inodes` false: FAT, exFAT, FUSE, network mounts) a file with
// another number is taken as the claimed one when it is a regular file with
// a single link: no hard link can reach another file through it.
std::variant<ChunkFile, OffsetMismatch, WriteFailed> open_chunk(int folder, const std::filesystem::path& path,
                                                                 std::uint64_t offset, FileId expected = {},
                                                                 bool stable_inodes = true);

// A whole chunk already in memory, at a path: open_chunk in its folder, then one append.
WriteOutcome write_chunk(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

// SHA-256 of the content of `name` inside `folder` (or at `path`), 64
// lowercase hex digits, or the I/O error. Never follows a link.
Result<std::string> sha256_file(int folder, const std::filesystem::path& name);
Result<std::string> sha256_file(const std::filesystem::path& path);

// One received file. Its lock is held for each step of a chunk (open, each
// piece, the final digest), never across a network read; `generation`
// counts the changes made under it, so a chunk can tell whether another
// request wrote to the file since its own last piece. The digest and the
// generation are only touched under the lock.
struct Destination {
  std::mutex lock;
  ChunkDigest digest;
  std::uint64_t generation = 0;
  bool entry_flushed = false;  // the folder was flushed since the file was created in it
  // A flush failed: the bytes on disk are not trusted (the system may have
  // dropped them), so nothing but a restart from 0 is accepted.
  bool untrusted = false;
  // Answered "done" and off the map: a chunk that still holds it looks again.
  bool finished = false;
  // The file the upload claimed, as last met: a reopened file must still be it.
  FileId claimed;
};

// The Destination for a path (created on first use).
std::shared_ptr<Destination> destination_for(Shared& shared, const std::filesystem::path& path);
// A completed file's Destination leaves the map: only unfinished files keep one.
void forget_destination(Shared& shared, const std::filesystem::path& path, const std::shared_ptr<Destination>& which);

// The current stamp of `path`'s last component inside `folder` (not
// following a link), or nothing.
std::optional<FileStamp> stamp_of(int folder, const std::filesystem::path& path);

}  // namespace server
