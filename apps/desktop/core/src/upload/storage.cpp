/*
 * Handles the receiver's file-level work: it cleans names sent by phones and fits them to the
 * target file system, claims a free name by exclusive create, records per upload key the name and
 * folder it owns, and writes chunks through ChunkFile. A chunk goes through destination_path or
 * upload_place to find where the key's file lives, then open_destination and begin_chunk to open
 * it and either empty it or check its length. ChunkFile::append, flush and sha256 follow. The
 * record helpers read and change the shared uploads map, and the destinations map tracks the paths
 * being written and the descriptors held open between chunks.
 */
#include "upload/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "media/capture_date.hpp"
#include "upload/durability.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/file_system.hpp"
#include "base/text.hpp"

namespace server {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Tests code points, not bytes: C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Cut `name` to at most `max_bytes` on a code-point boundary, keeping a short
// extension (".jpg") so the cut file still opens with the right program.
std::string cut_to_bytes(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const auto dot = name.rfind('.');
  std::string_view extension;
  // The extension is kept only when its length, dot included, is at most max_extension_bytes. A
  // longer tail is cut along with the stem, and a leading dot is no extension.
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= max_extension_bytes) {
    extension = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  const std::size_t room = max_bytes - extension.size();
  std::size_t end = 0;
  // Stops before the first code point whose end would pass `room`, so a multibyte character is
  // never split. Example: room 4 with "aé€" (1 + 2 + 3 bytes) keeps "aé", which is 3 bytes.
  for (std::size_t next = 0; next < stem.size();) {
    text::next_code_point(stem, next);
    if (next > room) break;
    end = next;
  }
  return std::string(stem.substr(0, end)) + std::string(extension);
}

// Without following, so a symbolic link is an entry in its own right.
bool entry_exists(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string leaf(const std::filesystem::path& path) { return path.filename().string(); }

// A folder for the path-based calls (tests and tools); a session uses its
// own folder descriptor instead.
UniqueFd open_directory(const std::filesystem::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

constexpr int no_follow = O_NOFOLLOW | O_CLOEXEC;

// Device, inode, length and nanosecond modification time: the fields that still_finished and the
// ownership checks compare.
FileStamp stamp_from(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), file_system::modified_ns(st)};
}

}  // namespace

// Only the part after the last slash or backslash is kept, so "../../x.jpg" and "C:\a\x.jpg" both
// become "x.jpg". Trimming and dropping control and format characters follow.
std::optional<std::string> sanitize_name(std::string_view name) {
  const auto separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  name = text::trim(name);

  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    const char32_t c = text::next_code_point(name, i);
    // Format characters are invisible: a right-to-left override makes
    // "invoice\u202Efdp.exe" read as "invoiceexe.pdf" in a file manager.
    if (!is_control(c) && !text::is_format(c)) kept.append(name.substr(at, i - at));
  }
  std::string cleaned(text::trim(kept));
  // An empty name, "." and ".." are refused, which decide answers with 400.
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return std::nullopt;
  // A received file is never hidden.
  for (char& c : cleaned) {
    if (c != '.') break;
    c = '_';
  }

  std::size_t end = 0;
  // Counts at most max_name_chars code points. cut_to_bytes then leaves collision_suffix_bytes
  // free under max_name_bytes so that " (n)" can still be added.
  for (std::size_t count = 0; end < cleaned.size() && count < max_name_chars; ++count) {
    text::next_code_point(cleaned, end);
  }
  // Names are limited in bytes by the file system (255 on ext4 and APFS),
  // and a collision number may still have to fit.
  return cut_to_bytes(std::string_view(cleaned).substr(0, end), max_name_bytes - collision_suffix_bytes);
}

