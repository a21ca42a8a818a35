#!/usr/bin/env python3
"""A network scanner face written from the documents and the framing alone.

The lock exchange: a task document with <resourcelock> (and <getinquiry>true
</getinquiry> on the first request) on the lock-out socket, the reply on the
lock-in socket: <status> success, busy, waking (<wakingcount>, <wakingmax>),
notowner or another text, <lockid>, optional <vid>/<pid> in hexadecimal, and
with an inquiry <reportinquiry> listing the pipes' TCP ports, <readtimeout>
(seconds) and <lockmode>. Every message both ways has a 16-byte little-endian
header: total length, version 1, header length 16, reserved 0, lock id. A
freshly connected socket first proves itself with an echo: a text ended by
NUL comes back unchanged.

    pyscanner.py --portfile FILE --control SOCKET [--tls CERT KEY]

With --tls every pipe socket speaks TLS (the server's certificate and key in
PEM files) before the echo.

It answers the same control commands as the C++ simulator (busy, waking,
notowner, garbage, vid, lockid, order, page, stats, wait, request, quit).
"""
import argparse
import os
import select
import socket
import ssl
import struct
import sys
import tempfile
import threading

PIPES = ["lockout", "lockin", "bulkin", "bulkout", "mgrin", "mgrout", "interrupt"]


class Scanner:
    def __init__(self):
        self.cond = threading.Condition()
        self.ports = {}
        self.conns = {}
        self.busy = 0
        self.waking = None  # [count, max, step, times]
        self.notowner = False
        self.garbage = False
        self.vidpid = None
        self.lockid = 100
        self.order = ["bulkin", "bulkout", "mgrin", "mgrout", "interrupt"]
        self.stats = {"locks": 0, "unlocks": 0, "inquiries": 0, "plain": 0, "bulkout": 0, "requests": 0}
        self.last = ""

    def reply(self, request):
        with self.cond:
            self.stats["requests"] += 1
            self.last = request
            if "<resourceunlock>" in request:
                self.stats["unlocks"] += 1
                self.cond.notify_all()
                return "<reply><status>success</status></reply>"
            inquiry = "<getinquiry>true</getinquiry>" in request
            self.stats["inquiries" if inquiry else "plain"] += 1
            vp = "" if not self.vidpid else "<vid>%s</vid><pid>%s</pid>" % self.vidpid
            if self.garbage:
                status = "<status>whatever</status>"
            elif self.notowner:
                status = "<status>notowner</status>"
            elif self.busy > 0:
                self.busy -= 1
                status = "<status>busy</status>"
            elif self.waking and self.waking[3] != 0:
                count, most, step, times = self.waking
                status = "<status>waking</status><wakingcount>%d</wakingcount><wakingmax>%d</wakingmax>" % (count, most)
                self.waking = [count + step, most, step, times - 1 if times > 0 else times]
            else:
                status = "<status>success</status><lockid>%d</lockid>" % self.lockid
                if inquiry:
                    status += "<reportinquiry>" + "".join(
                        "<%s>%d</%s>" % (p, self.ports[p], p) for p in self.order
                    ) + "<readtimeout>30</readtimeout><lockmode>normal</lockmode></reportinquiry>"
                self.stats["locks"] += 1
            self.cond.notify_all()
            return "<reply>" + vp + status + "</reply>"


SCANNER = Scanner()


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError
        data += chunk
    return data


def frame(payload, lockid):
    return struct.pack("<IHHII", len(payload) + 16, 1, 16, 0, lockid) + payload


def read_frame(conn):
    length, version, header, _, _ = struct.unpack("<IHHII", recv_exact(conn, 16))
    if length < 16 or header != 16 or version != 1:
        raise ConnectionError
    return recv_exact(conn, length - 16)


def echo(conn):
    text = b""
    while not text.endswith(b"\0") and len(text) < 32:
        chunk = conn.recv(1)
        if not chunk:
            raise ConnectionError
        text += chunk
    conn.sendall(text)


