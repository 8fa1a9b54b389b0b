#include "upload/ownership.hpp"

#include <sys/stat.h>

namespace server {

namespace {

enum class Identity { same, other, unknown };

// Which file this is, as far as numbers can tell.
Identity identity_of(const Destination& target, const OpenedFile& file, bool stable_inodes) {
  const FileId found{file.stamp.device, file.stamp.inode};
  struct stat st {};
  if (target.held.ok() && ::fstat(target.held.get(), &st) == 0) {
    // An open file keeps its number on every file system, and no other
    // file can take it meanwhile: another number is another file.
    const FileId held{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return held == found ? Identity::same : Identity::other;
  }
  if (stable_inodes && target.claimed.known()) return found == target.claimed ? Identity::same : Identity::other;
  // FAT, exFAT, FUSE and network mounts make numbers up as they meet
  // files: after a pause, or on another stick with the same label, a
  // user's own file can carry the number ours had.
  return Identity::unknown;
}

}  // namespace

Ownership prove_ours(Destination& target, const OpenedFile& file, const std::shared_ptr<const FolderHandle>& folder,
                     std::uint64_t offset) {
  if (file.created) return Ownership::ours;
  // Numbers seen under another opening of the folder (a stick plugged in
  // again, or another in its place) prove nothing.
  const bool same_opening = folder && target.known_in.lock() == folder;
  const Identity identity =
      same_opening ? identity_of(target, file, folder->traits.stable_inodes) : Identity::unknown;
  if (identity == Identity::other) return Ownership::not_ours;
  if (same_opening && target.digest.matches(file.stamp) &&
      (identity == Identity::same || folder->traits.stable_inodes)) {
    return Ownership::ours;
  }
  if (identity == Identity::same) {
    // Our own file: what it holds is ours while its length is what we
    // wrote (the final read-back still checks every byte). Bytes given up
    // after a failed flush are ours too, and only a restart takes them.
    if (offset == 0 && target.untrusted) return Ownership::ours;
    const auto wrote = target.digest.length();
    if (wrote == file.stamp.size) return Ownership::ours;
    // Shorter than what we wrote holds nothing but our bytes: it can be
    // started again, or continued from a mark it still holds.
    if (wrote && file.stamp.size < *wrote) {
      if (offset == 0) return Ownership::ours;
      bool unreadable = false;
      if (target.digest.fall_back(file.fd.get(), file.stamp.size, unreadable)) return Ownership::ours_up_to;
      return unreadable ? Ownership::unknown : Ownership::cut_short;
    }
  }
  // Not known by number, or holding more than we wrote: only its bytes can
  // tell. Read through the descriptor already open (some FUSE drivers
  // refuse a second open of a file open for writing).
  const auto sent = target.digest.prefix();
  if (sent && sent->length == file.stamp.size) {
    const Result<std::string> on_disk = sha256_of_open_file(file.fd.get());
    if (!on_disk) return Ownership::unknown;
    if (on_disk.value() == sent->sha256) {
      target.digest.rebase(file.stamp);
      return Ownership::ours;
    }
  }
  // Shorter than what was sent: perhaps its start, up to a mark (a stick's
  // driver lost the tail it held when the stick was pulled out). A file
  // longer than that holds bytes nobody sent from here: never ours.
  // After a write that could not be taken back, the bytes past the last
  // mark are this upload's own: the mark is where it goes on from.
  const bool shorter = sent ? file.stamp.size < sent->length : target.untrusted;
  if (!shorter) return Ownership::not_ours;
  bool unreadable = false;
  if (target.digest.fall_back(file.fd.get(), file.stamp.size, unreadable)) return Ownership::ours_up_to;
  return unreadable ? Ownership::unknown : Ownership::not_ours;
}

}  // namespace server
