/*
 * Stores each completed file as a fixed-size Row. Its name goes into one shared string, names_,
 * and the row keeps the name's offset and length. Its folder goes into a small table, dirs_, and
 * the row keeps its index there. `add` appends rows. `rows` and `path_of` rebuild names and paths
 * from these pieces. The length field's top bit marks a repeat.
 */
#include "state/history.hpp"

#include <algorithm>
#include <limits>

namespace server {

namespace {
constexpr std::uint16_t repeat_bit = 0x8000;
}  // namespace

void CompletedHistory::add(std::uint64_t id, const std::filesystem::path& path, std::uint64_t size,
                           std::int64_t finished_ms, bool repeat) {
  const std::filesystem::path dir = path.parent_path();
  std::size_t index = dirs_.size();
  // The folder table is searched from its newest entry, so the folder of the latest file is found
  // first.
  for (std::size_t i = dirs_.size(); i-- > 0;) {
    if (dirs_[i] == dir) {
      index = i;
      break;
    }
  }
  if (index == dirs_.size()) {
    if (dirs_.size() > std::numeric_limits<std::uint16_t>::max()) return;  // never: folders are chosen by hand
    dirs_.push_back(dir);
  }
  const std::string name = path.filename().string();
  // The length is capped at 0x7FFF so it never reaches the top bit, which holds the repeat flag.
  const std::size_t length = std::min<std::size_t>(name.size(), repeat_bit - 1);  // names are 255 bytes at most
  // A name whose offset would not fit in 32 bits is not recorded at all.
  if (names_.size() + length > std::numeric_limits<std::uint32_t>::max()) return;
  rows_.push_back(Row{id, size, finished_ms, static_cast<std::uint32_t>(names_.size()),
                      static_cast<std::uint16_t>(length | (repeat ? repeat_bit : 0)),
                      static_cast<std::uint16_t>(index)});
  names_.append(name, 0, length);
  // A repeat is counted, but its size is left out of bytes_, because its copy was removed.
  if (repeat) {
    ++repeats_;
  } else {
    bytes_ += size;
  }
}

std::vector<HistoryRow> CompletedHistory::rows(std::size_t from, std::size_t limit) const {
  std::vector<HistoryRow> out;
  if (from >= rows_.size()) return out;
  // The limit is clamped to the rows left, so from + limit cannot overflow. Example: 10 rows, from
  // 8, limit 5 gives end 10 and two rows.
  const std::size_t end = from + std::min(limit, rows_.size() - from);
  out.reserve(end - from);
  for (std::size_t i = from; i < end; ++i) {
    const Row& row = rows_[i];
    out.push_back(HistoryRow{row.id, names_.substr(row.name_at, row.name_length & ~repeat_bit), row.size,
                             row.finished_ms, (row.name_length & repeat_bit) != 0});
  }
  return out;
}

std::optional<std::filesystem::path> CompletedHistory::path_of(std::uint64_t id) const {
  // The search runs from the newest row, so if an id appears twice, the latest row's path is
  // returned.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (it->id == id) return dirs_[it->dir] / names_.substr(it->name_at, it->name_length & ~repeat_bit);
  }
  return std::nullopt;
}

}  // namespace server
