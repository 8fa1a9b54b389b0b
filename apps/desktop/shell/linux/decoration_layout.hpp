// Where the window's buttons go on a Linux desktop: where the user's desktop
// puts them, as GTK's decoration-layout setting says ("appmenu:close" on
// GNOME, "close,minimize,maximize:" on elementary, "menu:minimize,
// maximize,close" on Plasma). Header-only: the window module and the tests
// both read it.
#pragma once

#include <string>
#include <string_view>

namespace shell {

struct WindowButtons {
  std::string layout;  // the setting with only the buttons we draw: close, minimize, maximize
  enum class Side { left, right, both } side = Side::right;
};

// From the setting's text; an empty or unreadable one gives GTK's own
// default ("menu:minimize,maximize,close"'s buttons, on the right).
inline WindowButtons window_buttons(std::string_view setting) {
  const auto keep = [](std::string_view part) {
    std::string out;
    while (!part.empty()) {
      const auto comma = part.find(',');
      const std::string_view item = part.substr(0, comma);
      if (item == "close" || item == "minimize" || item == "maximize") {
        if (!out.empty()) out += ',';
        out += item;
      }
      part = comma == std::string_view::npos ? std::string_view{} : part.substr(comma + 1);
    }
    return out;
  };
  const auto colon = setting.find(':');
  const std::string left = keep(setting.substr(0, colon));
  const std::string right = colon == std::string_view::npos ? std::string() : keep(setting.substr(colon + 1));
  if (left.empty() && right.empty()) return {":minimize,maximize,close", WindowButtons::Side::right};
  const auto side = left.empty() ? WindowButtons::Side::right
                    : right.empty() ? WindowButtons::Side::left
                                    : WindowButtons::Side::both;
  return {left + ":" + right, side};
}

}  // namespace shell
