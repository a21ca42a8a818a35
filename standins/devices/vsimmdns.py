#!/usr/bin/python3
# The simulated network scanner's mDNS responder: PTR, SRV, TXT and A records
# of its instance of "_scanner._tcp.local" on the links of its addresses, an
# announcement at start, answers to PTR questions for the service (by unicast
# when the question asks for it), a goodbye (TTL 0) at the end. Messages are
# built here byte by byte, so that it can also send malformed ones.
#
#   vsimmdns.py --name NAME --host HOST --address A [--address B] [--port 5000]
#               [--txt key=value ...] [--held]
#
# Prints "ready" once announced (with --held: silent and not announced until
# the command "start"). Commands on standard input, one a line:
#   start              end the silence and announce
#   silent on|off      stop or go on answering
#   address A B        from now on the addresses are A (old link) -> B
#   announce           announce again
#   malformed KIND     loop | past | txt300 | txt1100 | records300 | truncated
#   goodbye            records with TTL 0
# End of input: goodbye, then exit. Each command is answered "ok".
import argparse
import select
import socket
import struct
import sys

SERVICE = "_scanner._tcp.local"
IP_MULTICAST_ALL = 49

parser = argparse.ArgumentParser()
parser.add_argument("--name", required=True)
parser.add_argument("--host", required=True)
parser.add_argument("--address", action="append", required=True)
parser.add_argument("--port", type=int, default=5000)
parser.add_argument("--txt", action="append", default=[])
parser.add_argument("--held", action="store_true")
args = parser.parse_args()
instance = args.name + "." + SERVICE
host = args.host + ".local"
addresses = list(args.address)
silent = args.held


def name(text):
    out = b""
    for label in text.split("."):
        if label:
            data = label.encode()
            out += bytes([len(data)]) + data
    return out + b"\0"


def record(owner, rtype, ttl, data, flush=True):
    rclass = 0x8001 if flush else 1
    return name(owner) + struct.pack(">HHIH", rtype, rclass, ttl, len(data)) + data


def txt_data(strings):
    out = b""
    for s in strings:
        b = s.encode() if isinstance(s, str) else s
        out += bytes([len(b)]) + b
    return out or b"\0"


def answers(ttl, address):
    recs = [record(SERVICE, 12, ttl, name(instance), flush=False),
            record(instance, 33, ttl, struct.pack(">HHH", 0, 0, args.port) + name(host)),
            record(instance, 16, ttl, txt_data(args.txt)),
            record(host, 1, ttl, socket.inet_aton(address))]
    return recs


def message(recs, count=None):
    n = len(recs) if count is None else count
    return struct.pack(">HHHHHH", 0, 0x8400, 0, n, 0, 0) + b"".join(recs)


def malformed(kind, address):
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0)
    if kind == "loop":
        # the answer's owner name is a pointer to itself
        return header + b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 120, 2) + b"\xc0\x0c"
    if kind == "past":
        # a label that runs past the end of the datagram
        return header + b"\x3f_scanner"
    if kind == "txt300":
        return message([record(instance, 16, 120, txt_data(["k%03d=v" % i for i in range(300)]))])
    if kind == "txt1100":
        return message([record(instance, 16, 120, txt_data(["x%02d=" % i + "v" * 96 for i in range(11)]))])
    if kind == "records300":
        return message([record("h%03d.local" % i, 1, 120, socket.inet_aton(address)) for i in range(300)] + answers(120, address))
    if kind == "truncated":
        recs = answers(120, address)
        return message(recs[:3] + [recs[3][:7]], count=5)
    raise ValueError(kind)


# One receive socket per address, joined on its own interface only, and one
# send socket per address.
receivers = []
senders = {}


def open_sockets():
    global receivers, senders
    for r, _ in receivers:
        r.close()
    for s in senders.values():
        s.close()
    receivers, senders = [], {}
    for address in addresses:
        r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        r.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        r.bind(("0.0.0.0", 5353))
        r.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(address))
        receivers.append((r, address))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.bind((address, 5353))
        senders[address] = s


def send_all(make):
    for address, s in senders.items():
        s.sendto(make(address), ("224.0.0.251", 5353))


def asks_for_us(data):
    # PTR (or ANY) questions for the service; the unicast-response bit of each.
    try:
        qd = struct.unpack(">H", data[4:6])[0]
        pos, unicast, found = 12, False, False
        for _ in range(qd):
            labels = []
            while data[pos] != 0:
                if data[pos] >= 0xC0:
                    return False, False
                labels.append(data[pos + 1:pos + 1 + data[pos]].decode(errors="replace"))
                pos += 1 + data[pos]
            qtype, qclass = struct.unpack(">HH", data[pos + 1:pos + 5])
            pos += 5
            if ".".join(labels).lower() == SERVICE and qtype in (12, 255):
                found = True
                unicast = unicast or bool(qclass & 0x8000)
        return found, unicast
    except (IndexError, struct.error):
        return False, False


open_sockets()
if not args.held:
    send_all(lambda a: message(answers(120, a)))
print("ready", flush=True)
while True:
    ready, _, _ = select.select([r for r, _ in receivers] + [sys.stdin], [], [])
    if sys.stdin in ready:
        line = sys.stdin.readline()
        if not line:
            break
        words = line.split()
        if words[:1] == ["start"]:
            silent = False
            send_all(lambda a: message(answers(120, a)))
        elif words[:1] == ["silent"]:
            silent = words[1:] == ["on"]
        elif words[:1] == ["address"] and len(words) == 3:
            addresses = [words[2] if a == words[1] else a for a in addresses]
            open_sockets()
            send_all(lambda a: message(answers(120, a)))
        elif words[:1] == ["announce"]:
            send_all(lambda a: message(answers(120, a)))
        elif words[:1] == ["malformed"] and len(words) == 2:
            send_all(lambda a: malformed(words[1], a))
        elif words[:1] == ["goodbye"]:
            send_all(lambda a: message(answers(0, a)))
        print("ok", flush=True)
        continue
    for r, address in receivers:
        if r not in ready:
            continue
        data, peer = r.recvfrom(9000)
        if silent or len(data) < 12 or data[2] & 0x80:
            continue
        found, unicast = asks_for_us(data)
        if not found:
            continue
        reply = message(answers(120, address))
        if unicast:
            senders[address].sendto(reply, peer)
        else:
            senders[address].sendto(reply, ("224.0.0.251", 5353))
send_all(lambda a: message(answers(0, a)))
