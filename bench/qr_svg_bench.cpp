// How long one pairing-code redraw takes: qr::svg on a real payload (about
// version 10), against the baseline of the encoder alone (qr::encode), which
// the drawing cannot beat. Prints medians over repeated batches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "session/qr.hpp"

namespace {

template <typename F>
double median_microseconds(F f, int batches = 31, int per_batch = 200) {
  std::vector<double> samples;
  for (int b = 0; b < batches; ++b) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_batch; ++i) f();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    samples.push_back(took.count() / per_batch);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  const std::string payload =
      R"({"e":1797095952,"h":["192.168.1.23","192.168.50.107"],"k":"e5fcdf7efd871266944483cd2e5f82e49db5df74a6d2a9c308ae5e938473d237",)"
      R"("p":44505,"s":"b0779a070e834b2a","t":"d5503782df13415c68d181c3f6df99b3","v":1})";
  const int version = (qr::encode(payload)->side - 17) / 4;
  std::size_t sink = 0;
  const double encode = median_microseconds([&] { sink += qr::encode(payload)->dark.size(); });
  const double svg = median_microseconds([&] { sink += qr::svg(payload)->size(); });
  std::printf("payload: %zu bytes, version %d, document %zu bytes\n", payload.size(), version, qr::svg(payload)->size());
  std::printf("qr::encode (baseline)  median %8.1f us\n", encode);
  std::printf("qr::svg                median %8.1f us  (ratio to baseline %.2f; target < 1000 us)\n", svg, svg / encode);
  return sink == 0 ? 1 : 0;
}
