// macOS: the Downloads folder keeps its English name on disk in every
// language (Finder shows it translated).
#include "downloads.hpp"

namespace shell {

std::filesystem::path user_downloads(const std::filesystem::path& home) { return home / "Downloads"; }

}  // namespace shell
