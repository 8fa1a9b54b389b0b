#include "webview.hpp"

namespace shell {

std::string bridge_script(const std::string& post) {
  // Replies come back through __settle(id, ok, value) with `value` a JSON
  // literal evaluated by the engine: data, never code spliced into a string.
  return R"JS((() => {
  if (window.lumaport) return;
  const pending = new Map();
  let next = 1;
  const send = (message) => { )JS" + post + R"JS(; };
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    send(JSON.stringify({ id, name: String(name), args: args === undefined ? {} : args }));
  });
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  };
  Object.defineProperty(window, "lumaport", {
    value: Object.freeze({ core: Object.freeze({ invoke }), __settle: settle }),
  });
  document.addEventListener("mousedown", (event) => {
    const region = event.target && event.target.closest ? event.target.closest("[data-lumaport-drag-region]") : null;
    if (event.button === 0 && region) {
      event.preventDefault();
      send(JSON.stringify({ drag: true }));
    }
  }, true);
})();)JS";
}

}  // namespace shell
