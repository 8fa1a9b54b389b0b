// macOS: the Downloads folder and the `open` command.
#include "desktop.hpp"

namespace shell {

// The Downloads folder keeps its English name on disk in every language
// (Finder shows it translated).
std::filesystem::path user_downloads(const std::filesystem::path& home) { return home / "Downloads"; }

const char* opener_program() { return "open"; }

}  // namespace shell
