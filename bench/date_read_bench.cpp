// What reading a finished file's own date costs: a 100 MB video (its movie
// header after the media, as phones write it) and a 5 MB photo (Exif at the
// start, then the picture). The receiver does this once per file, after the
// last chunk and before "done".
//
//   date_read_bench [RUNS]
//
// The files are made in a temporary folder. Each run reads the date of each
// file, then (the baseline) reads the whole file, alternating, from the page
// cache and then again with the file's pages dropped from it
// (posix_fadvise on our own file: nothing about the machine changes).
// Prints medians, CPU time per read and the ratio to the baseline.
// Target: under 5 ms for each file.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/capture_date.hpp"
#include "media_samples.hpp"

namespace {

namespace ms = media_samples;
using Clock = std::chrono::steady_clock;

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto msec = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return msec(usage.ru_utime) + msec(usage.ru_stime);
}

std::string noise(std::size_t size) {
  std::mt19937_64 random(42);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct Timing {
  double wall_ms;
  double cpu_ms;
};

template <typename Work>
Timing timed(Work work) {
  const double cpu = cpu_ms();
  const auto start = Clock::now();
  work();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), cpu_ms() - cpu};
}

void drop_from_cache(int fd) {
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  const auto dir = std::filesystem::temp_directory_path() / ("lumaport-date-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // A 100 MB MP4 with its moov last; a 5 MB JPEG with Exif first.
  const std::string head = ms::mp4(ms::since_1904(1563096600), 0, 0);
  const auto mdat = head.find("mdat") - 4;
  const std::string moov = head.substr(head.find("moov") - 4);
  std::string video = head.substr(0, mdat);
  const std::size_t media = 100'000'000 - video.size() - 8 - moov.size();
  ms::put_be(video, media + 8, 4);
  video += "mdat" + noise(media) + moov;
  std::string photo = ms::jpeg(ms::exif_tiff("2019:07:14 12:30:00", "+03:00"));
  photo.insert(photo.size() - 2, noise(5'000'000 - photo.size()));
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {{"VID_0001.mp4", std::move(video)}, {"IMG_0001.JPG", std::move(photo)}};

  std::printf("| file | cache | date read: median | CPU per read | whole-file read (baseline): median | ratio |\n");
  std::printf("|---|---|---|---|---|---|\n");
  bool all_found = true;
  for (const auto& file : files) {
    const auto path = dir / file.name;
    std::ofstream(path, std::ios::binary) << file.bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (const bool cold : {false, true}) {
      std::vector<double> date_wall, date_cpu, read_wall;
      std::vector<char> buffer(1 << 20);
      for (int run = 0; run < runs; ++run) {
        if (cold) drop_from_cache(fd);
        const Timing date = timed([&] {
          all_found &= server::media::capture_time_ms(server::media::FileBytes(fd, file.bytes.size())).has_value();
        });
        if (cold) drop_from_cache(fd);
        const Timing whole = timed([&] {
          for (off_t at = 0; ::pread(fd, buffer.data(), buffer.size(), at) > 0; at += static_cast<off_t>(buffer.size())) {
          }
        });
        date_wall.push_back(date.wall_ms);
        date_cpu.push_back(date.cpu_ms);
        read_wall.push_back(whole.wall_ms);
      }
      const double d = median(date_wall), w = median(read_wall);
      std::printf("| %s (%zu MB) | %s | %.3f ms | %.3f ms | %.2f ms | %.4f |\n", file.name, file.bytes.size() / 1'000'000,
                  cold ? "dropped" : "warm", d, median(date_cpu), w, d / w);
    }
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
  if (!all_found) {
    std::fprintf(stderr, "date_read_bench: a date was not found\n");
    return 1;
  }
  return 0;
}
