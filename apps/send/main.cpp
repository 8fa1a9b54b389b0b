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

#include <CLI/CLI.hpp>

#include "cli_text.hpp"
#include "sender.hpp"

namespace {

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

// CLI11 in Russian: its formatter's labels, our own validators, and each
// error it raises said again in Russian (its texts are English).
// The file arguments under a Russian placeholder ("files" is CLI11's name
// for them, and only a name).
class RussianFormatter : public CLI::Formatter {
 public:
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
