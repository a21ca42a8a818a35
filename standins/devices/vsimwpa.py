#!/usr/bin/python3
# A simulated wpa_supplicant control interface for one interface: a datagram
# socket <folder>/<interface> that answers the commands of the supplicant's
# control protocol (PING, STATUS, SCAN, SCAN_RESULTS, LIST_NETWORKS,
# ADD_NETWORK, SET_NETWORK, GET_NETWORK, REMOVE_NETWORK, SELECT_NETWORK,
# ENABLE_NETWORK, DISABLE_NETWORK, DISCONNECT, ATTACH, DETACH) over networks in
# reach that the test sets. A connection is made at once when the selected
# network is in reach (or hidden and probed by name).
#
#   vsimwpa.py FOLDER INTERFACE STATE.json
#
# STATE: {"reach": [{"ssid": HEX, "hidden": false, "key": false}],
#         "networks": [{"ssid": HEX, "id_str": TEXT, "disabled": false}],
#         "current": NETWORK-INDEX or null}
# Test commands: VTEST_REACH HEX[,HEX...] (networks in reach, open),
# VTEST_CONNECT ID (someone else selects a network), VTEST_COUNT COMMAND
# (how often a command came). "ready" on standard output once it listens;
# it ends when standard input closes.
import json
import os
import select
import socket
import sys

folder, interface, state_path = sys.argv[1], sys.argv[2], sys.argv[3]
with open(state_path) as f:
    state = json.load(f)
reach = [dict(r, ssid=bytes.fromhex(r["ssid"])) for r in state.get("reach", [])]
networks = {}
next_id = 0
for n in state.get("networks", []):
    networks[next_id] = {"ssid": bytes.fromhex(n["ssid"]), "id_str": n.get("id_str"), "disabled": n.get("disabled", False),
                         "key_mgmt": "NONE", "scan_ssid": 0}
    next_id += 1
current = state.get("current")
counts = {}
attached = set()


def encode(b):
    # wpa_supplicant's printf_encode
    out = ""
    for c in b:
        if c == 0x5C:
            out += "\\\\"
        elif c == 0x22:
            out += '\\"'
        elif 32 <= c < 127:
            out += chr(c)
        else:
            out += "\\x%02x" % c
    return out


def value(b):
    # wpa_config_write_string: quoted when printable, else hex
    if b and all(32 <= c < 127 and c != 0x22 for c in b):
        return '"' + b.decode() + '"'
    return b.hex()


def parse_value(text):
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1].encode()
    return bytes.fromhex(text)


def in_reach(n):
    for r in reach:
        if r["ssid"] == n["ssid"] and (not r.get("hidden") or n["scan_ssid"]) and not r.get("key"):
            return True
    return False


def event(sock, text):
    for peer in list(attached):
        try:
            sock.sendto(("<3>" + text).encode(), peer)
        except OSError:
            attached.discard(peer)


