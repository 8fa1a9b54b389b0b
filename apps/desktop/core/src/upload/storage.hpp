// Received files: safe names, collision-free destinations, chunk writes, digests.
//
// Everything here blocks on the file system: call it on the file pool
// (`Shared::files`), never on a network thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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

// `name` as FAT, exFAT and NTFS accept it and Windows opens it: : ? " * < >
// | \ and control characters become "_", trailing dots and spaces go, a
// name Windows keeps for a device ("CON.txt", "lpt1") gets a leading "_",
// the extension stays,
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
  UniqueFd fd;                 // the file claimed now, open for reading and writing
};
ClaimedFile destination_path(Shared& shared, const ReceiveFolders::Entry& place, const FolderHandle& folder,
                             const std::string& key, const std::string& safe_name, bool restart = false);
// The same in the current folder, as last opened.
ClaimedFile destination_path(Shared& shared, const std::string& key, const std::string& safe_name,
                             bool restart = false);

// The file an unfinished upload already writes to in `place`, without
// claiming anything: nothing for a key never seen, a finished one, or one
// whose file lies in another folder.
std::optional<std::filesystem::path> unfinished_path(Shared& shared, const ReceiveFolders::Entry& place,
                                                     const std::string& key);

// The key's file is no longer its own (someone replaced, changed or removed
// it): the record forgets the name, so the next start claims a fresh one
// and nothing is ever written into what is there now. Only when the record
// still names `path`'s file.
void disown(Shared& shared, const std::string& key, const std::filesystem::path& path);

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

// Records that the key's file, still at `path`, was answered "done", as it
// is now (`stamp`) and with its digest (64 lowercase hex digits).
void mark_complete(Shared& shared, const std::string& key, const std::filesystem::path& path, const FileStamp& stamp,
                   const std::string& sha256);

// The key's finished file, as the record keeps it: its name, folder and
// what it was when answered "done". Nothing unless the key is complete.
struct FinishedRecord {
  std::string name;
  std::uint32_t folder = 0;
  FinishedFile file;
};
std::optional<FinishedRecord> finished_record(Shared& shared, const std::string& key);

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

// A file opened at an upload's name and not changed yet.
struct OpenedFile {
  UniqueFd fd;
  FileStamp stamp;       // as opened
  bool created = false;  // made just now, exclusively: the upload's own, and empty
};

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
  // The file's stamp as it is now.
  std::optional<FileStamp> stamp() const;
  // Waits until the file's data is on stable storage; `with` flushes in
  // the platform's stead when given.
  std::error_code flush(std::error_code (*with)(int fd) = nullptr);
  // SHA-256 of the whole file as it is now, read through this descriptor.
  Result<std::string> sha256();
  // A second descriptor for the same open file, to hold it between chunks.
  UniqueFd duplicate() const;
  // Reads through it (or a duplicate) take any buffer from now on: a file
  // written past the page cache would need aligned ones. False when the
  // mode could not be left.
  bool read_normally();
  // When the file's own content says it was taken (capture_date.hpp),
  // read through this descriptor; nothing when it does not say.
  std::optional<std::int64_t> capture_time_ms();
  // Gives the file this modification time (Unix milliseconds); its bytes
  // and its access time stay as they are.
  std::error_code set_modified(std::int64_t unix_ms);

 private:
  friend std::variant<ChunkFile, OffsetMismatch, WriteFailed> begin_chunk(OpenedFile, std::uint64_t);
  ChunkFile(UniqueFd fd, std::uint64_t start, const FileStamp& opened);

  // How many leading bytes of `bytes` can go straight to the disk.
  std::size_t direct_part(std::string_view bytes) const;
  // Writes all of `bytes` at end() in the given mode; false with errno set.
  bool write_at_end(std::string_view bytes, bool direct);

  UniqueFd fd_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  FileStamp opened_;
  std::optional<durability::DirectAlignment> direct_;  // none: every write is buffered
  bool direct_on_ = false;                              // the descriptor's current mode
};

