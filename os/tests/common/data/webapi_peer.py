#!/usr/bin/env python3
"""A scanner web API peer on loopback for the channel's tests, written from the
documented paths alone: GET api/scanner/status answers a short status, POST
api/scanner/event a registration that reports the body length it read, DELETE
api/scanner/event 404 (nothing registered). Prints its port, then serves until
its standard input closes."""
import http.server
import json
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, document):
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def path_only(self):
        return self.path.split("?", 1)[0].lstrip("/")

    def do_GET(self):
        if self.path_only() == "api/scanner/status":
            self.answer(200, {"Status": {"Vid": "0x04b8", "Pid": "0x0001", "Mfg": "Peer", "Mdl": "Python",
                                         "HostName": "pypeer", "SerialNum": "PY0001"}})
        else:
            self.answer(404, {"Error": "no such resource"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path_only() != "api/scanner/event":
            self.answer(404, {"Error": "no such resource"})
            return
        document = json.loads(body)
        self.answer(200, {"Registered": {"PCID": document.get("PCID", ""), "EventSeqNum": "0", "Length": str(len(body))}})

    def do_DELETE(self):
        self.answer(404, {"Error": "not registered"})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
