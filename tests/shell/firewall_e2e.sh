#!/usr/bin/env bash
# The port and the firewall, with the real binary in its terminal mode:
#  - the port stays from launch to launch; two receivers at once both work
#    (the second falls back to a port of the system's choosing for its run
#    only, and says so);
#  - --port pins a port: free, it is used (and not kept); taken, the start
#    fails naming it;
#  - ufw (its files read from a fixture root) and firewalld (a stand-in on a
#    private bus given as the system bus) that may block the port get one
#    line with the command for the LAN subnet; an inactive firewall, a zone
#    that opens the port and a note dismissed for the port get none.
# Nothing touches the machine's real firewall. Runs in a network namespace
# of its own; needs root (exits 77 otherwise).
#   firewall_e2e.sh LUMAPORT
set -uo pipefail
BIN=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
command -v dbus-daemon >/dev/null || { echo "firewall_e2e: dbus-daemon missing; skipping"; exit 77; }
/usr/bin/python3 -c 'import gi' 2>/dev/null || { echo "firewall_e2e: python3-gi missing; skipping"; exit 77; }
. "$HERE/../support/checks.sh"
. "$HERE/../support/desktop_script.sh"
in_own_namespace firewall_e2e "$@"
work_dir

export HOME="$WORK/home"
unset XDG_CONFIG_HOME USERPROFILE
export DROP_DIR="$WORK/inbox"
# No firewall unless a case makes one: an empty root, and a private system
# bus where firewalld does not run.
mkdir -p "$HOME" "$WORK/none"
export LUMAPORT_FIREWALL_ROOT="$WORK/none"
read -r DBUS_SYSTEM_BUS_ADDRESS DBUS_PID < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
export DBUS_SYSTEM_BUS_ADDRESS
PIDS+=("$DBUS_PID")
SETTINGS="$HOME/.config/lumaport/settings.conf"

# receive OUT [ARGS...]: the terminal receiver in the background, output in
# OUT; waits for its first code. RECEIVER is its pid.
receive() {
  local out=$1
  shift
  "$BIN" --headless "$@" >"$out" 2>&1 &
  RECEIVER=$!
  PIDS+=("$RECEIVER")
  for _ in $(seq 100); do grep -q '^код сопряжения: ' "$out" 2>/dev/null && break; sleep 0.1; done
}
stop() { kill -TERM "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
port_of() { sed -n 's/^порт: \([0-9]*\),.*/\1/p' "$1" | head -1; }
kept_port() { sed -n 's/^port=//p' "$SETTINGS"; }
# answers PORT: the receiver on PORT answers HTTPS.
answers() { curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$1/v1/ping" | grep -q 200; }

# --- the port stays ----------------------------------------------------------------
receive "$WORK/a.out"
P1=$(port_of "$WORK/a.out")
stop "$RECEIVER"
check "the first session's port is kept" test -n "$P1" -a "$(kept_port)" = "$P1"
receive "$WORK/b.out"
A=$RECEIVER
check "a later session binds the kept port again" test "$(port_of "$WORK/b.out")" = "$P1"

receive "$WORK/c.out"
B=$RECEIVER
P2=$(port_of "$WORK/c.out")
check "a second receiver at once falls back to another port" test -n "$P2" -a "$P2" != "$P1"
check "both receivers answer" bash -c "$(declare -f answers); answers $P1 && answers $P2"
check "the fallback is for this run: the kept port stays" test "$(kept_port)" = "$P1"
check "the fallback is said once" test "$(grep -c "^Порт $P1 занят: в этот раз — $P2\$" "$WORK/c.out")" = 1
stop "$B"

"$BIN" --headless --port "$P1" >"$WORK/taken.out" 2>&1
status=$?
check "--port taken: the start fails" test "$status" -ne 0
check "--port taken: the error names the port" grep -q "не удалось поднять сервер: порт $P1 занят" "$WORK/taken.out"
stop "$A"
FREE=$(python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
receive "$WORK/pinned.out" --port "$FREE"
check "--port free: used" test "$(port_of "$WORK/pinned.out")" = "$FREE"
stop "$RECEIVER"
check "--port is for its run: not kept" test "$(kept_port)" = "$P1"
check "--port without a number is refused" bash -c "! '$BIN' --headless --port 70000 2>/dev/null"

# --- ufw ---------------------------------------------------------------------------
mkdir -p "$WORK/ufw/etc/ufw" "$WORK/ufw/etc/default"
echo 'ENABLED=yes' >"$WORK/ufw/etc/ufw/ufw.conf"
echo 'DEFAULT_INPUT_POLICY="DROP"' >"$WORK/ufw/etc/default/ufw"
LUMAPORT_FIREWALL_ROOT="$WORK/ufw" receive "$WORK/ufw.out"
stop "$RECEIVER"
check "ufw blocking: one line with the command for the LAN subnet" \
  grep -qx "Брандмауэр ufw может не пускать телефон. Откройте порт $P1 для локальной сети 192.168.77.0/24: sudo ufw allow from 192.168.77.0/24 to any port $P1 proto tcp" "$WORK/ufw.out"
echo 'ENABLED=no' >"$WORK/ufw/etc/ufw/ufw.conf"
LUMAPORT_FIREWALL_ROOT="$WORK/ufw" receive "$WORK/ufw-off.out"
stop "$RECEIVER"
check "ufw inactive: never mentioned" bash -c "! grep -q 'Брандмауэр' '$WORK/ufw-off.out'"

# --- firewalld ----------------------------------------------------------------------
# standin ZONE [PORT/PROTO...]: firewalld on the private bus, ready when it returns.
standin() {
  [ -n "${STANDIN:-}" ] && stop "$STANDIN"
  rm -f "$WORK/firewalld.log"
  /usr/bin/python3 "$HERE/../support/firewalld_standin.py" "$WORK/firewalld.log" "$@" &
  STANDIN=$!
  PIDS+=("$STANDIN")
  for _ in $(seq 50); do grep -q ready "$WORK/firewalld.log" 2>/dev/null && break; sleep 0.1; done
}
standin public
receive "$WORK/fwd.out"
stop "$RECEIVER"
check "firewalld zone without the port: one line with a rich rule for the LAN subnet" \
  grep -qF "Брандмауэр firewalld (зона public) может не пускать телефон. Откройте порт $P1 для локальной сети 192.168.77.0/24: sudo firewall-cmd --permanent --zone=public --add-rich-rule='rule family=\"ipv4\" source address=\"192.168.77.0/24\" port port=\"$P1\" protocol=\"tcp\" accept' && sudo firewall-cmd --reload" "$WORK/fwd.out"
check "firewalld was asked for the zone of the LAN interface" grep -q '"getZoneOfInterface", "args": \["wlan0"\]' "$WORK/firewalld.log"
standin public "50000-65535/tcp" "$P1/tcp"
receive "$WORK/fwd-open.out"
stop "$RECEIVER"
check "firewalld zone that opens the port: nothing said" bash -c "! grep -q 'Брандмауэр' '$WORK/fwd-open.out'"

standin public
printf 'firewall_note_dismissed=%s\n' "$P1" >>"$SETTINGS"
receive "$WORK/dismissed.out"
stop "$RECEIVER"
check "a note dismissed for the port is not shown again" bash -c "! grep -q 'Брандмауэр' '$WORK/dismissed.out'"

finish firewall_e2e