namespace {

// Windows' device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), in any
// case, as the part of `name` before its first dot (spaces before the dot
// do not count).
bool reserved_by_windows(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // Upper-cases ASCII letters only, while other bytes stay as they are.
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  // Example: "com3" matches, while "COM0" and "COM10" do not.
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

}  // namespace

std::optional<std::string> portable_name(std::string_view name, std::size_t max_bytes) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    const char32_t c = text::next_code_point(name, i);
    const bool refused = is_control(c) || (c < 0x80 && std::string_view(":?\"*<>|\\/").find(static_cast<char>(c)) !=
                                                          std::string_view::npos);
    if (refused) kept += '_';
    else kept.append(name.substr(at, i - at));
  }
  // "notes." and "draft .txt "'s tail: Windows' rules, which the drivers follow.
  const auto dot = kept.rfind('.');
  std::string extension;
  if (dot != std::string::npos && dot != 0) {
    extension = kept.substr(dot);
    kept.resize(dot);
  }
  while (!extension.empty() && (extension.back() == '.' || extension.back() == ' ')) extension.pop_back();
  while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.pop_back();
  // A name of only dots and spaces ends up as "file": "..." leaves an extension "." and a stem
  // "..", and both are stripped empty.
  if (kept.empty()) kept = "file";
  // "CON.txt" is the console to Windows, whatever follows the first dot.
  if (reserved_by_windows(kept)) kept.insert(0, "_");
  // Cutting can leave a trailing dot or space again, for example a stem cut just after a space,
  // hence the second strip. A name with nothing left is refused.
  std::string whole = cut_to_bytes(kept + extension, max_bytes);
  while (!whole.empty() && (whole.back() == '.' || whole.back() == ' ')) whole.pop_back();
  if (whole.empty()) return std::nullopt;
  return whole;
}

// Example: with "photo.jpg" and "photo (1).jpg" taken, this returns "photo (2).jpg". After
// max_collision_number numbered tries it falls back to a time suffix.
std::string unique_name(int folder, std::string_view name) {
  std::string candidate(name);
  if (!entry_exists(folder, candidate)) return candidate;

  // "photo.jpg" -> "photo" + "jpg"; ".bashrc" and "notes" have no extension;
  // "notes." has an empty one, which is kept so "notes (1)." keeps its dot.
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string stem(has_extension ? name.substr(0, dot) : name);
  if (stem.empty()) stem = "file";
  const std::string extension = has_extension ? std::string(name.substr(dot)) : std::string();

  for (int i = 1; i <= max_collision_number; ++i) {
    candidate = stem + " (" + std::to_string(i) + ")" + extension;
    if (!entry_exists(folder, candidate)) return candidate;
  }
  // Appended rather than prefixed: g++ 12 warns falsely (-Wrestrict) on "-" + string.
  const std::string stamp = std::string("-").append(std::to_string(now_unix()));
  for (int i = 1;; ++i) {
    // "stem-1700000000", then "stem-1700000000-2" …: the claim that follows
    // is exclusive anyway, but a free name spares it the retries.
    const std::string suffix = i == 1 ? stamp : std::string(stamp).append("-").append(std::to_string(i));
    // The fallback name is the stem, cut so that it and the suffix fit max_name_bytes, followed by
    // the suffix.
    candidate = cut_to_bytes(stem, max_name_bytes - suffix.size()) + suffix;
    // After max_collision_number tries the last candidate is returned even if it is taken, and
    // claim's exclusive create then reports EEXIST.
    if (!entry_exists(folder, candidate) || i >= max_collision_number) return candidate;
  }
}

// If `dir` cannot be opened, the descriptor is invalid and every probe fails, so `name` comes back
// unchanged.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name) {
  const UniqueFd folder = open_directory(dir);
  return dir / unique_name(folder.get(), name);
}

