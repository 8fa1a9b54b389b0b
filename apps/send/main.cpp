// lumaport-send FILE... : sends files to a Lumaport receiver.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "sender.hpp"

namespace {

void usage() {
  std::cerr << "Использование: lumaport-send (--payload JSON | --payload-file ПУТЬ | --session ПУТЬ)\n"
               "                     [--chunk-size БАЙТ] [--parallel N] ФАЙЛ...\n";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One status line for all files on a terminal; plain lines otherwise.
class Display {
 public:
  explicit Display(std::uint64_t total) : total_(total), tty_(::isatty(STDERR_FILENO) == 1) {}

  void advance(std::size_t file, std::uint64_t done) {
    std::lock_guard lock(mutex_);
    if (file >= done_.size()) done_.resize(file + 1, 0);
    done_[file] = done;
    if (!tty_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    std::uint64_t sum = 0;
    for (auto d : done_) sum += d;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? sum / seconds : 0;
    const int filled = total_ ? static_cast<int>(30.0 * sum / total_) : 30;
    std::fprintf(stderr, "\r[%-30s] %3d%%  %.1f МБ/с  осталось %.0f с ",
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 total_ ? static_cast<int>(100.0 * sum / total_) : 100, rate / 1e6,
                 rate > 0 ? (total_ - sum) / rate : 0.0);
  }

  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (tty_) std::fprintf(stderr, "\r\x1b[K");
    std::cout << text << std::endl;
  }

 private:
  std::mutex mutex_;
  std::uint64_t total_;
  bool tty_;
  std::vector<std::uint64_t> done_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<server::Result<sender::Pairing>> pairing;
  sender::Options options;
  int parallel = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--payload" && has_value) {
      pairing = sender::parse_pairing(argv[++i]);
    } else if (arg == "--payload-file" && has_value) {
      pairing = sender::parse_pairing(read_text(argv[++i]));
    } else if (arg == "--session" && has_value) {
      pairing = sender::pairing_from_session_file(argv[++i]);
    } else if (arg == "--chunk-size" && has_value) {
      options.chunk_size = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--parallel" && has_value) {
      parallel = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (!arg.starts_with("--")) {
      files.push_back(arg);
    } else {
      usage();
      return 2;
    }
  }
  if (!pairing || files.empty()) {
    usage();
    return 2;
  }
  if (!*pairing) {
    std::cerr << pairing->error().text << std::endl;
    return 2;
  }
  const sender::Pairing& p = pairing->value();
  const auto host = sender::choose_host(p, options);
  if (!host) {
    std::cerr << "получатель недоступен: " << host.error().text << std::endl;
    return 1;
  }

  std::uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    total += std::filesystem::file_size(f, ec);
  }
  Display display(total);
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      auto stored = sender::upload_file(p, host.value(), files[i], options,
                                      [&](std::uint64_t done, std::uint64_t) { display.advance(i, done); });
      if (stored) {
        display.line(sender::printable(files[i]) + " -> " + sender::printable(stored->name) + "  sha256 " +
                     sender::printable(stored->sha256));
      } else {
        ++failures;
        display.line(sender::printable(files[i]) + ": ошибка: " + sender::printable(stored.error().text));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < std::min<int>(parallel, static_cast<int>(files.size())); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return failures == 0 ? 0 : 1;
}