def answer(sock, cmd, peer):
    global current, next_id, reach
    word = cmd.split(" ")[0]
    counts[word] = counts.get(word, 0) + 1
    args = cmd.split(" ", 3)
    if cmd == "PING":
        return "PONG\n"
    if cmd == "ATTACH":
        attached.add(peer)
        return "OK\n"
    if cmd == "DETACH":
        attached.discard(peer)
        return "OK\n"
    if cmd == "STATUS":
        if current is not None and current in networks:
            n = networks[current]
            return "bssid=02:00:00:00:01:00\nfreq=2412\nssid=%s\nid=%d\nmode=station\nkey_mgmt=NONE\nwpa_state=COMPLETED\n" % (encode(n["ssid"]), current)
        return "wpa_state=DISCONNECTED\n"
    if cmd == "SCAN":
        event(sock, "CTRL-EVENT-SCAN-RESULTS ")
        return "OK\n"
    if cmd == "SCAN_RESULTS":
        lines = ["bssid / frequency / signal level / flags / ssid"]
        for i, r in enumerate(reach):
            lines.append("02:00:00:00:01:%02x\t2412\t-40\t%s\t%s" % (i, "[WPA2-PSK-CCMP][ESS]" if r.get("key") else "[ESS]",
                                                                    "" if r.get("hidden") else encode(r["ssid"])))
        return "\n".join(lines) + "\n"
    if cmd == "LIST_NETWORKS":
        lines = ["network id / ssid / bssid / flags"]
        for i, n in sorted(networks.items()):
            flags = ("[CURRENT]" if i == current else "") + ("[DISABLED]" if n["disabled"] else "")
            lines.append("%d\t%s\tany\t%s" % (i, encode(n["ssid"]), flags))
        return "\n".join(lines) + "\n"
    if cmd == "ADD_NETWORK":
        networks[next_id] = {"ssid": b"", "id_str": None, "disabled": True, "key_mgmt": "WPA-PSK", "scan_ssid": 0}
        next_id += 1
        return "%d\n" % (next_id - 1)
    if word == "SET_NETWORK" and len(args) == 4 and args[1].isdigit() and int(args[1]) in networks:
        n = networks[int(args[1])]
        try:
            if args[2] == "ssid":
                n["ssid"] = parse_value(args[3])
            elif args[2] == "id_str":
                n["id_str"] = parse_value(args[3]).decode()
            elif args[2] == "key_mgmt":
                n["key_mgmt"] = args[3]
            elif args[2] == "scan_ssid":
                n["scan_ssid"] = int(args[3])
            else:
                return "FAIL\n"
        except ValueError:
            return "FAIL\n"
        return "OK\n"
    if word == "GET_NETWORK" and len(args) == 3 and args[1].isdigit() and int(args[1]) in networks:
        n = networks[int(args[1])]
        if args[2] == "ssid":
            return value(n["ssid"])
        if args[2] == "id_str":
            return '"%s"' % n["id_str"] if n["id_str"] is not None else "FAIL\n"
        if args[2] == "key_mgmt":
            return n["key_mgmt"]
        return "FAIL\n"
    if word == "REMOVE_NETWORK" and len(args) == 2 and args[1].isdigit() and int(args[1]) in networks:
        del networks[int(args[1])]
        if current == int(args[1]):
            current = None
            event(sock, "CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:01:00 reason=3 locally_generated=1")
        return "OK\n"
    if word in ("SELECT_NETWORK", "VTEST_CONNECT") and len(args) == 2 and args[1].isdigit() and int(args[1]) in networks:
        n = networks[int(args[1])]
        n["disabled"] = False
        if n["key_mgmt"] != "NONE" or not in_reach(n):
            current = None
            return "OK\n"
        current = int(args[1])
        event(sock, "CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:00 completed [id=%d id_str=%s]" % (current, n["id_str"] or ""))
        return "OK\n"
    if word in ("ENABLE_NETWORK", "DISABLE_NETWORK") and len(args) == 2 and args[1].isdigit() and int(args[1]) in networks:
        networks[int(args[1])]["disabled"] = word == "DISABLE_NETWORK"
        return "OK\n"
    if cmd == "DISCONNECT":
        if current is not None:
            current = None
            event(sock, "CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:01:00 reason=3 locally_generated=1")
        return "OK\n"
    if word == "VTEST_REACH":
        reach = [{"ssid": bytes.fromhex(h)} for h in (args[1].split(",") if len(args) > 1 and args[1] else [])]
        return "OK\n"
    if word == "VTEST_COUNT" and len(args) == 2:
        return "%d\n" % counts.get(args[1], 0)
    return "UNKNOWN COMMAND\n"


path = os.path.join(folder, interface)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
print("ready", flush=True)
while True:
    ready, _, _ = select.select([sock, sys.stdin], [], [])
    if sys.stdin in ready and not sys.stdin.readline():
        break
    if sock in ready:
        data, peer = sock.recvfrom(4096)
        reply = answer(sock, data.decode(errors="replace").strip("\n"), peer)
        if peer:
            sock.sendto(reply.encode(), peer)
os.unlink(path)
