/*
 * Finds, for a file an upload just finished under a collision name such as "IMG_0001 (3).JPG", an
 * earlier file in the same folder with the same content, and removes the new copy once it is known
 * to be the file the upload wrote. numbered_name splits the collision name into stem, number and
 * extension. earlier_copy tries the plain name and up to 64 lower numbers, filtering by size,
 * regular-file type and whether a destination is still receiving it. It then takes the digest from
 * a finished record that is unchanged, or reads the file whole after its first 64 KiB match.
 * remove_new_copy compares device and inode with the open descriptor before it unlinks.
 */
#include "upload/duplicates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/file_system.hpp"
#include "base/hex.hpp"
#include "upload/finished.hpp"
#include "upload/storage.hpp"

namespace server {

namespace {

// How many earlier numbers are looked at: a folder with IMG_0001 (900).JPG
// is not read through for each new copy.
constexpr int max_earlier_looked_at = 64;

// Scans the upload records for a completed one in this folder under `name`. The first whose
// finished stamp still matches `now` gives its SHA-256 as lowercase hex, so an unchanged file this
// session wrote is never read again.
std::optional<std::string> recorded_digest(Shared& shared, std::uint32_t folder_index, const std::string& name,
                                           const FileStamp& now, bool stable_inodes) {
  return shared.uploads.read([&](const auto& records) -> std::optional<std::string> {
    for (const auto& [key, record] : records) {
      if (!record.complete || record.folder != folder_index || record.name != name) continue;
      if (!still_finished(record.finished, now, stable_inodes)) continue;
      return hex_lower(record.finished.sha256);
    }
    return std::nullopt;
  });
}

// A path with an entry in the destinations map is passed over, because its bytes may still change
// under a running upload.
bool being_received(Shared& shared, const std::filesystem::path& path) {
  return shared.destinations.read([&](const auto& destinations) { return destinations.contains(path.native()); });
}

// Whether `name` in `folder` opens with the same bytes as the file open as
// `ours` (its first 64 KiB, or all of a smaller one): most other files
// differ there, and are not read on.
bool same_start(int folder, const std::string& name, int ours) {
  const UniqueFd theirs(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!theirs.ok()) return false;
  std::vector<char> a(64 << 10), b(64 << 10);
  // Both reads start at offset 0, whatever the descriptors' positions. Any failed read gives
  // false, and so does a difference in the count read.
  const ssize_t got_a = ::pread(ours, a.data(), a.size(), 0);
  const ssize_t got_b = ::pread(theirs.get(), b.data(), b.size(), 0);
  return got_a >= 0 && got_a == got_b && std::equal(a.begin(), a.begin() + got_a, b.begin());
}

}  // namespace

// Example: "IMG_0001 (3).JPG" has its last dot at 12, so the stem is "IMG_0001 (3)" (12 bytes) and
// the extension is ".JPG". " (" sits at 8, so the digits are substr(10, 12 - 8 - 3 = 1) = "3",
// giving {"IMG_0001", 3, ".JPG"}.
std::optional<NumberedName> numbered_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot (".bashrc") is no extension, as in unique_name, so the names that with() builds
  // are the names unique_name tries.
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  // "stem (n)": n from 1, without leading zeros.
  if (stem.size() < 5 || stem.back() != ')') return std::nullopt;
  const auto open = stem.rfind(" (");
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
  // Four digits at most keep the number below 10000. A leading zero is refused because
  // std::to_string never writes one, so unique_name could not have made that name.
  if (digits.empty() || digits.size() > 4 || digits[0] == '0') return std::nullopt;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return NumberedName{std::string(stem.substr(0, open)), number, std::string(extension)};
}

std::optional<EarlierCopy> earlier_copy(Shared& shared, std::uint32_t folder_index, const std::filesystem::path& dir,
                                        int folder, std::string_view stored_name, std::uint64_t size, std::string_view sha256,
                                        bool stable_inodes, int ours) {
  const auto numbered = numbered_name(stored_name);
  if (!numbered) return std::nullopt;
  std::vector<std::string> names{numbered->plain()};
  // Example: number 70 tries k from 6 to 69 after the plain name, which is 64 numbered names.
  // Number 3 tries the plain name, then (1) and (2).
  for (int k = std::max(1, numbered->number - max_earlier_looked_at); k < numbered->number; ++k) {
    names.push_back(numbered->with(k));
  }
  for (const std::string& name : names) {
    const auto stamp = stamp_of(folder, name);
    // Size comes first since it costs only a stat, and most candidates already fail there.
    if (!stamp || stamp->size != size) continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (being_received(shared, dir / name)) continue;
    std::optional<std::string> digest = recorded_digest(shared, folder_index, name, *stamp, stable_inodes);
    if (!digest) {
      // A candidate with no usable record is skipped outright above max_compared_read. A smaller
      // one is hashed only after its first bytes match ours.
      if (size > max_compared_read || !same_start(folder, name, ours)) continue;
      auto read = sha256_file(folder, name);
      if (!read) continue;
      digest = std::move(read).value();
    }
    if (*digest == sha256) return EarlierCopy{name, *stamp};
  }
  return std::nullopt;
}

// Compares the open descriptor's device and inode with the entry now at `name`, without following
// a link. Only a regular file that matches is unlinked, and a failing stat on either side leaves
// the file in place.
bool remove_new_copy(int folder, const std::string& name, int ours) {
  struct stat mine {}, there {};
  if (::fstat(ours, &mine) != 0 || ::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (mine.st_dev != there.st_dev || mine.st_ino != there.st_ino || !S_ISREG(there.st_mode)) return false;
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

}  // namespace server
