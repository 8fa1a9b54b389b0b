#!/usr/bin/env bash
# The macOS backend compiled here: mac/webview_cocoa.mm as Objective-C++ with
# clang against GNUstep's Foundation and AppKit and the declarations in
# tests/shell/mac/include, and the rest of the Mac platform files as C++.
# Then the check is shown to catch faults: copies with a wrong argument type,
# a misspelt selector and a changed C++ interface must each fail it.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
SHELL_DIR="$ROOT/apps/desktop/shell"
source "$ROOT/tests/support/checks.sh"
skip() { echo "SKIP: $*"; exit 77; }

command -v clang++ >/dev/null && command -v gnustep-config >/dev/null || skip "clang++ or gnustep-config missing"
GCC_INCLUDE=$(gcc -print-file-name=include)
[ -f "$GCC_INCLUDE/objc/objc.h" ] || skip "GCC's Objective-C headers (libobjc) missing"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# gnustep-config's defines and -f options; its include folders as system
# folders, so only our code's warnings count.
read -r -a GNUSTEP <<<"$(gnustep-config --objc-flags | tr ' ' '\n' | grep -E '^-(D|f)' | tr '\n' ' ')"
INCLUDES=(-I"$HERE/include" -isystem "$GCC_INCLUDE" -isystem /usr/include/GNUstep -I"$SHELL_DIR"
          -I"$ROOT/apps/desktop/core/src")

# compile FILE [EXTRA_INCLUDE_DIR]: 0 when the backend compiles cleanly.
compile() {
  local extra=()
  [ $# -gt 1 ] && extra=(-I"$2")
  clang++ -std=c++20 -x objective-c++ -fsyntax-only -fobjc-runtime=gcc -fblocks \
    -Wall -Wextra -Werror -Wno-unused-parameter "${GNUSTEP[@]}" "${extra[@]}" "${INCLUDES[@]}" "$1" 2>"$WORK/last.err"
}

check "webview_cocoa.mm compiles against AppKit, Foundation and WebKit's declarations" compile "$SHELL_DIR/mac/webview_cocoa.mm"
[ -s "$WORK/last.err" ] && cat "$WORK/last.err" >&2

check "desktop_mac.cpp compiles" g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$SHELL_DIR" \
  "$SHELL_DIR/mac/desktop_mac.cpp"
check "firewall_mac.cpp compiles" g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$SHELL_DIR" \
  "$SHELL_DIR/mac/firewall_mac.cpp"

# mutant NAME FROM TO: a copy of the backend with FROM replaced by TO (which
# must occur) must fail to compile, with an error naming the fault.
mutant() {
  local name=$1 from=$2 to=$3 expect=$4
  local copy="$WORK/$name.mm"
  python3 - "$SHELL_DIR/mac/webview_cocoa.mm" "$copy" "$from" "$to" <<'PY' || return 1
import sys
text = open(sys.argv[1]).read()
if sys.argv[3] not in text:
    sys.exit("the mutation no longer applies: " + sys.argv[3])
open(sys.argv[2], "w").write(text.replace(sys.argv[3], sys.argv[4], 1))
PY
  ! compile "$copy" "$SHELL_DIR/mac" && grep -q -- "$expect" "$WORK/last.err"
}
check "a wrong argument type fails the check" \
  mutant wrong_type '[task didReceiveData:[NSData dataWithBytes:body.data() length:body.size()]];' \
  '[task didReceiveData:body];' "no viable conversion from .* to 'NSData"
check "a misspelt selector fails the check" \
  mutant wrong_selector '[window setTitlebarAppearsTransparent:YES];' '[window setTitleBarAppearsTransparent:YES];' \
  "not found"
check "a delegate method with the wrong signature fails the check" \
  mutant wrong_block 'decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {' \
  'decisionHandler:(void (^)(BOOL))decisionHandler {' "conflicting parameter types"

# The C++ side: the backend against a webview.hpp whose reply callback changed.
mkdir -p "$WORK/changed"
sed 's/using Respond = std::function<void(bool ok, std::string json)>;/using Respond = std::function<void(std::string json)>;/' \
  "$SHELL_DIR/webview.hpp" > "$WORK/changed/webview.hpp"
changed_interface() {
  ! cmp -s "$SHELL_DIR/webview.hpp" "$WORK/changed/webview.hpp" || { echo "the edit to webview.hpp no longer applies" >&2; return 1; }
  ! compile "$SHELL_DIR/mac/webview_cocoa.mm" "$WORK/changed" && grep -q error "$WORK/last.err"; }
check "a changed C++ interface fails the check" changed_interface

finish cocoa_check
