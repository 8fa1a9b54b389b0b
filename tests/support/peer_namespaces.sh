# For the end-to-end scripts that run the receiver in one network namespace
# and its senders in another. Source it after `set -uo pipefail`; then:
#   peer_namespaces NAME RECEIVER PEER   makes $NS and $PEER, joined by a
#                                        veth pair (veth-r, veth-p) with
#                                        RECEIVER and PEER as /24 addresses,
#                                        loopback up in both; exits 77 (skip)
#                                        when namespaces cannot be made.
#                                        Call remove_namespaces on exit.
#   in_peer CMD...                       runs CMD in the peer's namespace
NS=
PEER=
peer_namespaces() {
  NS=lr$$
  PEER=lp$$
  ip netns add "$NS" && ip netns add "$PEER" || { echo "$1: cannot create namespaces; skipping"; exit 77; }
  ip link add veth-r netns "$NS" type veth peer name veth-p netns "$PEER"
  ip -n "$NS" link set lo up
  ip -n "$PEER" link set lo up
  ip -n "$NS" addr add "$2/24" dev veth-r
  ip -n "$PEER" addr add "$3/24" dev veth-p
  ip -n "$NS" link set veth-r up
  ip -n "$PEER" link set veth-p up
}
remove_namespaces() {
  [ -n "$NS" ] && ip netns del "$NS" 2>/dev/null
  [ -n "$PEER" ] && ip netns del "$PEER" 2>/dev/null
  return 0
}
in_peer() { ip netns exec "$PEER" "$@"; }