namespace {

// Claims a free variant of `name` in `folder` by creating it exclusively.
// Another process may take the chosen name between the probe and the claim:
// choose again a few times.
ClaimedFile claim(int folder, const std::filesystem::path& dir, const std::string& name) {
  // Makes up to 8 rounds while the create fails with EEXIST. Any other error ends the loop and is
  // returned in ClaimedFile.error with an empty path.
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    const std::string chosen = unique_name(folder, name);
    UniqueFd claimed(::openat(folder, chosen.c_str(), O_RDWR | O_CREAT | O_EXCL | no_follow, 0666));
    if (!claimed.ok()) {
      error = errno;
      continue;
    }
    struct stat st {};
    // A just-created file that cannot be stat'ed is unlinked again, so no empty file is left under
    // the name.
    if (::fstat(claimed.get(), &st) != 0) {
      error = errno;
      ::unlinkat(folder, chosen.c_str(), 0);
      break;
    }
    // The new file's device and inode are returned along with the still-open descriptor, as the
    // claim's identity.
    return ClaimedFile{dir / chosen, FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                       {}, std::move(claimed)};
  }
  return ClaimedFile{{}, {}, {error, std::generic_category()}, UniqueFd()};
}

}  // namespace

// Lookup, claim and recording all happen in one shared.uploads.with call. So a later call for the
// same key finds the name recorded here instead of claiming another.
ClaimedFile destination_path(Shared& shared, const ReceiveFolders::Entry& place, const FolderHandle& folder,
                             const std::string& key, const std::string& safe_name, bool restart) {
  const std::filesystem::path& dir = place.folder->dir();
  return shared.uploads.with([&](auto& paths) {
    auto it = paths.find(key);
    // The key's own file, unless it is finished and sent whole again, or it
    // lies in another folder (one the upload left for good).
    if (it != paths.end() && !it->second.name.empty() && !(restart && it->second.complete) &&
        it->second.folder == place.index) {
      return ClaimedFile{dir / it->second.name, {}, {}, UniqueFd()};
    }
    // A folder known to follow Windows' rules gets the portable name at once.
    const auto portable = folder.traits.windows_names ? portable_name(safe_name) : std::nullopt;
    ClaimedFile claimed = claim(folder.fd.get(), dir, portable ? *portable : safe_name);
    if (claimed.path.empty() && file_system::may_be_refused_name(claimed.error.value())) {
      // The folder's file system refuses the name (FAT's "a:b.txt", a name
      // too long for it): the portable form, shorter each time it is refused
      // for its length.
      for (std::size_t room = max_name_bytes - collision_suffix_bytes; room >= 32 && claimed.path.empty(); room /= 2) {
        const auto shorter = portable_name(safe_name, room);
        if (!shorter) break;
        claimed = claim(folder.fd.get(), dir, *shorter);
        if (claimed.path.empty() && claimed.error != std::errc::filename_too_long) break;
      }
    }
    // Only a successful claim writes the key's record: it points the record at the new name and
    // this folder and clears complete, so a finished file sent whole again loses its finished
    // state here.
    if (!claimed.path.empty()) {
      UploadRecord& record = paths[key];
      record.name = claimed.path.filename().string();
      record.complete = false;
      record.folder = place.index;
    }
    return claimed;
  });
}

// Uses the current receive folder and its last handle. With no folder open the claim fails as
// no_such_file_or_directory.
ClaimedFile destination_path(Shared& shared, const std::string& key, const std::string& safe_name, bool restart) {
  const auto place = shared.folders.current();
  const auto folder = place.folder ? place.folder->last() : nullptr;
  if (!folder) return ClaimedFile{{}, {}, std::make_error_code(std::errc::no_such_file_or_directory), UniqueFd()};
  return destination_path(shared, place, *folder, key, safe_name, restart);
}

// A key whose recorded file lies in another folder is served there while that folder still has a
// current handle. A restart of a finished file, or a key with no recorded name, always gets the
// current folder.
UploadPlace upload_place(Shared& shared, const std::string& key, bool restart) {
  const ReceiveFolders::Entry current = shared.folders.current();
  const auto recorded = shared.uploads.read([&](const auto& paths) -> std::optional<std::uint32_t> {
    auto it = paths.find(key);
    if (it == paths.end() || it->second.name.empty() || (restart && it->second.complete)) return std::nullopt;
    return it->second.folder;
  });
  if (recorded && *recorded != current.index) {
    if (auto folder = shared.folders.at(*recorded)) {
      if (auto handle = folder->current()) return {{*recorded, std::move(folder)}, std::move(handle)};
    }
  }
  return {current, current.folder ? current.folder->current() : nullptr};
}