class Conn:
    """A pipe socket that one thread reads while others write: a TLS session
    must not be read and written at the same time, so both take a lock and a
    read waits for data before it takes it."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.tls = isinstance(sock, ssl.SSLSocket)

    def recv(self, size):
        if not self.tls:
            return self.sock.recv(size)
        while True:
            if not self.sock.pending():
                select.select([self.sock], [], [])
            with self.lock:
                self.sock.setblocking(False)
                try:
                    return self.sock.recv(size)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                finally:
                    self.sock.setblocking(True)

    def sendall(self, data):
        with self.lock:
            self.sock.sendall(data)

    def close(self):
        self.sock.close()


TLS = None


def latest(pipe):
    with SCANNER.cond:
        SCANNER.cond.wait_for(lambda: SCANNER.conns.get(pipe) is not None, timeout=20)
        return SCANNER.conns.get(pipe)


def serve(pipe, sock):
    conn = None
    try:
        if TLS:
            sock = TLS.wrap_socket(sock, server_side=True)
        conn = Conn(sock)
        echo(conn)
        with SCANNER.cond:
            SCANNER.conns[pipe] = conn
            SCANNER.cond.notify_all()
        while True:
            payload = read_frame(conn)
            if pipe == "lockout":
                answer = SCANNER.reply(payload.decode("utf-8", "replace")).encode()
                target = latest("lockin")
                if target:
                    target.sendall(frame(answer, SCANNER.lockid))
            elif pipe == "mgrout":
                target = latest("mgrin")
                if target:
                    target.sendall(frame(payload, 0))
            elif pipe == "bulkout":
                with SCANNER.cond:
                    SCANNER.stats["bulkout"] += len(payload)
                    SCANNER.cond.notify_all()
    except (ConnectionError, OSError, ValueError):
        pass
    finally:
        with SCANNER.cond:
            if conn is not None and SCANNER.conns.get(pipe) is conn:
                SCANNER.conns[pipe] = None
        sock.close()


def listen(pipe, server):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(pipe, conn), daemon=True).start()


def pattern(size, start=0):
    return bytes(((i + start) * 31 + 7) & 0xFF for i in range(size))


def command(line):
    words = line.split()
    if not words:
        return "error empty"
    verb, args = words[0], words[1:]
    s = SCANNER
    if verb == "busy":
        with s.cond:
            s.busy = int(args[0])
    elif verb == "waking":
        with s.cond:
            s.waking = [int(a) for a in args[:4]]
    elif verb in ("notowner", "garbage"):
        with s.cond:
            setattr(s, verb, (int(args[0]) if args else 1) != 0)
    elif verb == "vid":
        with s.cond:
            s.vidpid = (args[0], args[1])
    elif verb == "lockid":
        with s.cond:
            s.lockid = int(args[0])
    elif verb == "order":
        with s.cond:
            s.order = args[0].split(",")
    elif verb == "page":
        conn = latest(args[0])
        if conn is None:
            return "error no connection"
        data = frame(pattern(int(args[1])), s.lockid)
        if len(args) > 2 and args[2] == "split":
            conn.sendall(data[:5])
            threading.Event().wait(0.02)
            conn.sendall(data[5:])
        else:
            conn.sendall(data)
    elif verb == "stats":
        with s.cond:
            return " ".join("%s=%d" % kv for kv in s.stats.items())
    elif verb == "wait":
        with s.cond:
            if not s.cond.wait_for(lambda: s.stats[args[0]] >= int(args[1]), timeout=30):
                return "error timeout"
    elif verb == "request":
        with s.cond:
            return s.last.replace("\n", " ").replace("\r", " ")
    elif verb == "quit":
        os._exit(0)
    else:
        return "error unknown command"
    return "ok"


def control(conn):
    buffer = b""
    while True:
        chunk = conn.recv(512)
        if not chunk:
            break
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            conn.sendall((command(line.decode()) + "\n").encode())
    conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--portfile", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    options = parser.parse_args()
    if options.tls:
        global TLS
        TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        TLS.minimum_version = ssl.TLSVersion.TLSv1_2
        TLS.load_cert_chain(options.tls[0], options.tls[1])
    lines = []
    for pipe in PIPES:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        SCANNER.ports[pipe] = server.getsockname()[1]
        threading.Thread(target=listen, args=(pipe, server), daemon=True).start()
        lines.append("%s %d\n" % (pipe, SCANNER.ports[pipe]))
    ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ctl.bind(options.control)
    ctl.listen(4)
    folder = os.path.dirname(os.path.abspath(options.portfile))
    with tempfile.NamedTemporaryFile("w", dir=folder, delete=False) as temp:
        temp.write("".join(lines))
    os.rename(temp.name, options.portfile)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        conn, _ = ctl.accept()
        threading.Thread(target=control, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
