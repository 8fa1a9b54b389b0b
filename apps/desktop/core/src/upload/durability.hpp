// Getting received bytes onto stable storage: the one place where Linux and
// macOS differ for files. One implementation file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// What a write that bypasses the page cache needs: the buffer's address and
// the file offset and length must be multiples of these.
struct DirectAlignment {
  std::size_t memory = 0;
  std::size_t offset = 0;
};

// The alignment direct writes to this open file need, or nothing when its
// file system (or this platform) offers none.
std::optional<DirectAlignment> direct_alignment(int fd);

// Switches the descriptor's writes to bypass the page cache (or back). An
// error means the file system refused; the descriptor is left as it was.
std::error_code set_direct(int fd, bool direct);

}  // namespace server::durability
