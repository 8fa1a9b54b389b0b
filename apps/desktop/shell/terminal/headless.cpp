#include "terminal/headless.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>
#include <set>
#include <iostream>

#include "places/default_dir.hpp"
#include "notices/firewall.hpp"
#include "places/file_choices.hpp"
#include "places/port_choice.hpp"
#include "base/file_io.hpp"
#include "base/line_writer.hpp"
#include "network/lan.hpp"
#include "session/payload.hpp"
#include "session/qr.hpp"
#include "base/runtime.hpp"
#include "places/session_file.hpp"
#include "session/start.hpp"
#include "stop_signals.hpp"
#include "webview.hpp"
#include "base/plural.hpp"
#include "terminal/terminal_qr.hpp"
#include "terminal/transfer_lines.hpp"

namespace shell {

namespace {

// What stands in the status line while the machine has no network: the
// code then points at this machine alone.
constexpr const char* offline_notice = "Нет подключения к сети: подключитесь к Wi-Fi";
// What stands in the status line while the receive folder is gone.
constexpr const char* folder_notice = "Папка недоступна";

class Screen {
 public:
  Screen(const std::filesystem::path& dir, std::string notice, std::optional<std::filesystem::path> svg)
      : dir_(dir), notice_(std::move(notice)), svg_path_(std::move(svg)), tty_(::isatty(STDOUT_FILENO) == 1) {}

  // The whole screen for a new code: header, QR, payload, the last files
  // received (a terminal's screen is cleared for each code). A new token or
  // a new list of addresses (another network) both make a new code.
  void show_code(const server::Session& session, const std::string& payload, std::uint64_t seconds_left) {
    const auto grid = qr::encode(payload);
    offline_ = server::is_loopback_fallback(session.hosts);
    std::ostringstream screen;
    if (tty_) screen << "\x1b[H\x1b[2J";
    screen << "Lumaport: приём файлов\n"
           << "папка: " << dir_.string() << "\n";
    if (!notice_.empty()) screen << notice_ << "\n";
    screen << "порт: " << session.port << ", адреса:";
    for (const auto& host : session.hosts) screen << " " << host;
    screen << "\n\n";
    if (grid) screen << draw_half_blocks(grid.value(), tty_);
    screen << "\nкод сопряжения: " << payload << "\n";
    if (offline_ && !tty_) screen << offline_notice << "\n";
    const std::string drawn = screen.str();
    std::cout << drawn << std::flush;
    // How far the code reaches down the screen (the payload wraps on a
    // narrow terminal), and what was printed under it since.
    code_rows_ = rows_of(drawn);
    lines_below_ = 0;
    if (tty_) {
      for (const auto& line : received_) {
        std::cout << line << "\n";
        ++lines_below_;
      }
    }
    session_ = session;
    payload_ = payload;
    // The code carries the live token: the file is the owner's alone.
    if (grid && svg_path_) server::write_private_file(*svg_path_, qr::svg_document(grid.value()));
    status_ = {};
    countdown(seconds_left);
  }

  // A line per file received, and one per file that did not arrive (once,
  // however often its sender retried); on a terminal they stay above the
  // status line. `folder_available` false: a stick was pulled out.
  void report(const server::TransfersSnapshot& snapshot, bool folder_available, const FileReports::History& history) {
    for (auto& line : reports_.lines(snapshot, history)) print(std::move(line));
    arriving_ = status_text(snapshot.active);
    if (folder_available != folder_available_) {
      folder_available_ = folder_available;
      if (!tty_) std::cout << (folder_available ? "папка снова доступна: " : std::string(folder_notice) + ": ")
                           << dir_.string() << std::endl;
    }
  }

  // The status line: the countdown, and what is arriving, rewritten in
  // place on a terminal; on a pipe or a file, the countdown once per code.
  void countdown(std::uint64_t seconds_left) {
    if (tty_) {
      std::string status = !folder_available_ ? std::string(folder_notice) + ": " + dir_.string()
                           : offline_      ? std::string(offline_notice)
                                           : "новый код через " + std::to_string(seconds_left) + " с";
      if (!arriving_.empty()) status += "  ·  " + arriving_;
      if (status != status_) std::cout << "\r\x1b[K" << status << std::flush;
      status_ = std::move(status);
    } else if (!countdown_shown_) {
      std::cout << "новый код через " << seconds_left << " с" << std::endl;
    }
    countdown_shown_ = true;
  }

  void new_code() { countdown_shown_ = false; }

  // On a terminal, standard-error lines (connections, checks) come here
  // instead of straight to the descriptor, from the writer's thread; they
  // are printed above the status line at the next look.
  void capture_diagnostics() {
    if (!tty_ || ::isatty(STDERR_FILENO) != 1) return;
    server::set_stderr_sink([this](const std::string& line) { pending_.push(line); });
  }
  void release_diagnostics() {
    server::set_stderr_sink({});
    print_diagnostics();
  }

  // The lines that came in: each first clears the status line, so nothing
  // is glued to it; the status line is drawn again under them. They are
  // dimmed, so the lines about files stand out.
  void print_diagnostics() {
    const std::vector<std::string> lines = pending_.take();
    if (lines.empty()) return;
    std::cout << "\r\x1b[K" << std::flush;
    for (const auto& line : lines) {
      const bool ends = !line.empty() && line.back() == '\n';
      server::write_all(STDERR_FILENO, "\x1b[2m" + line.substr(0, line.size() - (ends ? 1 : 0)) + "\x1b[0m\n");
      ++lines_below_;
    }
    status_ = {};
    last_line_ = std::chrono::steady_clock::now();
  }

