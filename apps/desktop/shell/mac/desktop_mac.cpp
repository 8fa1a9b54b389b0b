// macOS: the Downloads folder and the `open` command.
#include "desktop.hpp"
#include "launch.hpp"

namespace shell {

// The Downloads folder keeps its English name on disk in every language
// (Finder shows it translated).
std::filesystem::path user_downloads(const std::filesystem::path& home) { return home / "Downloads"; }

std::filesystem::path settings_dir(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Lumaport";
}

const char* opener_program() { return "open"; }

// The Finder opens the folder with the file selected.
bool reveal_in_file_manager(const std::filesystem::path& file) { return launch_detached({"open", "-R", file.string()}); }

// WKWebView's web content runs in processes the system starts, which do
// not inherit this environment.
std::vector<std::pair<std::string, std::string>> window_engine_environment() { return {}; }

}  // namespace shell
