#!/usr/bin/env python3
"""Peers of the socket tests, on loopback only.

Every mode listens on 127.0.0.1 port 0, prints "PORT <n>" and serves. Modes:
  echo                    one connection, every byte sent back, until the peer closes
  silent                  one connection, nothing read, kept until stdin closes
  close                   one connection, closed at once
  send-close TEXT         one connection, TEXT sent, then closed
  tls-echo CERT KEY [VER] one TLS connection (VER: 1.2 or 1.3 only), echoed
  tls-closenotify CERT KEY TEXT  one TLS connection: TEXT, then the close-notify
  http [CERT KEY]         an HTTP(S) server (see Handler), until stdin closes
  records HOST PORT       a TCP proxy to HOST:PORT that prints, at the end,
                          "RECORDS <n>" for the TLS application records the
                          client sent
"""
import http.server
import socket
import socketserver
import ssl
import struct
import sys
import threading


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print("PORT %d" % s.getsockname()[1], flush=True)
    return s


def wait_stdin():
    try:
        sys.stdin.read()
    except Exception:
        pass


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)


def tls_context(cert, key, version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if version == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    return ctx


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def request_text(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        head = "%s %s\n" % (self.command, self.path)
        for name in ("Content-Type", "Accept", "Host", "User-Agent"):
            if self.headers.get(name) is not None:
                head += "%s: %s\n" % (name, self.headers.get(name))
        return head.encode() + b"\n" + body

    def do_GET(self):
        path = self.path
        if path == "/hello":
            self.reply(200, b"hello")
        elif path == "/echo":
            self.reply(200, self.request_text())
        elif path == "/missing":
            self.reply(404, b"not here")
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"first,", b"second,", b"x" * 5000, b"last"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\nX-Trailer: yes\r\n\r\n")
        elif path == "/http10":
            self.wfile.write(b"HTTP/1.0 201 Created\r\nServer: old\r\n\r\nold server body")
            self.close_connection = True
        elif path == "/headers70":
            self.send_response(200)
            for i in range(70):
                self.send_header("X-Header-%02d" % i, "value %d" % i)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif path == "/hugeheaders":
            self.send_response(200)
            for i in range(200):
                self.send_header("X-Big-%03d" % i, "v" * 1000)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif path.startswith("/bytes/"):
            n = int(path[7:])
            self.reply(200, bytes((i * 7) & 0xFF for i in range(n)))
        elif path == "/never":
            print("NEVER", flush=True)
            wait_stdin()
        else:
            self.reply(400, b"bad path")

    def do_POST(self):
        self.reply(200, self.request_text(), [("Content-Type", "text/plain")])

    def do_DELETE(self):
        self.reply(200, self.request_text())

    do_PUT = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    mode = sys.argv[1]
    if mode == "http":
        server = Server(("127.0.0.1", 0), Handler)
        if len(sys.argv) > 3:
            server.socket = tls_context(sys.argv[2], sys.argv[3]).wrap_socket(server.socket, server_side=True)
        print("PORT %d" % server.server_address[1], flush=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        wait_stdin()
        return
    s = listener()
    if mode == "records":
        target = (sys.argv[2], int(sys.argv[3]))
        conn, _ = s.accept()
        upstream = socket.create_connection(target)
        counts = {"records": 0}

        def back():
            try:
                while True:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
            except OSError:
                pass

        threading.Thread(target=back, daemon=True).start()
        pending = b""
        while True:
            data = conn.recv(65536)
            if not data:
                break
            upstream.sendall(data)
            pending += data
            while len(pending) >= 5:
                kind, _, length = struct.unpack(">BHH", pending[:5])
                if len(pending) < 5 + length:
                    break
                if kind == 23:
                    counts["records"] += 1
                pending = pending[5 + length:]
        print("RECORDS %d" % counts["records"], flush=True)
        upstream.close()
        return
    conn, _ = s.accept()
    if mode == "echo":
        echo(conn)
    elif mode == "silent":
        wait_stdin()
    elif mode == "close":
        conn.close()
    elif mode == "send-close":
        conn.sendall(sys.argv[2].encode())
        conn.close()
    elif mode == "tls-echo":
        version = sys.argv[4] if len(sys.argv) > 4 else None
        try:
            tconn = tls_context(sys.argv[2], sys.argv[3], version).wrap_socket(conn, server_side=True)
            print("HANDSHAKE %s" % tconn.version(), flush=True)
            echo(tconn)
        except (ssl.SSLError, OSError) as error:
            print("FAILED %s" % error, flush=True)
    elif mode == "tls-closenotify":
        tconn = tls_context(sys.argv[2], sys.argv[3]).wrap_socket(conn, server_side=True)
        tconn.sendall(sys.argv[4].encode())
        tconn.unwrap()
        wait_stdin()


if __name__ == "__main__":
    main()
