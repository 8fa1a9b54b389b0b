// Files an earlier session left unfinished, taken up again: a phone (or
// lumaport-send) sending the same upload to a receiver started anew goes on
// in the same file instead of storing a second copy from byte 0.
//
// Blocks on the file system (it reads the file back): call it on the file
// pool, with no destination's lock held.
#pragma once

#include <filesystem>
#include <optional>

#include "upload/router.hpp"
#include "upload/storage.hpp"

namespace server {

// How the kept records name an upload: its "id", else its safe name and size.
KeptUpload kept_key(const Upload& upload);

struct Adoption {
  std::optional<std::filesystem::path> path;  // the file taken up, now this session's
  std::optional<Reply> failure;               // its bytes could not be read: ask again later (500)
};

// For an upload this session does not know, the file an earlier session
// recorded for it in `place`, once its first "written" bytes are read back
// and match the recorded digest. Bytes past those (written, not yet
// recorded, before the receiver stopped) are cut off. The file becomes this
// session's unfinished upload (its record, token and running digest), held
// open like the others. A record the file does not prove (shorter, other
// bytes, gone, not a plain file) is forgotten, and the file is not touched.
Adoption adopt_kept(Shared& shared, const Upload& upload, const UploadPlace& place);

// The files an earlier session left unfinished in the current folder, put
// on the list people see (as "не завершён") until a phone continues them.
void list_left_over(Shared& shared);
// Those the user removed meanwhile leave the list.
void drop_removed_left_over(Shared& shared);

// The upload's record after a chunk it accepted (`written` bytes hashed to
// `sha256`), or removed once the file is complete.
void remember_unfinished(Shared& shared, const ReceiveFolders::Entry& place, const FolderHandle& folder,
                         const KeptUpload& key, const std::filesystem::path& path, std::uint64_t size,
                         std::uint64_t written, const std::string& sha256);
void forget_unfinished(Shared& shared, const ReceiveFolders::Entry& place, const FolderHandle& folder,
                       const KeptUpload& key, const std::filesystem::path& path);

}  // namespace server
