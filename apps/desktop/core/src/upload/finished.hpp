// Requests for an upload already answered "done". Its file is the user's
// now: it is looked at (its metadata, never its bytes) and never opened for
// writing, flushed, emptied or appended to again.
//
// Blocks on the file system (one stat): call it on the file pool.
#pragma once

#include <optional>

#include "upload/router.hpp"
#include "upload/storage.hpp"

namespace server {

// The reply for a request under a key whose file finished, while that file
// is still as it was then (same length and modification time, and, where
// inode numbers last, the same file): "done" again for an empty request at
// its end (a phone that lost the reply asks so, and so does lumaport-send
// before each file), 400 for an empty restart, 409 with the file's length
// for any other offset. 500 when the file cannot be looked at (a failing
// disk: the phone asks again). Nothing when the key has no finished file,
// or its file was changed, replaced or removed since: the record lets go of
// it and the upload is a new one, under a fresh name.
// Not for a restart with bytes (offset 0): that always gets a fresh name.
std::optional<Reply> answer_finished(Shared& shared, const Upload& upload, const UploadPlace& place);

// Whether the file found now is still the finished one. Where inode numbers
// do not last (FAT, exFAT, FUSE), neither does a modification time's
// precision: once the system forgets the file, it reads the time back as
// the disk keeps it (FAT: to 2 s), so times within 2 s are the same.
bool still_finished(const FinishedFile& then, const FileStamp& now, bool stable_inodes);

}  // namespace server
