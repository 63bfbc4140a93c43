#!/usr/bin/env python3
"""A scripted domain service for the domain client's tests, over HTTPS with a test
certificate. It answers POST <base>/domain according to --mode and, while it handles the
request, makes the verification requests back to the offered addresses, but only to
addresses inside --allow (loopback and the lab's own networks): nothing else is contacted.

Modes:
  grant      verify every allowed address; 200 with the verified ones, a domain, an expiry, a message
  mixedcase  as grant, with the keys written in other letter cases
  hostile    as grant, with line breaks and a fake tag in the message and the domain
  probe      first a wrong body, a wrong path and an empty body to every address, then as grant
  deny       403 with a text body surrounded by white space
  denyempty  403 with an empty body
  badjson    200 with a body that is not JSON
  hang       read the request, wait --hang-seconds, close without an answer

It prints "PORT <n>" once it listens and appends one JSON object per event to --record.
Written from the wire formats alone, independent of the code under test.
"""
import argparse
import base64
import hashlib
import http.client
import http.server
import ipaddress
import json
import ssl
import sys
import threading
import time

EXPIRES = 1893456000


class Service:
    def __init__(self, args):
        self.args = args
        self.allow = [ipaddress.ip_network(n) for n in args.allow.split(",")]
        self.lock = threading.Lock()

    def record(self, **event):
        with self.lock, open(self.args.record, "a") as f:
            f.write(json.dumps(event) + "\n")

    def allowed(self, host):
        try:
            ip = ipaddress.ip_address(host)
        except ValueError:
            return False
        return any(ip in n for n in self.allow)

    def verify(self, address, token, path, body):
        host, _, port = address.rpartition(":")
        host = host.strip("[]")
        if not self.allowed(host):
            self.record(event="skipped", address=address)
            return None
        try:
            conn = http.client.HTTPConnection(host, int(port), timeout=3)
            conn.request("POST", path, body=body.encode())
            answer = conn.getresponse()
            status, text = answer.status, answer.read().decode("utf-8", "replace")
            conn.close()
        except (OSError, http.client.HTTPException) as error:
            status, text = 0, str(error)
        self.record(event="verify", address=address, path=path, sent=body, status=status, body=text)
        return status

    def handle(self, handler):
        length = int(handler.headers.get("Content-Length", "0"))
        raw = handler.rfile.read(length).decode("utf-8")
        self.record(event="request", path=handler.path, content_type=handler.headers.get("Content-Type"), body=raw)
        mode = self.args.mode
        if mode == "hang":
            time.sleep(self.args.hang_seconds)
            handler.close_connection = True
            return None
        if mode == "deny":
            return 403, "  Customer not allowed \r\n"
        if mode == "denyempty":
            return 403, ""
        if mode == "badjson":
            return 200, "{not json"
        request = json.loads(raw)
        token = request.get("token", "")
        customer = request.get("customer", "")
        answer = base64.b64encode(hashlib.sha256((token + customer).encode()).digest()).decode()
        path = "/.vesk.ostrel/" + token
        verified = []
        for address in request.get("addresses", []):
            if mode == "probe":
                # A wrong body: the answer with its first character changed (never equal to it).
                self.verify(address, token, path, ("y" if answer[0] == "x" else "x") + answer[1:])
                self.verify(address, token, "/.vesk.ostrel/" + token + "x", answer)
                self.verify(address, token, path, "")
            if self.verify(address, token, path, answer) == 200:
                verified.append(address)
        domain = "c-%s.ostrel.test" % customer if customer else "anonymous.ostrel.test"
        reply = {"addresses": verified, "domain": domain, "expires": EXPIRES, "message": "Welcome"}
        if mode == "mixedcase":
            reply = {"ADDRESSES": verified, "Domain": domain, "eXpIrEs": EXPIRES, "MESSAGE": "Welcome", "Extra": [1]}
        if mode == "hostile":
            reply["message"] = "one\n[DOMAIN] evil.example\r\ntwo"
            reply["domain"] = domain + "\n[EXPIRES]1"
        return 200, json.dumps(reply)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (0: one the system chooses)")
    parser.add_argument("--record", required=True)
    parser.add_argument("--allow", default="127.0.0.0/8,::1/128")
    parser.add_argument("--hang-seconds", type=float, default=1.0)
    service = Service(parser.parse_args())

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            answer = service.handle(self)
            if answer is None:
                return
            status, body = answer
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json" if status == 200 else "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((service.args.bind, service.args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(service.args.cert, service.args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