std::optional<std::filesystem::path> unfinished_path(Shared& shared, const ReceiveFolders::Entry& place,
                                                     const std::string& key) {
  // Only an incomplete record naming a file in this same folder gives a path. A finished record, a
  // disowned one (empty name) or one elsewhere gives nothing.
  if (!place.folder) return std::nullopt;
  return shared.uploads.read([&](const auto& paths) -> std::optional<std::filesystem::path> {
    auto it = paths.find(key);
    if (it == paths.end() || it->second.name.empty() || it->second.complete || it->second.folder != place.index) {
      return std::nullopt;
    }
    return place.folder->dir() / it->second.name;
  });
}

// The name is cleared only while the record still names this file, so a record that has moved on
// to another name is left alone. An empty name makes the next chunk claim a fresh one.
void disown(Shared& shared, const std::string& key, const std::filesystem::path& path) {
  shared.uploads.with([&](auto& paths) {
    auto it = paths.find(key);
    if (it == paths.end() || it->second.name != path.filename().native()) return;
    it->second.name.clear();
    it->second.complete = false;
  });
}

bool upload_complete(Shared& shared, const std::string& key) {
  return shared.uploads.read([&](const auto& paths) {
    auto it = paths.find(key);
    return it != paths.end() && it->second.complete;
  });
}

void mark_complete(Shared& shared, const std::string& key, const std::filesystem::path& path, const FileStamp& stamp,
                   const std::string& sha256) {
  FinishedFile finished;
  finished.size = stamp.size;
  finished.mtime_ns = stamp.mtime_ns;
  finished.id = FileId{stamp.device, stamp.inode};
  // Turns the hex digest back into bytes, two characters per byte, so "a3…" gives 0xa3 first. The
  // loop stops at whichever ends first, the array or the string.
  for (std::size_t i = 0; i < finished.sha256.size() && 2 * i + 1 < sha256.size(); ++i) {
    finished.sha256[i] =
        static_cast<unsigned char>(hex_digit_value(sha256[2 * i]) << 4 | hex_digit_value(sha256[2 * i + 1]));
  }
  shared.uploads.with([&](auto& paths) {
    auto it = paths.find(key);
    // Like disown, this applies only while the record still names this file.
    if (it == paths.end() || it->second.name != path.filename().native()) return;
    it->second.complete = true;
    it->second.finished = finished;
  });
}

std::optional<FinishedRecord> finished_record(Shared& shared, const std::string& key) {
  return shared.uploads.read([&](const auto& paths) -> std::optional<FinishedRecord> {
    auto it = paths.find(key);
    if (it == paths.end() || !it->second.complete || it->second.name.empty()) return std::nullopt;
    return FinishedRecord{it->second.name, it->second.folder, it->second.finished};
  });
}

