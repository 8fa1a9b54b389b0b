/*
 * Runs the receiver without a window: blocks SIGINT and SIGTERM, creates the default folder,
 * starts the server, writes the session file and prints the pairing code. The main thread then
 * polls once a second, printing a new code whenever the payload rotates, until a stop signal
 * arrives.
 */
#include "headless.hpp"

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "default_dir.hpp"
#include "payload.hpp"
#include "runtime.hpp"
#include "session_file.hpp"
#include "start.hpp"

namespace shell {

namespace {

// Blocks the stop signals in every thread (the runtime's threads inherit the
// mask), so the main thread can wait for them with sigtimedwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // This must happen before the Runtime is constructed, so its threads inherit the mask and none
  // of them takes a signal's default action instead of the main thread's sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits up to a second; true when a stop signal arrived.
bool stop_requested(const sigset_t& set) {
  const timespec second{1, 0};
  // A timeout or an interruption returns -1, so only a delivered stop signal counts.
  return sigtimedwait(&set, nullptr, &second) > 0;
}

void show_code(const std::string& payload, const server::Server& server, bool first) {
  std::cout << (first ? "код сопряжения: " : "новый код: ") << payload << "\n"
            << "  (действует ещё " << server::seconds_left(server) << " с)" << std::endl;
}

}  // namespace

int run_headless(const HeadlessOptions& options) {
  (void)options;
  const sigset_t stop_signals = block_stop_signals();
  server::raise_open_file_limit();

  const std::filesystem::path dir = default_dir();
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; an existing folder is not an
  // error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "папка: " << ec.message() << std::endl;
    return 1;
  }

  server::Runtime runtime;
  auto started = server::start(runtime, dir);
  if (!started) {
    std::cerr << "не удалось поднять сервер: " << started.error().text << std::endl;
    return 1;
  }
  const std::shared_ptr<server::Server> server = started.value();
  const server::Session session = server::session(*server);
  std::string payload = server::payload(*server);
  write_session_file(dir, session, payload);

  std::cout << "Lumaport: приём файлов\n"
            << "папка: " << dir.string() << "\n"
            << "порт: " << session.port << ", адреса:";
  for (const auto& host : session.hosts) std::cout << " " << host;
  std::cout << "\n";
  show_code(payload, *server, true);

  while (!stop_requested(stop_signals)) {
    std::string current = server::payload(*server);
    // Comparing first prints a code once per rotation, not on every one-second poll.
    if (current != payload) {
      payload = std::move(current);
      show_code(payload, *server, false);
    }
  }
  std::cout << "остановлено" << std::endl;
  return 0;
}

}  // namespace shell
