// Whether a file found at an upload's name is the upload's own: the only
// files the receiver ever empties, writes into or flushes.
//
// Blocks on the file system (it may read the file back): call it on the
// file pool, with the destination's lock held.
#pragma once

#include <cstdint>

#include "upload/storage.hpp"

namespace server {

enum class Ownership {
  ours,       // the upload's own file, holding only what it wrote
  cut_short,  // its own file, shorter than what it wrote (cut, or its tail lost): only a restart is taken
  ours_up_to, // its own file up to a mark it still holds (its digest went back there): cut to it, go on from it
  not_ours,   // replaced, grown, changed or never this upload's: never touched
  unknown,   // its bytes could not be read back (a failing disk): ask again later
};

// `file` was opened at the name `target` keeps, inside `folder` as opened
// now. For a restart (`offset` 0) it must be the file this upload wrote,
// holding nothing but the upload's bytes; to continue at another offset it
// must also hold exactly the bytes sent before. Shown at once by the
// descriptor held open between chunks, or by the inode number on file
// systems where numbers last, while the folder is the same opening as when
// they were seen; otherwise by reading the bytes back and comparing them
// with the running digest (then rebased on the file as it is). A file made
// just now is always the upload's own.
Ownership prove_ours(Destination& target, const OpenedFile& file, const std::shared_ptr<const FolderHandle>& folder,
                     std::uint64_t offset);

}  // namespace server
