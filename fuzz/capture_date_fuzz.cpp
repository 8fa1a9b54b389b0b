// A received photo or video is anyone's bytes: reading its date must never
// crash, hang or read past its bound, whatever its boxes and segments say.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/capture_date.hpp"

namespace {

// Counts what the reader asks for, so a walk past the bound is caught.
class Counted final : public server::media::ByteSource {
 public:
  explicit Counted(std::span<const unsigned char> bytes) : inner_(bytes) {}
  std::uint64_t size() const override { return inner_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<unsigned char> out) const override {
    bytes += out.size();
    ++reads;
    return inner_.read_at(offset, out);
  }
  mutable std::uint64_t bytes = 0;
  mutable std::uint64_t reads = 0;

 private:
  server::media::MemoryBytes inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Counted file(std::span<const unsigned char>(data, size));
  server::media::capture_time_ms(file);
  if (file.bytes > server::media::max_date_read_bytes || file.reads > server::media::max_date_reads) __builtin_trap();
  return 0;
}
