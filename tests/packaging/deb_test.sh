#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from this build,
# unpacked, its programs run, its launcher, metainfo and icons checked with
# Debian's own tools, and lintian clean (accepted tags listed, with reasons,
# in packaging/linux/lintian-accepted).
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$(realpath "$1")
SOURCE=$(realpath "$2")
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "deb_test: $tool missing; skipping"; exit 77; }
done
. "$SOURCE/tests/support/checks.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1
DEB=$(ls "$WORK"/out/lumaport_*.deb 2>/dev/null | head -1)
check "make package gives a .deb" test -f "$DEB"
dpkg-deb -x "$DEB" "$WORK/root"
version=$(sed -n 's/^project(lumaport VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")
check "the unpacked lumaport --version runs" test "$("$WORK/root/usr/bin/lumaport" --version)" = "Lumaport $version"
check "the unpacked lumaport-send --version runs" test "$("$WORK/root/usr/bin/lumaport-send" --version)" = "lumaport-send $version"
# Without a display server the window cannot open; that the module loaded
# from the unpacked tree shows in the message (GTK's, not the loader's),
# and the terminal receiver takes over.
window=$(cd "$WORK" && HOME="$WORK" DISPLAY=:97 WAYLAND_DISPLAY= timeout -s INT 6 \
  "$SOURCE/tests/netns-run" "$WORK/root/usr/bin/lumaport" 2>&1 </dev/null)
check "the unpacked lumaport loads its window module" grep -q "не удалось открыть дисплей (DISPLAY=:97)" <<<"$window"
check "xdg-utils recommended (the folder button runs xdg-open)" \
  bash -c "dpkg-deb -f '$DEB' Recommends | grep -qw xdg-utils"
check "dependencies computed by dpkg-shlibdeps" bash -c "dpkg-deb -f '$DEB' Depends | grep -q libwebkit2gtk-4.1-0"
check "desktop-file-validate" desktop-file-validate "$WORK/root/usr/share/applications/lumaport.desktop"
check "the launcher's window class matches the window" grep -qx 'StartupWMClass=Lumaport' "$WORK/root/usr/share/applications/lumaport.desktop"
check "appstreamcli validate --no-net" appstreamcli validate --no-net "$WORK/root/usr/share/metainfo/app.lumaport.Lumaport.metainfo.xml"
check "hicolor icons at their sizes, and the scalable source" python3 - "$WORK/root/usr/share/icons/hicolor" <<'PY'
import os, struct, sys
root = sys.argv[1]
for size in (16, 24, 32, 48, 64, 128, 256, 512):
    with open(os.path.join(root, f"{size}x{size}", "apps", "lumaport.png"), "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", size
    assert struct.unpack(">II", head[16:24]) == (size, size), (size, struct.unpack(">II", head[16:24]))
assert open(os.path.join(root, "scalable", "apps", "lumaport.svg")).read().startswith("<svg")
PY
check "manual pages for both programs" bash -c "zcat '$WORK/root/usr/share/man/man1/lumaport.1.gz' | grep -q '^.TH LUMAPORT 1' && zcat '$WORK/root/usr/share/man/man1/lumaport-send.1.gz' | grep -q '^.TH LUMAPORT-SEND 1'"
check "Russian manual pages beside them" bash -c "zcat '$WORK/root/usr/share/man/ru/man1/lumaport.1.gz' | grep -q '^.SH ИМЯ' && zcat '$WORK/root/usr/share/man/ru/man1/lumaport-send.1.gz' | grep -q '^.SH ИМЯ'"
# Rendered as a user reads them: no warnings from groff (lintian runs it
# too), and every option of the program described in Russian as well.
for page in lumaport lumaport-send; do
  check "man ru $page renders cleanly" bash -c "LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l '$WORK/root/usr/share/man/ru/man1/$page.1.gz' 2>&1 >/dev/null | ( ! grep -q . )"
done
for option in --headless --folder --port --qr-svg --version DROP_DIR; do
  check "the Russian page names $option" bash -c "zcat '$WORK/root/usr/share/man/ru/man1/lumaport.1.gz' | grep -q -- '$(sed 's/-/\\\\-/g' <<<"$option")'"
done
lintian --allow-root --fail-on error,warning --suppress-tags-from-file "$SOURCE/packaging/linux/lintian-accepted" "$DEB" >"$WORK/lintian.log" 2>&1
status=$?
cat "$WORK/lintian.log"
check "lintian: no errors or warnings beyond the accepted tags" test "$status" -eq 0
finish deb_test
