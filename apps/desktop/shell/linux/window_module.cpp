// Linux: the window comes from a module loaded on first use (see
// window_module.hpp); everything else the shell does needs no GTK.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <filesystem>

#include "linux/window_module.hpp"

namespace shell {

namespace {

// Where the module is: beside the program in a build tree, or in the
// library folder the package installs it to, found relative to the program
// so that an unpacked or relocated tree works as well.
void* load_window_module(std::string& failure) {
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  const std::filesystem::path dir =
      n > 0 ? std::filesystem::path(std::string(self.data(), static_cast<std::size_t>(n))).parent_path() : ".";
  const std::filesystem::path installed = (dir / LUMAPORT_WINDOW_MODULE_RELDIR / window_module_file).lexically_normal();
  for (const auto& candidate : {dir / window_module_file, installed}) {
    if (!std::filesystem::exists(candidate)) continue;
    // Never closed: GTK and WebKit keep threads and handlers to the end.
    if (void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    failure = ::dlerror();
    return nullptr;
  }
  failure = "нет файла " + installed.string();
  return nullptr;
}

}  // namespace

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

WindowEnd run_webview(const WindowSettings& settings, CallHandler on_call, Tick on_tick, Arriving arriving) {
  std::string failure;
  void* module = load_window_module(failure);
  if (module == nullptr) return {WindowEnd::How::failed, "не удалось загрузить модуль окна: " + failure};
  const auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(module, window_module_entry));
  if (entry == nullptr) return {WindowEnd::How::failed, "в модуле окна нет " + std::string(window_module_entry)};
  WindowEnd end;
  entry(settings, on_call, on_tick, arriving, end);
  return end;
}

}  // namespace shell
