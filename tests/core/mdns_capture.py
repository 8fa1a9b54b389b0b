#!/usr/bin/env python3
"""Listens on UDP 5353 (joined to 224.0.0.251) for `seconds` and prints one
JSON line per datagram: arrival time, source, destination address, hex bytes."""
import json
import socket
import struct
import sys
import time

seconds = float(sys.argv[1])
interface_address = sys.argv[2]  # local address of the interface to join on

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux's value; some builds lack the name
sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
sock.bind(("0.0.0.0", 5353))
membership = struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton(interface_address))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
print("ready", flush=True)

end = time.monotonic() + seconds
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    sock.settimeout(left)
    try:
        data, ancillary, _flags, source = sock.recvmsg(2048, socket.CMSG_SPACE(12))
    except socket.timeout:
        break
    destination = None
    for level, kind, payload in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            destination = socket.inet_ntoa(payload[8:12])
    print(json.dumps({"t": time.monotonic(), "src": list(source), "dst": destination, "hex": data.hex()}), flush=True)
