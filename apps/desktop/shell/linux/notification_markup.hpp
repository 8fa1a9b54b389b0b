// Notification text for freedesktop servers that read the body as markup.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// `text` as markup that shows exactly `text`: servers that announce
// "body-markup" (GNOME Shell, Plasma) would otherwise take a phone's file
// name such as "<b>Срочно</b> & co.jpg" for formatting, or drop the
// notification as malformed.
// Quotes become numeric references, which every server's parser knows
// (GLib's g_markup_escape_text writes the XML-only "&apos;").
inline std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace shell
