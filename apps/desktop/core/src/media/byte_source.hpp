// Bytes of a received file, read for its metadata only, within a budget.
//
// A received file comes from anyone on the network: whatever reads its
// content reads through here, so that no crafted box or segment length can
// make a reader walk a 4 GiB video or loop for ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace server::media {

// Random access to a file's bytes. read_at() gives at most `out.size()`
// bytes from `offset` (fewer at the end, or when the read fails) and
// returns how many.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::size_t read_at(std::uint64_t offset, std::span<unsigned char> out) const = 0;
};

// A file open for reading: pread() on a descriptor the caller keeps open.
class FileBytes final : public ByteSource {
 public:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// Bytes in memory (tests, the fuzzer); the caller keeps them alive.
class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  explicit MemoryBytes(std::string_view bytes)
      : bytes_(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  std::span<const unsigned char> bytes_;
};

// What one look at a file may read: this many bytes in all, in this many
// reads. Once spent, every further read gives nothing, and the readers
// treat that as a file without a date.
class ReadBudget {
 public:
  ReadBudget(const ByteSource& source, std::uint64_t max_bytes, std::uint32_t max_reads)
      : source_(source), bytes_left_(max_bytes), reads_left_(max_reads) {}

  std::uint64_t size() const { return source_.size(); }
  // Exactly `out.size()` bytes from `offset`, or false (past the end, a
  // failed read, or the budget spent).
  bool read_exact(std::uint64_t offset, std::span<unsigned char> out);
  std::uint64_t bytes_left() const { return bytes_left_; }

 private:
  const ByteSource& source_;
  std::uint64_t bytes_left_;
  std::uint32_t reads_left_;
};

}  // namespace server::media
