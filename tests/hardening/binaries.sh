#!/usr/bin/env bash
# The shipped programs are hardened: hardening-check (Debian's devscripts)
# on both, and control-flow protection checked on our own objects.
#   binaries.sh LUMAPORT LUMAPORT_SEND CORE_LIBRARY
# Debian 12's C start files (crt1.o, crti.o) carry no CET property, so no
# program linked there is marked IBT/SHSTK as a whole (curl and nginx from
# the archive fail that check too); the check is therefore made on the
# objects we compile, which must all carry it.
set -uo pipefail
status=0
hardening-check --nocfprotection "$1" "$2" || status=1
if [ "$(uname -m)" = x86_64 ]; then
  members=$(ar t "$3" | wc -l)
  marked=$(readelf -n "$3" | grep -c 'x86 feature: IBT, SHSTK')
  echo "objects of $(basename "$3") with IBT and SHSTK: $marked of $members"
  [ "$marked" -eq "$members" ] || status=1
fi
[ "$status" -eq 0 ] && echo "binaries: 1 passed, 0 failed" || echo "binaries: 0 passed, 1 failed"
exit "$status"
