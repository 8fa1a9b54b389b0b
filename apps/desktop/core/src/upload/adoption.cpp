/*
 * Takes a file left unfinished by an earlier session back into this session, and keeps the records
 * that make this possible up to date. adopt_kept finds the record for the upload's key and opens
 * the named file without following links. It checks that the file is a plain file with a single
 * link, at least as long as the recorded bytes, and that those bytes reread to the recorded
 * SHA-256. It then cuts off anything past them and claims the key in the shared upload records.
 * Only after that does it install the rebuilt digest in the path's Destination, under that
 * Destination's lock. list_left_over and drop_removed_left_over fill the transfers list from the
 * same records, and remember_unfinished and forget_unfinished write and remove them.
 */
#include "upload/adoption.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace server {

namespace {

// Device and inode name the file, and size and modification time give its state; ChunkDigest
// compares all four.
FileStamp stamp_from(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), file_system::modified_ns(st)};
}

// The running digest of the file's first `length` bytes, read through `fd`;
// nothing when they cannot be read.
std::optional<ChunkDigest> digest_of_start(int fd, std::uint64_t length, const FileStamp& empty) {
  ChunkDigest digest;
  // The digest restarts with no bytes and the file's identity at size 0, so the reread bytes are
  // hashed as if appended from byte 0.
  digest.restart({}, empty);
  std::vector<char> block(digest_block);
  // Reads in digest_block pieces: a length of 600000 reads 262144, 262144, then 75712. A read cut
  // short by a signal is retried, while an error or an early end of file gives nothing.
  for (std::uint64_t at = 0; at < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // The bytes are only hashed here; the caller settles the length and stamps once it knows the
    // file's final stamp.
    digest.hash({block.data(), static_cast<std::size_t>(n)});
    at += static_cast<std::uint64_t>(n);
  }
  return digest;
}

}  // namespace

KeptUpload kept_key(const Upload& upload) {
  KeptUpload key;
  // A key starting with 'i' is matched by the rest of the key, and any other key by its safe name
  // and size together.
  if (!upload.key.empty() && upload.key.front() == 'i') {
    key.id = upload.key.substr(1);
  } else {
    key.safe_name = upload.safe_name;
    key.size = upload.size;
  }
  return key;
}

Adoption adopt_kept(Shared& shared, const Upload& upload, const UploadPlace& place) {
  const FolderHandle& folder = *place.handle;
  const KeptUpload key = kept_key(upload);
  const auto record = shared.kept.take(place.entry.index, folder.fd.get(), key);
  // An empty Adoption, with neither path nor failure, means there is nothing to adopt.
  if (!record) return {};
  const std::filesystem::path path = place.entry.folder->dir() / record->name;
  // Each proof the file fails removes the record and answers as if none had been found; read
  // errors instead answer 500 without calling remove.
  const auto forget = [&] {
    shared.kept.remove(place.entry.index, folder.fd.get(), key, record->name);
    return Adoption{};
  };
  // O_NOFOLLOW refuses a symbolic link at the name, and O_NONBLOCK keeps the open of a non-regular
  // file from waiting before fstat rejects it.
  UniqueFd fd(::openat(folder.fd.get(), record->name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // A plain file with one name: a hard link planted at the name would let
  // the writes reach another file.
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return forget();
  const FileStamp found = stamp_from(st);
  // A file shorter than the recorded bytes cannot hold them, and a different announced size
  // belongs to a different upload.
  if (found.size < record->written || record->size != upload.size) return forget();

  // Proof: the recorded bytes, read back.
  const FileStamp empty{found.device, found.inode, 0, 0};
  auto digest = digest_of_start(fd.get(), record->written, empty);
  // A failed read says nothing about the record, so the sender is asked to retry instead.
  if (!digest) return Adoption{{}, Reply{500, std::nullopt}};
  const auto hashed = digest->prefix();
  if (!hashed || hashed->sha256 != record->sha256) return forget();

  // Written but never recorded (the receiver stopped between the two):
  // not proven, so not kept.
  if (found.size > record->written && ::ftruncate(fd.get(), static_cast<off_t>(record->written)) != 0) {
    return Adoption{{}, Reply{500, std::nullopt}};
  }
  // The file is stamped again after the truncate, because its size and modification time may have
  // changed.
  if (::fstat(fd.get(), &st) != 0) return Adoption{{}, Reply{500, std::nullopt}};
  const FileStamp now = stamp_from(st);
  // An offset of 0 equals the length left by the restart, and the empty stamp equals the restart's
  // partial stamp, so the digest vouches for `now` when its size is the recorded count.
  digest->settle(record->written, 0, empty, now);

  // From now on it is this session's unfinished upload, as if it had begun here.
  const bool taken = shared.uploads.with([&](auto& records) {
    UploadRecord& r = records[upload.key];
    // If another request claimed the key first, this one returns an empty Adoption and the file
    // keeps its bytes.
    if (!r.name.empty()) return false;  // another request took the key meanwhile
    r.name = record->name;
    r.token = RecordedToken(upload.token);
    r.complete = false;
    r.folder = place.entry.index;
    return true;
  });
  if (!taken) return {};
  auto target = destination_for(shared, path);
  const std::lock_guard guard(target->lock);
  target->digest = std::move(*digest);
  target->claimed = FileId{now.device, now.inode};
  target->known_in = place.handle;
  target->untrusted = false;
  ++target->generation;
  // When the folder is retired, the descriptor is not held and closes as fd goes out of scope.
  if (!place.entry.folder->retired()) hold(shared, *target, std::move(fd));
  return Adoption{path, std::nullopt};
}

void list_left_over(Shared& shared) {
  const auto place = shared.folders.current();
  const auto folder = place.folder ? place.folder->last() : nullptr;
  // Nothing is listed when there is no current folder or last() gives none.
  if (!folder) return;
  for (const auto& record : shared.kept.all(place.index, folder->fd.get())) {
    const auto now = stamp_of(folder->fd.get(), record.name);
    if (!now || now->size < record.written) continue;  // not what the record says: nothing to wait for
    shared.transfers.left_over(place.folder->dir() / record.name, record.size, record.written,
                               std::chrono::system_clock::time_point(std::chrono::seconds(record.updated)));
  }
}

void drop_removed_left_over(Shared& shared) {
  for (const auto& path : shared.transfers.left_over_paths()) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the path still counts as
    // present; a status that cannot be read counts as gone.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) shared.transfers.drop_left_over(path);
  }
}

void remember_unfinished(Shared& shared, const ReceiveFolders::Entry& place, const FolderHandle& folder,
                         const KeptUpload& key, const std::filesystem::path& path, std::uint64_t size,
                         std::uint64_t written, const std::string& sha256) {
  KeptUpload record = key;
  record.name = path.filename().string();
  record.size = size;
  record.written = written;
  record.sha256 = sha256;
  // Kept in Unix seconds; list_left_over turns this back into the row's time.
  record.updated = static_cast<std::int64_t>(now_unix());
  shared.kept.put(place.index, folder.fd.get(), record);
}

void forget_unfinished(Shared& shared, const ReceiveFolders::Entry& place, const FolderHandle& folder,
                       const KeptUpload& key, const std::filesystem::path& path) {
  shared.kept.remove(place.index, folder.fd.get(), key, path.filename().string());
}

}  // namespace server