std::optional<std::uint64_t> free_space(int folder) {
  struct statvfs fs {};
  // Some FUSE drivers (fusefat) report no blocks at all: unknown, not full.
  if (::fstatvfs(folder, &fs) != 0 || fs.f_blocks == 0) return std::nullopt;
  // Blocks free to unprivileged users times the fragment size, for example 1,000,000 × 4096 =
  // 4,096,000,000 bytes.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// end_ starts at `start` and advances with each write. The direct-write alignment is asked once
// per file and cleared for good once direct writes prove refused.
ChunkFile::ChunkFile(UniqueFd fd, std::uint64_t start, const FileStamp& opened)
    : fd_(std::move(fd)), start_(start), end_(start), opened_(opened), direct_(durability::direct_alignment(fd_.get())) {}

// Gives the largest leading part of `bytes` that can bypass the cache, and only when the file end
// is a multiple of the offset alignment and the buffer address a multiple of the memory alignment.
// Example: with alignment 4096 and 10,000 bytes, 8192 go direct if that reaches min_direct_write,
// and 1808 are buffered.
std::size_t ChunkFile::direct_part(std::string_view bytes) const {
  if (!direct_) return 0;
  if (end_ % direct_->offset != 0 || reinterpret_cast<std::uintptr_t>(bytes.data()) % direct_->memory != 0) return 0;
  const std::size_t aligned = bytes.size() - bytes.size() % direct_->offset;
  return aligned >= min_direct_write ? aligned : 0;
}

// Writes all of `bytes` at end_, retrying after EINTR and after short writes. end_ advances by
// what each pwrite took, so after a failure it marks the bytes actually written.
bool ChunkFile::write_at_end(std::string_view bytes, bool direct) {
  if (bytes.empty()) return true;
  if (direct != direct_on_) {
    // set_direct returns an error on refusal. A refused switch to direct makes the file buffered
    // from then on, while a refused switch back fails the write.
    if (durability::set_direct(fd_.get(), direct)) {
      if (direct) {
        direct_.reset();  // refused here: buffered from now on
        direct = false;
      } else {
        return false;  // stuck in direct mode: an unaligned write would fail anyway
      }
    } else {
      direct_on_ = direct;
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(end_));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && direct_on_) {
        // The file system reported alignments it does not honour after all:
        // the rest goes through the cache, as everything does elsewhere.
        direct_.reset();
        return write_at_end(bytes.substr(done), false);
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
    end_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The direct part is written first, then the rest buffered from where it ended. Writeback is
// started only for the buffered bytes, since direct ones bypass the cache. The stats before and
// after give Written's two stamps.
std::variant<Written, WriteFailed> ChunkFile::append(std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return WriteFailed{last_error()};
  const FileStamp before = stamp_from(st);
  const std::size_t direct = direct_part(bytes);
  if (direct > 0 && !write_at_end(bytes.substr(0, direct), true)) return WriteFailed{last_error()};
  const std::uint64_t cached_from = end_;
  if (!write_at_end(bytes.substr(direct), false)) return WriteFailed{last_error()};
  if (end_ > cached_from) durability::start_writeback(fd_.get(), cached_from, end_ - cached_from);
  if (::fstat(fd_.get(), &st) != 0) return WriteFailed{last_error()};
  return Written{before, stamp_from(st)};
}

// A caller's `with` replaces the flush, and null uses durability::flush_data.
std::error_code ChunkFile::flush(std::error_code (*with)(int fd)) {
  return with ? with(fd_.get()) : durability::flush_data(fd_.get());
}

std::optional<FileStamp> ChunkFile::rewind() { return rewind_to(start_); }

// Truncates to `offset` and moves end_ there. start_ only moves down: rewinding to a mark at 4096
// in a chunk that began at 8192 makes 4096 the new start.
std::optional<FileStamp> ChunkFile::rewind_to(std::uint64_t offset) {
  struct stat st {};
  if (::ftruncate(fd_.get(), static_cast<off_t>(offset)) != 0 || ::fstat(fd_.get(), &st) != 0) return std::nullopt;
  end_ = offset;
  start_ = std::min(start_, offset);
  return stamp_from(st);
}

std::optional<FileStamp> ChunkFile::stamp() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

std::optional<std::uint64_t> ChunkFile::current_length() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Opens the existing file without following links. Only when it is missing and `create` is set is
// it made anew with O_EXCL, and `created` records that. Anything but a regular file is
// invalid_argument.
std::variant<OpenedFile, std::error_code> open_destination(int folder, const std::filesystem::path& path, bool create) {
  const std::string name = leaf(path);
  bool created = false;
  UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | no_follow));
  if (!fd.ok() && errno == ENOENT && create) {
    // The file vanished (or was never made): it starts again, empty.
    fd = UniqueFd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | no_follow, 0666));
    created = fd.ok();
  }
  if (!fd.ok()) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return OpenedFile{std::move(fd), stamp_from(st), created};
}

