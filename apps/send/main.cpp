// lumaport-send FILE... : sends files to a Lumaport receiver.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>

#include "cli_text.hpp"
#include "base/sizes.hpp"
#include "progress_lines.hpp"
#include "sender.hpp"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a person sees while files go. On a terminal: a line for each file
// being sent, redrawn in place, and a total line when several go; lines
// about finished files and notices go above them. Piped: only those lines,
// nothing redrawn.
class Display {
 public:
  Display(std::uint64_t total, std::size_t files)
      : total_(total), files_(files), done_(files, 0), tty_(::isatty(STDERR_FILENO) == 1) {}

  void started(std::size_t file, const std::string& name, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    rows_[file] = Row{name, size, 0, 0, Clock::now()};
  }

  void advance(std::size_t file, std::uint64_t done) {
    std::lock_guard lock(mutex_);
    done_[file] = done;
    if (auto it = rows_.find(file); it != rows_.end()) it->second.done = done;
    if (!tty_) return;
    const auto now = Clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    redraw_locked();
  }

  // The receiver already holds the first `from` bytes: said, and the speed
  // counts only what goes now.
  void resumed(std::size_t file, std::uint64_t from) {
    std::lock_guard lock(mutex_);
    if (auto it = rows_.find(file); it != rows_.end()) {
      it->second.base = from;
      it->second.done = from;
      it->second.start = Clock::now();
      say_locked(sender::printable(it->second.name) + ": продолжаю с " + server::format_size(from));
    }
  }

  void waiting(std::size_t file) {
    std::lock_guard lock(mutex_);
    if (auto it = rows_.find(file); it != rows_.end()) {
      say_locked(sender::printable(it->second.name) + ": папка получателя недоступна: жду");
    }
  }

  void finished(std::size_t file, const std::string& text) {
    std::lock_guard lock(mutex_);
    rows_.erase(file);
    ++finished_;
    say_locked(text);
  }

  // The block goes before the program ends, so the shell's prompt is clean.
  void close() {
    std::lock_guard lock(mutex_);
    clear_locked();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Row {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    std::uint64_t base = 0;  // bytes the receiver had before this run
    Clock::time_point start;
  };

  // A speed only once measured over a second of sending.
  static std::optional<std::uint64_t> rate(std::uint64_t bytes, Clock::time_point since, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - since).count();
    if (seconds < 1.0) return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds);
  }

  void say_locked(const std::string& text) {
    clear_locked();
    std::cout << text << std::endl;
    if (tty_) redraw_locked();
  }

  void clear_locked() {
    if (!tty_ || drawn_ == 0) return;
    std::fprintf(stderr, "\x1b[%zuA\r\x1b[J", drawn_);
    std::fflush(stderr);
    drawn_ = 0;
  }

  void redraw_locked() {
    clear_locked();
    const auto now = Clock::now();
    std::string block;
    std::uint64_t fresh = 0;
    for (const auto& [file, row] : rows_) {
      block += sender::printable(sender::file_progress(row.name, row.done, row.size,
                                                       rate(row.done - std::min(row.done, row.base), row.start, now))) +
               "\n";
      fresh += row.done - std::min(row.done, row.base);
      ++drawn_;
    }
    if (files_ > 1) {
      std::uint64_t sum = 0;
      for (const auto d : done_) sum += d;
      block += sender::total_progress(finished_, files_, sum, total_, rate(fresh, start_, now)) + "\n";
      ++drawn_;
    }
    std::fputs(block.c_str(), stderr);
    std::fflush(stderr);
  }

  std::mutex mutex_;
  const std::uint64_t total_;
  const std::size_t files_;
  std::vector<std::uint64_t> done_;  // per file, confirmed or in flight
  std::map<std::size_t, Row> rows_;  // the files being sent
  std::size_t finished_ = 0;
  std::size_t drawn_ = 0;  // lines of the block on screen
  bool tty_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_{};
};

// CLI11 in Russian: its formatter's labels, our own validators, and each
// error it raises said again in Russian (its texts are English).
// The file arguments under a Russian placeholder ("files" is CLI11's name
// for them, and only a name).
class RussianFormatter : public CLI::Formatter {
 public:
  // --help is written by hand: CLI11's layout reads like a library's.
  std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode) const override {
    return sender::help_text();
  }
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    return positional ? std::string("ФАЙЛЫ") : CLI::Formatter::make_option_name(opt, positional);
  }
  // The description on a line of its own: CLI11 pads by bytes, which a
  // Cyrillic placeholder would throw out of line.
  std::string make_option(const CLI::Option* opt, bool positional) const override {
    return "  " + make_option_name(opt, positional) + make_option_opts(opt) + "\n      " + make_option_desc(opt) + "\n";
  }
  std::string make_option_usage(const CLI::Option* opt) const override {
    return opt->get_positional() ? std::string("ФАЙЛ...") : CLI::Formatter::make_option_usage(opt);
  }
};