// Opens the file named by `path`'s last component inside `folder` for
// reading and writing: never through a symbolic link, and only a regular
// file. With `create`, a missing file is made (0666 before umask,
// exclusively); without, a missing file is the error ENOENT: a request
// that only asks where a file stands creates nothing.
std::variant<OpenedFile, std::error_code> open_destination(int folder, const std::filesystem::path& path, bool create);

// A chunk at `offset` begins in a file this upload has shown to be its own:
// offset 0 empties it; any other offset must equal its length, else
// nothing is written.
std::variant<ChunkFile, OffsetMismatch, WriteFailed> begin_chunk(OpenedFile file, std::uint64_t offset);

// The file a claim just made, as opened.
std::variant<OpenedFile, std::error_code> opened_claim(UniqueFd fd);

// open_destination (creating only for offset 0), then begin_chunk: for
// tools and tests that own the folder.
std::variant<ChunkFile, OffsetMismatch, WriteFailed> open_chunk(int folder, const std::filesystem::path& path,
                                                                 std::uint64_t offset);

// A whole chunk already in memory, at a path: open_chunk in its folder, then one append.
WriteOutcome write_chunk(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes);

// SHA-256 of the content of `name` inside `folder` (or at `path`), 64
// lowercase hex digits, or the I/O error. Never follows a link.
Result<std::string> sha256_file(int folder, const std::filesystem::path& name);
Result<std::string> sha256_file(const std::filesystem::path& path);

// A descriptor counted against a bound while it is open.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(UniqueFd fd, std::atomic<std::size_t>& count) : fd_(std::move(fd)), count_(&count) {}
  HeldFile(HeldFile&& other) noexcept : fd_(std::move(other.fd_)), count_(std::exchange(other.count_, nullptr)) {}
  HeldFile& operator=(HeldFile&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::move(other.fd_);
      count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
  }
  ~HeldFile() { release(); }
  bool ok() const { return fd_.ok(); }
  int get() const { return fd_.get(); }

 private:
  void release() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
    fd_ = UniqueFd();
  }
  UniqueFd fd_;
  std::atomic<std::size_t>* count_ = nullptr;
};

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
  // The opening of the folder under which `claimed`, `held` and the
  // digest's stamp were last seen. Numbers mean nothing across openings:
  // another stick plugged in at the same place can get the same device
  // number, and its files the numbers ours had.
  std::weak_ptr<const FolderHandle> known_in;
  // Proofs in a row that could not read the file: a disk that fails now and
  // then is asked again, one whose file never reads is given up on.
  int unreadable_proofs = 0;
  // The file itself, held open between chunks while the upload is
  // unfinished (while Shared::held_files allows): an open file keeps its
  // inode number even on file systems that make numbers up (FAT, exFAT,
  // FUSE), so the file at the name is shown to be this one by its number.
  HeldFile held;
};

// How many unfinished files a session holds open between chunks at most;
// the others are shown to be theirs by their bytes.
inline constexpr std::size_t max_held_files = 64;

// Holds `file`'s descriptor for `target` (under its lock), when none is held yet and the bound allows.
void hold(Shared& shared, Destination& target, const ChunkFile& file);
void hold(Shared& shared, Destination& target, UniqueFd file);
// Closes what `target` holds (under its lock).
void let_go(Shared& shared, Destination& target);
// Closes every held file that lies in `dir` (let_go_in) or outside it
// (let_go_outside) and that no chunk is using now: a stick must be free to
// be ejected, or mounted again, once nothing writes there.
void let_go_in(Shared& shared, const std::filesystem::path& dir);
void let_go_outside(Shared& shared, const std::filesystem::path& dir);

// The Destination for a path (created on first use).
std::shared_ptr<Destination> destination_for(Shared& shared, const std::filesystem::path& path);
// A completed file's Destination leaves the map: only unfinished files keep one.
void forget_destination(Shared& shared, const std::filesystem::path& path, const std::shared_ptr<Destination>& which);

// The current stamp of `path`'s last component inside `folder` (not
// following a link), or nothing; `error`, when given, says why.
std::optional<FileStamp> stamp_of(int folder, const std::filesystem::path& path, std::error_code* error = nullptr);

// SHA-256 of everything in an open file, read from its start.
Result<std::string> sha256_of_open_file(int fd);

}  // namespace server
