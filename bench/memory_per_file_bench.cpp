// What a session keeps per received file: resident memory growth while
// 10,000 small files are received and completed, one round after another.
// The receiver's own upload path (ChunkSink, as the connection uses it)
// writes into a temporary folder; no network is involved.
//
//   memory_per_file_bench [ROUNDS] [FILES_PER_ROUND]
//
// Prints, for each round, the growth in resident memory per 10,000 files
// and the CPU time per file, then the median round. The first round is a
// warm-up (the allocator and the page cache fill); the target is at most
// 2 MiB per 10,000 files in the rounds after it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state/credentials.hpp"
#include "state/shared.hpp"
#include "upload/chunk_sink.hpp"
#include "upload/router.hpp"

namespace {

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  const int per_round = argc > 2 ? std::atoi(argv[2]) : 10000;
  const auto dir = std::filesystem::temp_directory_path() / ("lumaport-mem-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto shared = std::make_shared<server::Shared>();
  if (!shared->folders.open(dir)) return 1;
  shared->sid = "0123456789abcdef";
  const std::string token = server::new_token();
  shared->auth.with([&](server::Auth& auth) { auth.token = token; });

  std::vector<double> growth;
  std::printf("round  files   RSS growth per 10k files   CPU per file\n");
  int sent = 0;
  for (int round = 0; round < rounds; ++round) {
    const double before = resident_kib();
    const double cpu_before = cpu_seconds();
    for (int i = 0; i < per_round; ++i, ++sent) {
      // As phones name them, without an id: keyed by name and address.
      char name[32];
      std::snprintf(name, sizeof name, "IMG_2026%06d.JPG", sent);
      server::Upload upload{name, server::upload_key(nullptr, name, "192.168.1.23"), token, 1, 0, 1, std::nullopt};
      const server::Reply reply = server::store_chunk(upload, "x", *shared);
      if (reply.status != 200) {
        std::fprintf(stderr, "file %d: status %u\n", sent, reply.status);
        return 1;
      }
    }
    const double kib = (resident_kib() - before) * 10000.0 / per_round;
    const double cpu_us = (cpu_seconds() - cpu_before) / per_round * 1e6;
    std::printf("%5d  %5d   %8.0f KiB%s              %6.1f µs\n", round + 1, per_round, kib,
                round == 0 ? " (warm-up)" : "          ", cpu_us);
    if (round > 0) growth.push_back(kib);
  }
  std::filesystem::remove_all(dir);
  if (!growth.empty()) {
    std::sort(growth.begin(), growth.end());
    const double median = growth[growth.size() / 2];
    std::printf("median RSS growth per 10,000 completed files: %.0f KiB (target: at most 2048 KiB, ratio %.2f)\n",
                median, median / 2048.0);
  }
  return 0;
}
