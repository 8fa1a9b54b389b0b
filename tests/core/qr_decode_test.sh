#!/usr/bin/env bash
# The QR drawings decoded by a decoder nobody here wrote (zbar), after
# rasterising the SVG with librsvg and the terminal drawing with a script.
set -uo pipefail
TOOL=$1
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
passed=0
failed=0

decode() {  # decode IMAGE -> the decoded bytes, in hex
  zbarimg --raw -q -Sbinary "$1" 2>/dev/null | od -An -v -tx1 | tr -d ' \n'
}

check_text() {  # check_text NAME HEX
  local name=$1 hex=$2 ok=1
  if "$TOOL" svg "$hex" > "$WORK/code.svg" && rsvg-convert -o "$WORK/code.png" "$WORK/code.svg"; then
    [ "$(decode "$WORK/code.png")" = "$hex" ] || ok=0
  else
    ok=0
  fi
  if "$TOOL" terminal "$hex" | python3 "$SUPPORT/term_qr.py" "$WORK/term.pgm"; then
    [ "$(decode "$WORK/term.pgm")" = "$hex" ] || ok=0
  else
    ok=0
  fi
  if [ $ok -eq 1 ]; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; fi
}
hex_of() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

payload='{"e":1797095952,"h":["192.168.1.23","10.0.0.5"],"k":"e5fcdf7efd871266944483cd2e5f82e49db5df74a6d2a9c308ae5e938473d237","p":44505,"s":"b0779a070e834b2a","t":"d5503782df13415c68d181c3f6df99b3","v":1}'
check_text "a real payload" "$(hex_of "$payload")"
check_text "Cyrillic text" "$(hex_of 'Привет, приёмник файлов')"
check_text "14 bytes: the last of version 1" "$(hex_of 'abcdefghijklmn')"
check_text "15 bytes: the first of version 2" "$(hex_of 'abcdefghijklmno')"
check_text "213 bytes: the last of version 10" "$(hex_of "$(printf 'x%.0s' $(seq 213))")"
check_text "214 bytes: version 11" "$(hex_of "$(printf 'y%.0s' $(seq 214))")"
check_text "digits only (numeric mode)" "$(hex_of '0123456789012345678901234567890')"
check_text "bytes with NUL" "00ff0141"
if "$TOOL" svg "" > "$WORK/empty.svg" && grep -q 'width="348"' "$WORK/empty.svg"; then
  passed=$((passed + 1)); echo "ok   empty text draws version 1"
else
  failed=$((failed + 1)); echo "FAIL empty text draws version 1"
fi

echo "qr_decode: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