  // After a burst (no new line for 2 s) that pushed the code off the top of
  // the screen, the code is drawn again: a second phone has something to scan.
  bool code_scrolled_away(std::chrono::steady_clock::time_point now) const {
    if (!tty_ || lines_below_ == 0 || now - last_line_ < std::chrono::seconds(2)) return false;
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return false;
    return code_rows_ + lines_below_ + 1 > size.ws_row;
  }
  void redraw(std::uint64_t seconds_left) { show_code(session_, payload_, seconds_left); }

  // Ctrl-C or SIGTERM: what was still arriving, so nobody wonders which
  // files to send again.
  void report_unfinished(const server::TransfersSnapshot& snapshot) {
    if (tty_) std::cout << "\r\x1b[K";
    std::size_t unfinished = 0;
    for (const auto& list : {&snapshot.active, &snapshot.interrupted}) {
      for (const auto& file : *list) {
        std::cout << unfinished_line(file) << "\n";
        ++unfinished;
      }
    }
    if (unfinished > 0) std::cout << kept_part_text << "\n";
    std::cout << std::flush;
  }

 private:
  void print(std::string line) {
    if (tty_) {
      std::cout << "\r\x1b[K" << line << "\n";
      status_ = {};  // the status line went up with it: draw it again below
      ++lines_below_;
      last_line_ = std::chrono::steady_clock::now();
      received_.push_back(std::move(line));
      if (received_.size() > kept_lines) received_.pop_front();
    } else {
      std::cout << line << std::endl;
    }
  }

  // Rows a text takes on this terminal: its lines, each wrapped at the width.
  std::size_t rows_of(const std::string& text) const {
    winsize size{};
    const std::size_t width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    std::size_t rows = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        rows += 1 + (column > 0 ? (column - 1) / width : 0);
        column = 0;
      } else if (c == 0x1b) {
        while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;  // an escape sequence
      } else if ((c & 0xC0) != 0x80) {
        ++column;  // one column per character (the code's blocks included)
      }
    }
    return rows;
  }

  std::filesystem::path dir_;
  std::string notice_;  // what must be said about the folder (missing choice, not writable)
  std::optional<std::filesystem::path> svg_path_;
  bool tty_;
  bool countdown_shown_ = false;
  bool offline_ = false;  // the code advertises only the loopback fallback
  static constexpr std::size_t kept_lines = 5;
  std::deque<std::string> received_;  // the last lines about received files (terminal only)
  FileReports reports_;
  std::string arriving_;  // status_text of the last snapshot
  bool folder_available_ = true;
  std::string status_;    // the status line as drawn
  std::size_t code_rows_ = 0;    // rows the header and the code take
  std::size_t lines_below_ = 0;  // lines printed under the code since it was drawn
  std::chrono::steady_clock::time_point last_line_{};
  server::Session session_;      // of the code drawn
  std::string payload_;
  PendingLines pending_{500};  // standard-error lines waiting for the main loop
};

}  // namespace

int run_headless(const HeadlessOptions& options) {
  StopSignals stop_signals;
  server::raise_open_file_limit();

  const std::filesystem::path dir = options.folder.dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "папка: " << ec.message() << std::endl;
    return 1;
  }

  server::Runtime runtime;
  const SettingsFile settings;
  const server::PortRequest port = port_request(options.pinned_port, settings);
  auto started = server::start(runtime, dir, port, receive_policy(settings));
  if (!started) {
    std::cerr << "не удалось поднять сервер: " << started.error().text << std::endl;
    return 1;
  }
  const std::shared_ptr<server::Server> server = started.value();
  const auto port_notice = keep_port(port, server::session(*server).port, settings);
  std::string payload = server::payload(*server);
  write_session_file(dir, server::session(*server), payload);

  // Said under the folder's line, with every code drawn.
  std::string notice;
  if (!server::folder_writable(*server)) {
    notice = unwritable_folder_notice(dir, home_dir());
  } else if (options.folder.missing) {
    notice = missing_folder_notice(*options.folder.missing, dir, home_dir());
  }
  if (port_notice) {
    if (!notice.empty()) notice += "\n";
    notice += *port_notice;
  }
  // A firewall that may keep phones out: one line with the command that
  // lets them in, unless the user dismissed it for this port in the window.
  const server::Session session = server::session(*server);
  if (settings.get("firewall_note_dismissed") != std::to_string(session.port)) {
    if (const auto note = firewall_note(session.hosts.front(), session.port)) {
      if (!notice.empty()) notice += "\n";
      notice += note->text + (note->command.empty() ? "" : " " + note->command);
    }
  }
  Screen screen(dir, notice, options.qr_svg);
  screen.capture_diagnostics();
  screen.show_code(server::session(*server), payload, server::seconds_left(*server));
  // Four looks a second: progress moves smoothly, a file's line comes soon
  // after its last chunk, and the status line is written only when it changes.
  while (!stop_signals.wait_for(std::chrono::milliseconds(250))) {
    screen.print_diagnostics();
    screen.report(server::transfers(*server), server::folder_available(*server),
                  [&server](std::size_t from, std::size_t limit) { return server::completed_history(*server, from, limit); });
    std::string current = server::payload(*server);
    if (current != payload) {
      payload = std::move(current);
      screen.new_code();
      screen.show_code(server::session(*server), payload, server::seconds_left(*server));
    } else if (screen.code_scrolled_away(std::chrono::steady_clock::now())) {
      screen.redraw(server::seconds_left(*server));
    } else {
      screen.countdown(server::seconds_left(*server));
    }
  }
  screen.release_diagnostics();
  screen.report_unfinished(server::transfers(*server));
  std::cout << "\nостановлено" << std::endl;
  server::flush_lines(std::chrono::seconds(1));  // the last diagnostics, unless standard error is stuck
  return 0;
}

}  // namespace shell
