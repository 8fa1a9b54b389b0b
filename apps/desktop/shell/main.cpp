// Lumaport: receive files from a phone over the local network.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include "app.hpp"
#include "desktop.hpp"
#include "env.hpp"
#include "places/port_choice.hpp"
#include "places/settings.hpp"
#include "terminal/headless.hpp"
#include "webview.hpp"

namespace {

// Prints the help text, with the settings file's location filled in at run time by
// settings_location.
void usage() {
  std::cout << "Использование: lumaport [--headless] [--folder ПАПКА] [--port ПОРТ] [--qr-svg ПУТЬ]\n"
               "  без параметров   окно приложения (в терминале, если дисплея нет)\n"
               "  --headless       приём в терминале, без окна\n"
               "  --folder ПАПКА   принимать в ПАПКУ и запомнить её для следующих запусков\n"
               "  --port ПОРТ      слушать этот порт (если он занят, приём не начнётся);\n"
               "                   без него используется порт прошлого запуска\n"
               "  --qr-svg ПУТЬ    (в терминале) также сохранять текущий код как SVG-файл\n"
               "  -h, --help       эта справка\n"
               "  --version        версия\n"
               "\n"
               "Папка для файлов: выбранная в окне или через --folder (хранится в\n"
               "  " << shell::settings_location() << "),\n"
               "  иначе папка загрузок.\n"
               "\n"
               "Там же:\n"
               "  file_dates=original   дата файла — дата с телефона, иначе дата съёмки\n"
               "                        из самого фото или видео (по умолчанию)\n"
               "  file_dates=arrival    дата файла — время приёма\n"
               "  duplicates=keep       хранить и повторно присланные копии; по умолчанию\n"
               "                        файл, уже лежащий в папке, второй раз не сохраняется\n"
               "\n"
               "Переменные окружения:\n"
               "  DROP_DIR=ПАПКА          папка для файлов только на этот запуск (не запоминается)\n"
               "  ORVEL_ROTATE_SECS=N     через сколько секунд меняется код (по умолчанию 60)\n"
               "  LUMAPORT_BANNER_CONFIG, LUMAPORT_BANNER_IMAGE   откуда окно берёт баннер\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that vanishes, or a closed pipe on standard output
  // (`lumaport --headless | head`), is an error to handle, never a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  shell::HeadlessOptions options;
  std::optional<std::filesystem::path> folder;
  bool headless = false;
  // Arguments are read in one pass. A usage error exits with 2, and help and version exit with 0.
  // Any parameter not matched below counts as unknown, including --folder with an empty or missing
  // value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--folder" && i + 1 < argc && argv[i + 1][0] != '\0') {
      folder = argv[++i];
    } else if (arg.starts_with("--folder=") && arg.size() > 9) {
      folder = std::string(arg.substr(9));
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      // Both `--port 8080` and `--port=8080` land here. A missing value becomes empty text, which
      // parse_port rejects, so the run stops rather than picking a port.
      const std::string_view text = arg == "--port" ? (i + 1 < argc ? std::string_view(argv[++i]) : "") : arg.substr(7);
      options.pinned_port = shell::parse_port(text);
      if (!options.pinned_port) {
        std::cerr << "--port: нужен номер порта от 1 до 65535\n";
        return 2;
      }
    } else if (arg == "--qr-svg" && i + 1 < argc) {
      options.qr_svg = argv[++i];
      // Saving the code as SVG is a terminal feature, so asking for it also selects the terminal
      // mode.
      headless = true;
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (arg == "--version") {
      std::cout << "Lumaport " LUMAPORT_VERSION "\n";
      return 0;
    } else {
      std::cerr << "неизвестный параметр: " << arg << "\n";
      usage();
      return 2;
    }
  }
  // The folder is settled once, before either mode starts, so the window and the terminal receive
  // in the same place.
  options.folder = shell::plan_folder(folder);
  if (options.folder.keep) {
    // Made now, so that only a folder that exists is ever kept.
    std::error_code ec;
    std::filesystem::create_directories(options.folder.dir, ec);
    // The is_directory check catches a path that exists but is not a folder, which gets the
    // not-a-directory message when no error code was set.
    if (ec || !std::filesystem::is_directory(options.folder.dir, ec)) {
      std::cerr << "папка " << options.folder.dir.string() << ": "
                << (ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message()) << "\n";
      return 1;
    }
    // Failing to remember the folder only warns: this run still receives there.
    if (!shell::SettingsFile().set("folder", options.folder.dir.string())) {
      std::cerr << "не удалось запомнить папку: " << options.folder.dir.string() << "\n";
    }
  }
  // The window is tried only without --headless or --qr-svg and when a display exists. If run_app
  // returns no status, the run continues in the terminal.
  if (!headless && shell::display_available()) {
    shell::set_engine_environment(shell::window_engine_environment());  // no thread runs yet
    if (const auto status = shell::run_app(options.folder, options.pinned_port)) return *status;
  }
  return shell::run_headless(options);
}