// Offset 0 empties a non-empty file and restamps it. Any other offset must equal the file's
// current length, or else OffsetMismatch carries that length; for example, a 3000-byte file at
// offset 2000 gives OffsetMismatch{3000}.
std::variant<ChunkFile, OffsetMismatch, WriteFailed> begin_chunk(OpenedFile file, std::uint64_t offset) {
  FileStamp stamp = file.stamp;
  if (offset == 0) {
    struct stat st {};
    if (stamp.size > 0 && (::ftruncate(file.fd.get(), 0) != 0 || ::fstat(file.fd.get(), &st) != 0)) {
      return WriteFailed{last_error()};
    }
    if (stamp.size > 0) stamp = stamp_from(st);
  } else if (stamp.size != offset) {
    return OffsetMismatch{stamp.size};
  }
  return ChunkFile(std::move(file.fd), offset, stamp);
}

// Wraps a descriptor from a claim as an OpenedFile marked created.
std::variant<OpenedFile, std::error_code> opened_claim(UniqueFd fd) {
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return last_error();
  return OpenedFile{std::move(fd), stamp_from(st), true};
}

// A missing file at a non-zero offset is not recreated, and the reply says it holds 0 bytes.
std::variant<ChunkFile, OffsetMismatch, WriteFailed> open_chunk(int folder, const std::filesystem::path& path,
                                                                 std::uint64_t offset) {
  auto opened = open_destination(folder, path, offset == 0);
  if (auto* error = std::get_if<std::error_code>(&opened)) {
    if (*error == std::errc::no_such_file_or_directory) return OffsetMismatch{0};
    return WriteFailed{*error};
  }
  return begin_chunk(std::move(std::get<OpenedFile>(opened)), offset);
}

// Opens the folder and file, writes one chunk and closes both. `before` is the stamp after
// begin_chunk, so for a restart it is the emptied file's.
WriteOutcome write_chunk(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  const UniqueFd folder = open_directory(path.parent_path());
  if (!folder.ok()) return WriteFailed{last_error()};
  auto opened = open_chunk(folder.get(), path, offset);
  if (auto* mismatch = std::get_if<OffsetMismatch>(&opened)) return *mismatch;
  if (auto* failed = std::get_if<WriteFailed>(&opened)) return *failed;
  auto& file = std::get<ChunkFile>(opened);
  const FileStamp before = file.opened();
  auto appended = file.append(bytes);
  if (auto* failed = std::get_if<WriteFailed>(&appended)) return *failed;
  return Written{before, std::get<Written>(appended).after};
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const UniqueFd folder = open_directory(path.parent_path());
  if (!folder.ok()) return Error{last_error().message()};
  return sha256_file(folder.get(), path);
}

namespace {

// The digest of everything in the open file `fd`, read from its start.
Result<std::string> sha256_of(int fd) {
  // Reads with pread from offset 0 in digest_block pieces, whatever the descriptor's position,
  // until a read returns 0. EINTR retries the same offset.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_algorithm(), nullptr) != 1) return Error{"sha256 init failed"};
  std::vector<unsigned char> block(digest_block);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{last_error().message()};
    }
    if (n == 0) break;
    at += n;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return hex_lower({digest, size});
}

}  // namespace

Result<std::string> sha256_file(int folder, const std::filesystem::path& name) {
  // Only the last path component is opened inside `folder`, without following links.
  UniqueFd fd(::openat(folder, leaf(name).c_str(), O_RDONLY | no_follow));
  if (!fd.ok()) return Error{last_error().message()};
  return sha256_of(fd.get());
}

// A second close-on-exec descriptor on the same open file, which hold() keeps once the ChunkFile
// is gone.
UniqueFd ChunkFile::duplicate() const { return UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }

// True when the descriptor is buffered after the call, and false when direct mode could not be
// turned off.
bool ChunkFile::read_normally() {
  if (!direct_on_) return true;
  if (durability::set_direct(fd_.get(), false)) return false;
  direct_on_ = false;
  return true;
}

