#!/usr/bin/env bash
# lumaport-send's command line as a user types it: every mistake is named and
# ends with status 2; --help and --version end with 0. And lumaport's own
# --version. No receiver is started (nothing gets past the arguments).
set -uo pipefail
SEND=$1
APP=$2
. "$(dirname "$0")/../support/checks.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf 'x' > "$WORK/f.bin"
F="$WORK/f.bin"

case_run() {  # case_run NAME STATUS TEXT ARGS...: status and a fragment of the output
  local name=$1 status=$2 text=$3
  shift 3
  local out rc
  out=$("$SEND" "$@" 2>&1)
  rc=$?
  check "$name" bash -c '[ "$1" = "$2" ] && grep -qF -- "$3" <<<"$4"' _ "$rc" "$status" "$text" "$out"
}
case_run "--version" 0 "lumaport-send $(cat "$(dirname "$0")/../../CMakeLists.txt" | sed -n 's/^project(lumaport VERSION \([0-9.]*\).*/\1/p')" --version
help=$("$SEND" --help 2>&1)
for option in --session --payload --payload-file --chunk-size --parallel "-h, --help" --version; do
  check "--help names $option" grep -qF -- "$option" <<<"$help"
done
check "--help: one name for the files" bash -c '! grep -q "ФАЙЛЫ" <<<"$1" && grep -q "ФАЙЛ\.\.\." <<<"$1"' _ "$help"
check "--help: defaults in words, in the units of the messages" grep -q "по умолчанию 64 МиБ" <<<"$help"
check "--help: says where the pairing code comes from" grep -q "Код сопряжения показывает получатель" <<<"$help"
check "--help: no trailing blank line" test "$("$SEND" --help | tail -c 2 | od -An -c | tr -d ' ')" != '\n\n'
check "--help: ends with 0" "$SEND" --help
case_run "8MiB is 8 MiB, not 8 bytes (then the payload is refused)" 2 "код сопряжения" --chunk-size 8MiB --payload '{}' "$F"
case_run "65MiB is over the limit" 2 "--chunk-size" --chunk-size 65MiB --payload x "$F"
case_run "0 is too small" 2 "--chunk-size" --chunk-size 0 --payload x "$F"
case_run "MB is not a unit here" 2 "--chunk-size" --chunk-size 8MB --payload x "$F"
case_run "--parallel 17" 2 "--parallel" --parallel 17 --payload x "$F"
case_run "--parallel 0" 2 "--parallel" --parallel 0 --payload x "$F"
case_run "an unknown option" 2 "--bogus" --bogus --payload x "$F"
case_run "a missing value" 2 "--chunk-size" --payload x "$F" --chunk-size
case_run "no files" 2 "не указаны файлы для отправки" --payload x
case_run "no payload" 2 "нужен код сопряжения: --payload" "$F"
case_run "two payload sources" 2 "нельзя указывать вместе: --payload и --session" --payload x --session "$F" "$F"
case_run "a file that does not exist" 2 "файл не найден: $WORK/missing.bin" --payload x "$WORK/missing.bin"
case_run "a folder given as a file" 2 "это папка, а не файл" --payload x "$WORK"

# Help and every error in Russian: no English word is left once option
# names, paths, units and the program's own names are taken out.
english() {  # english TEXT: the English words left in it (values the user typed, like 8MB, aside)
  sed -E 's#(^|[[:space:],[])-{1,2}[A-Za-z-]+#\1#g; s#/[^[:space:]]*##g; s#[^[:space:](]*\.json##g;
          s#[0-9]+[A-Za-z]+##g; s#\b(lumaport-send|lumaport|Lumaport|JSON|KiB|MiB|B|sha256)\b##g' <<<"$1" |
    grep -oE '[A-Za-z]{2,}' | sort -u | tr '\n' ' '
}
for args in "--help" "" "--payload x" "$F" "--bogus --payload x $F" "--payload x --session $F $F" \
            "--payload x $F --chunk-size" "--parallel x --payload x $F" "--chunk-size 8MB --payload x $F" \
            "--payload x $WORK/missing.bin" "--payload {} $F" "--payload x $F"; do
  # shellcheck disable=SC2086
  out=$("$SEND" $args 2>&1)
  check "in Russian: lumaport-send $args" test -z "$(english "$out")"
  [ -n "$(english "$out")" ] && echo "  English left: $(english "$out")"
done
out=$("$APP" --version 2>&1)
check "lumaport --version" test "$out" = "Lumaport $(sed -n 's/^project(lumaport VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")"
# lumaport's own help: every option and the environment it reads, in Russian.
help=$("$APP" --help 2>&1)
for word in --headless --folder --port --qr-svg --help --version DROP_DIR ORVEL_ROTATE_SECS LUMAPORT_BANNER_CONFIG \
    file_dates=original file_dates=arrival duplicates=keep; do
  check "lumaport --help names $word" grep -qF -- "$word" <<<"$help"
done
# Names of variables and settings are what the user types, not prose.
check "lumaport --help in Russian" test -z "$(english "$(sed -E 's#\b[A-Z_]{3,}\b##g; s#\b[a-z_]+=[a-z]+\b##g' <<<"$help")")"
finish cli
