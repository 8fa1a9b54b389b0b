// The same file sent again (a batch re-sent after a failure, a phone
// unsure what arrived) is stored once.
//
// Blocks on the file system: call it on the file pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/shared.hpp"
#include "upload/chunk_digest.hpp"

namespace server {

// "IMG_0001 (3).JPG" -> {"IMG_0001", 3, ".JPG"}: the parts of a name a
// collision gave; nothing for a name without " (n)" before its extension.
struct NumberedName {
  std::string stem;
  int number = 0;
  std::string extension;
  std::string plain() const { return stem + extension; }
  std::string with(int n) const { return stem + " (" + std::to_string(n) + ")" + extension; }
};
std::optional<NumberedName> numbered_name(std::string_view name);

// A file already in the folder with the same content as the one an upload
// just finished under a collision name.
struct EarlierCopy {
  std::string name;
  FileStamp stamp;
};

// Among "NAME.ext" and "NAME (k).ext" for k below the new file's number
// (the 64 nearest), the first regular file of the same size and SHA-256:
// the digest of one this session finished (and that is unchanged since) is
// taken from its record; any other is read whole only when its first bytes
// are the new file's (read through `ours`) and it is at most
// max_compared_read bytes, so the phone's last reply never waits on
// gigabytes of a stick. Files still being received are passed over (`dir`
// is the folder `folder` opens). Only reads; nothing when `stored_name` is
// no collision name.
inline constexpr std::uint64_t max_compared_read = 1ull << 30;  // 1 GiB
std::optional<EarlierCopy> earlier_copy(Shared& shared, std::uint32_t folder_index, const std::filesystem::path& dir,
                                        int folder, std::string_view stored_name, std::uint64_t size, std::string_view sha256,
                                        bool stable_inodes, int ours);

// Removes the new copy `name` from `folder`, when the entry there is still
// the file `ours` was opened on (same device and inode while it is open):
// never a file someone put there meanwhile. False when it was left.
bool remove_new_copy(int folder, const std::string& name, int ours);

}  // namespace server
