#!/usr/bin/env python3
"""A loopback HTTP(S) server for the download tests. Prints its port, then serves:
  /package        a fixed body with its length announced
  /unsized        the same body, length not announced (the connection's end closes it)
  /missing        404 with the body "missing"
  /redirect       302 to /package
  /redirect-file  302 to a file: URL
  /redirect-loop  302 to itself
  /endless        an endless body, length not announced
  /drip           one byte, then one byte a second
  /hold           one byte, then nothing until the client goes
  /named          the body with Content-Disposition naming NAME from the query (?name=...)
  /files/NAME     the file NAME of the folder given with --root (?name=... as with /named)
Usage: download_server.py [--tls CERT KEY] [--root FOLDER]
"""
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse

BODY = b"ostrel-package-" * 64
ROOT = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=(), sized=True):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        if sized:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        try:
            if path == "/package":
                self.send_body(200, BODY)
            elif path == "/unsized":
                self.send_body(200, BODY, sized=False)
            elif path == "/missing":
                self.send_body(404, b"missing")
            elif path == "/redirect":
                self.send_body(302, b"", [("Location", "/package")])
            elif path == "/redirect-file":
                self.send_body(302, b"", [("Location", "file:///etc/passwd")])
            elif path == "/redirect-loop":
                self.send_body(302, b"", [("Location", "/redirect-loop")])
            elif path == "/named":
                name = urllib.parse.parse_qs(url.query).get("name", [""])[0]
                self.send_body(200, BODY, [("Content-Disposition", 'attachment; filename="%s"' % name)])
            elif path == "/endless":
                self.send_response(200)
                self.end_headers()
                chunk = b"x" * 65536
                while True:
                    self.wfile.write(chunk)
            elif path == "/trickle":
                # Just above a floor of 1,024 bytes per second, for ever.
                query = urllib.parse.parse_qs(url.query)
                rate = int(query.get("rate", ["1100"])[0])
                self.send_response(200)
                if query.get("sized", ["1"])[0] == "1":
                    self.send_header("Content-Length", "100000000")
                self.end_headers()
                while True:
                    self.wfile.write(b"x" * (rate // 20))
                    self.wfile.flush()
                    time.sleep(0.05)
            elif path in ("/drip", "/hold"):
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                while True:
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1 if path == "/drip" else 0.05)
                    if path == "/hold":
                        # Nothing more: wait for the client to go.
                        while True:
                            time.sleep(0.05)
                            self.wfile.write(b"")
            elif path.startswith("/files/") and ROOT and "/" not in path[7:]:
                try:
                    with open(os.path.join(ROOT, path[7:]), "rb") as f:
                        name = urllib.parse.parse_qs(url.query).get("name")
                        headers = [("Content-Disposition", 'attachment; filename="%s"' % name[0])] if name else []
                        self.send_body(200, f.read(), headers)
                except OSError:
                    self.send_body(404, b"")
            else:
                self.send_body(404, b"")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ROOT
    server = Server(("127.0.0.1", 0), Handler)
    arguments = sys.argv[1:]
    while arguments:
        if arguments[0] == "--tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(arguments[1], arguments[2])
            server.socket = context.wrap_socket(server.socket, server_side=True)
            arguments = arguments[3:]
        elif arguments[0] == "--root":
            ROOT = arguments[1]
            arguments = arguments[2:]
        else:
            sys.exit("unknown argument " + arguments[0])
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
