// Getting received bytes onto stable storage: the one place where Linux and
// macOS differ for files. One implementation file per platform.
#pragma once

#include <cstdint>
#include <system_error>

namespace server::durability {

// Asks the system to start writing [offset, offset + length) of an open file
// to the disk, without waiting, so that the flush at the end of an upload
// has little left to do. Best effort: a failure changes nothing.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Waits until the file's data, and what is needed to read it back, is on
// stable storage (survives a power cut).
std::error_code flush_data(int fd);

// Makes the folder's entries durable, so a file created in it is still
// found after a power cut. A file system that cannot flush folders is
// not an error.
std::error_code flush_folder(int folder);

}  // namespace server::durability
