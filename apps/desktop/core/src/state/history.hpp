// Every file a session completed, for the window's list: a session of tens
// of thousands of photos keeps about 32 bytes and the name per file.
//
// Not thread-safe: Transfers holds it under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server {

struct HistoryRow {
  std::uint64_t id = 0;        // the transfer's id
  std::string name;            // the stored file's name
  std::uint64_t size = 0;
  std::int64_t finished_ms = 0;  // Unix time in milliseconds
  bool repeat = false;           // already in the folder under `name`: the new copy was removed
};

class CompletedHistory {
 public:
  void add(std::uint64_t id, const std::filesystem::path& path, std::uint64_t size, std::int64_t finished_ms,
           bool repeat = false);

  std::size_t size() const { return rows_.size(); }
  std::uint64_t bytes() const { return bytes_; }  // of all files listed but repeats
  std::uint64_t repeats() const { return repeats_; }

  // Rows [from, from + limit) in the order they completed.
  std::vector<HistoryRow> rows(std::size_t from, std::size_t limit) const;

  // The stored file of a listed id.
  std::optional<std::filesystem::path> path_of(std::uint64_t id) const;

 private:
  struct Row {
    std::uint64_t id;
    std::uint64_t size;
    std::int64_t finished_ms;
    std::uint32_t name_at;   // in names_
    std::uint16_t name_length;  // the top bit: a repeat
    std::uint16_t dir;       // in dirs_
  };
  std::vector<Row> rows_;
  std::string names_;                       // every name, end to end
  std::vector<std::filesystem::path> dirs_;  // the folders files went to (few)
  std::uint64_t bytes_ = 0;
  std::uint64_t repeats_ = 0;
};

}  // namespace server
