// WebKitGTK API differences, kept in one place.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace shell::gtk_shims {

// The text a page posted through a script message handler. The 4.1 API
// hands the "script-message-received" signal a WebKitJavascriptResult; the
// 6.0 API hands it the JSCValue directly.
inline std::string message_text(gpointer signal_argument) {
#if WEBKIT_CHECK_VERSION(2, 22, 0) && !defined(WEBKIT_API_VERSION_6)
  JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(signal_argument));
#else
  JSCValue* value = JSC_VALUE(signal_argument);
#endif
  if (!jsc_value_is_string(value)) return {};
  gchar* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Runs script in the page's main world, without waiting for its result.
inline void run_script(WebKitWebView* view, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
#else
  webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

}  // namespace shell::gtk_shims