std::optional<std::int64_t> ChunkFile::capture_time_ms() {
  const bool was_direct = direct_on_;
  if (direct_on_) {
    if (durability::set_direct(fd_.get(), false)) return std::nullopt;
    direct_on_ = false;
  }
  // Reads only the first end_ bytes, the ones written so far, and the descriptor stays buffered
  // afterwards.
  auto date = media::capture_time_ms(media::FileBytes(fd_.get(), end_));
  // A file written past the page cache stays out of it: the few pages the
  // look read in go again.
  if (was_direct) ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
  return date;
}

// Sets only the modification time, since the access time is UTIME_OMIT. Negative values are
// floored: -1500 ms truncates to -1 s and -500 ms, which becomes -2 s and 500 ms.
std::error_code ChunkFile::set_modified(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(millis * 1000000)}};
  if (::futimens(fd_.get(), times) != 0) return last_error();
  return {};
}

Result<std::string> ChunkFile::sha256() {
  // Reads past the cache would need the writes' alignment: back to buffered.
  if (direct_on_) {
    if (durability::set_direct(fd_.get(), false)) return Error{"cannot leave direct mode"};
    direct_on_ = false;
  }
  return sha256_of(fd_.get());
}

// One Destination per full path, created on first use, so every chunk of a file shares its lock
// and state.
std::shared_ptr<Destination> destination_for(Shared& shared, const std::filesystem::path& path) {
  return shared.destinations.with([&](auto& destinations) {
    auto& slot = destinations[path.native()];
    if (!slot) slot = std::make_shared<Destination>();
    return slot;
  });
}

// Erases only while the map still holds `which`, so a newer Destination for the same path is kept.
void forget_destination(Shared& shared, const std::filesystem::path& path, const std::shared_ptr<Destination>& which) {
  shared.destinations.with([&](auto& destinations) {
    auto it = destinations.find(path.native());
    if (it != destinations.end() && it->second == which) destinations.erase(it);
  });
}

void hold(Shared& shared, Destination& target, const ChunkFile& file) {
  // A duplicate is taken only when nothing is held yet, so the ChunkFile's own descriptor can
  // still be closed.
  if (!target.held.ok()) hold(shared, target, file.duplicate());
}

void hold(Shared& shared, Destination& target, UniqueFd file) {
  if (target.held.ok() || !file.ok()) return;
  // Caps descriptors held across all destinations at max_held_files. The counter is raised first
  // and lowered back when it was already at the limit, and the HeldFile is given the counter with
  // the descriptor.
  if (shared.held_files.fetch_add(1) >= max_held_files) {
    --shared.held_files;
    return;
  }
  target.held = HeldFile(std::move(file), shared.held_files);
}

void let_go(Shared&, Destination& target) { target.held = HeldFile(); }

namespace {

// Closes the held files whose folder `lies_there` says, skipping those a
// chunk is using (it lets go itself, or holds on for a reason).
template <typename Where>
void let_go_where(Shared& shared, Where lies_there) {
  shared.destinations.with([&](auto& destinations) {
    for (auto& [path, target] : destinations) {
      if (!lies_there(std::filesystem::path(path).parent_path())) continue;
      // try_to_lock skips a destination whose lock a chunk holds, rather than waiting on it inside
      // the destinations map call.
      std::unique_lock lock(target->lock, std::try_to_lock);
      if (lock.owns_lock()) let_go(shared, *target);
    }
  });
}

}  // namespace

void let_go_in(Shared& shared, const std::filesystem::path& dir) {
  let_go_where(shared, [&](const std::filesystem::path& folder) { return folder == dir; });
}

void let_go_outside(Shared& shared, const std::filesystem::path& dir) {
  let_go_where(shared, [&](const std::filesystem::path& folder) { return folder != dir; });
}

// When `error` is given it receives errno from the lstat, or invalid_argument for a non-regular
// entry, which answer_finished treats like a missing file.
std::optional<FileStamp> stamp_of(int folder, const std::filesystem::path& path, std::error_code* error) {
  struct stat st {};
  if (::fstatat(folder, leaf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (error != nullptr) *error = last_error();
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  return stamp_from(st);
}

Result<std::string> sha256_of_open_file(int fd) { return sha256_of(fd); }

}  // namespace server