void speak_russian(CLI::App& app) {
  app.formatter(std::make_shared<RussianFormatter>());
  auto formatter = app.get_formatter();
  formatter->label("Usage", "Использование");
  formatter->label("OPTIONS", "ПАРАМЕТРЫ");
  formatter->label("Positionals", "Аргументы");
  formatter->label("REQUIRED", "(обязательно)");
  formatter->label("Excludes", "нельзя вместе с");
  formatter->label("Needs", "нужно вместе с");
  formatter->label("Env", "переменная");
  app.option_defaults()->group("Параметры");
  app.set_help_flag("-h,--help", "показать эту справку и выйти")->group("Параметры");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return sender::russian_cli_error(e.get_name(), e.what()) + "\nСправка: lumaport-send --help\n";
  });
}

// Our own "the file exists", with a Russian message and placeholder.
const CLI::Validator existing_file(
    [](std::string& path) -> std::string {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) return "файл не найден: " + path;
      if (std::filesystem::is_directory(path, ec)) return "это папка, а не файл: " + path;
      return {};
    },
    "");

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Отправляет файлы получателю Lumaport по коду сопряжения.", "lumaport-send"};
  speak_russian(app);
  app.set_version_flag("--version", "lumaport-send " LUMAPORT_VERSION, "показать версию и выйти");
  std::string payload_json;
  std::string payload_file;
  std::string session_file;
  std::string chunk_size = "64MiB";
  int parallel = 1;
  std::vector<std::string> files;
  auto* payload = app.add_option("--payload", payload_json, "код сопряжения (JSON, как его показывает получатель)")
                      ->type_name("JSON");
  auto* from_file = app.add_option("--payload-file", payload_file, "файл с кодом сопряжения")
                        ->type_name("ПУТЬ")
                        ->check(existing_file);
  auto* session = app.add_option("--session", session_file, "файл сеанса получателя (.lumaport-session.json)")
                      ->type_name("ПУТЬ")
                      ->check(existing_file);
  payload->excludes(from_file)->excludes(session);
  from_file->excludes(session);
  app.add_option("--chunk-size", chunk_size, "размер части: байты или с суффиксом KiB/MiB, от 1 B до 64 MiB")
      ->type_name("РАЗМЕР")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            const auto size = sender::parse_size(value);
            if (!size || *size < 1 || *size > sender::max_chunk) return "ожидается размер от 1 B до 64 MiB: " + value;
            return {};
          },
          ""))
      ->capture_default_str();
  app.add_option("--parallel", parallel, "сколько файлов отправлять одновременно, от 1 до 16")
      ->type_name("ЧИСЛО")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            try {
              const int n = std::stoi(value);
              if (n >= 1 && n <= 16 && std::to_string(n) == value) return {};
            } catch (const std::exception&) {
            }
            return "ожидается число от 1 до 16: " + value;
          },
          ""))
      ->capture_default_str();
  app.add_option("files", files, "файлы для отправки")->type_name("")->required()->check(existing_file)
      ->group("Аргументы");
  try {
    app.parse(argc, argv);
    if (payload->count() + from_file->count() + session->count() == 0) {
      throw CLI::RequiredError("--payload, --payload-file или --session");
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; every mistake on the command line with 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  sender::Options options;
  options.chunk_size = *sender::parse_size(chunk_size);
  const server::Result<sender::Pairing> pairing = payload->count() > 0      ? sender::parse_pairing(payload_json)
                                                  : from_file->count() > 0 ? sender::parse_pairing(read_text(payload_file))
                                                                           : sender::pairing_from_session_file(session_file);
  if (!pairing) {
    std::cerr << pairing.error().text << std::endl;
    return 2;
  }
  const sender::Pairing& p = pairing.value();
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
  Display display(total, files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      std::error_code ec;
      display.started(i, std::filesystem::path(files[i]).filename().string(), std::filesystem::file_size(files[i], ec));
      sender::Notices notices;
      notices.resumed = [&display, i](std::uint64_t from) { display.resumed(i, from); };
      notices.waiting = [&display, i] { display.waiting(i); };
      auto stored = sender::upload_file(p, host.value(), files[i], options,
                                        [&](std::uint64_t done, std::uint64_t) { display.advance(i, done); }, notices);
      if (stored) {
        display.finished(i, sender::printable(files[i]) + " -> " + sender::printable(stored->name) + "  sha256 " +
                                sender::printable(stored->sha256));
      } else {
        ++failures;
        display.finished(i, sender::printable(files[i]) + ": ошибка: " + sender::printable(stored.error().text));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < std::min<int>(parallel, static_cast<int>(files.size())); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  display.close();
  return failures == 0 ? 0 : 1;
}
