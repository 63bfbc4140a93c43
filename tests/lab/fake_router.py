#!/usr/bin/env python3
"""A scriptable home router for the network lab: SSDP responder, device description,
SOAP control and NAT-PMP on the LAN side of a lab gateway namespace.

Written from the wire formats alone, independent of the code under test. It records every
request it receives, byte for byte, and can be told to misbehave:

  GET /lab/mode?upnp=ACTION:MODE   ACTION is a SOAP action name, "description" or "*";
                                   MODE is normal, 718, 725, 606, 500, hang, flood or badip
  GET /lab/mode?upnp=ACTION:MODE:PORT   the same, only for requests whose NewExternalPort
                                   is PORT (other ports get the mode for "*", else normal)
  GET /lab/mode?pmp=MODE           MODE is normal, refuse, hang, flood or badip
  GET /lab/mode?pmp_lifetime=N     grant at most N seconds to NAT-PMP mappings (default 1800)
  GET /lab/mode?location=HOST      name HOST instead of the LAN address in LOCATION
  GET /lab/mode?services=N         list N WAN IP connection services in the description
  GET /lab/mode?uuids=N            answer each search N times, each answer with a UUID never
                                   used before
  GET /lab/reset                   every mode back to normal, the record emptied
  GET /lab/requests                the record: one line per request, "<kind> <hex bytes>"
  GET /lab/requests?times=1        the same, each line led by its arrival in seconds
                                   (monotonic clock, 3 decimals)

Control requests themselves are not recorded.
"""
import argparse
import re
import socket
import struct
import threading
import time
import urllib.parse

DEFAULT_PMP_LIFETIME = 1800
IGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
FAULTS = {
    "718": "ConflictInMappingEntry",
    "725": "OnlyPermanentLeasesSupported",
    "606": "Action not authorized",
}


class Router:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.records = []
        self.upnp_modes = {}  # action -> mode, or (action, external port) -> mode
        self.pmp_mode = "normal"
        self.pmp_lifetime = DEFAULT_PMP_LIFETIME
        self.location = None
        self.services = 0
        self.uuids = 1
        self.next_uuid = 0

    def record(self, kind, data):
        with self.lock:
            self.records.append((time.monotonic(), kind, bytes(data)))

    def upnp_mode(self, action, port=None):
        with self.lock:
            if port is not None and (action, port) in self.upnp_modes:
                return self.upnp_modes[(action, port)]
            return self.upnp_modes.get(action, self.upnp_modes.get("*", "normal"))

    # --- SSDP -------------------------------------------------------------------------
    def ssdp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", 1900))
        mreq = socket.inet_aton("239.255.255.250") + socket.inet_aton(self.args.lan_ip)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        while True:
            data, peer = s.recvfrom(65536)
            if not data.startswith(b"M-SEARCH"):
                continue
            self.record("ssdp", data)
            with self.lock:
                host = self.location or self.args.lan_ip
                uuids = [self.args.uuid]
                if self.uuids > 1:
                    uuids = ["fa4e0001-%04x-4000-8000-%012x" % (self.uuids, self.next_uuid + i) for i in range(self.uuids)]
                    self.next_uuid += self.uuids
            for uuid in uuids:
                # Like many routers, it answers every search as a version 1 gateway.
                answer = (
                    "HTTP/1.1 200 OK\r\n"
                    "CACHE-CONTROL: max-age=120\r\n"
                    "ST: %s\r\n"
                    "USN: uuid:%s::%s\r\n"
                    "EXT:\r\n"
                    "SERVER: Lab/1.0 UPnP/1.1 Fake/1.0\r\n"
                    "LOCATION: http://%s:%d/rootDesc.xml\r\n"
                    "\r\n" % (IGD1, uuid, IGD1, host, self.args.http_port)
                )
                s.sendto(answer.encode(), peer)

    # --- HTTP: description, SOAP, control ----------------------------------------------
    def description(self):
        def service(kind, sid, url):
            return (
                "<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
                "<serviceId>urn:upnp-org:serviceId:%s</serviceId><controlURL>%s</controlURL>"
                "<eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>" % (kind, sid, url)
            )

        with self.lock:
            count = self.services
        if count:
            services = "".join(service("WANIPConnection", "WANIPConn%d" % i, "/ctl/IPConn%d" % i)
                               for i in range(count))
        else:
            services = (service("WANIPConnection", "WANIPConn1", "/ctl/IPConn")
                        + service("WANPPPConnection", "WANPPPConn1", "ctl/PPPConn"))
        return (
            '<?xml version="1.0"?>\r\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>%s</deviceType><friendlyName>Lab Router</friendlyName>"
            "<UDN>uuid:%s</UDN><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
            "<friendlyName>Lab WAN</friendlyName><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
            "<friendlyName>Lab WAN Connection</friendlyName><serviceList>%s</serviceList>"
            "</device></deviceList></device></deviceList></device></root>"
            % (
                IGD1,
                self.args.uuid,
                services,
            )
        ).encode()

    @staticmethod
    def response(status, body, content_type="text/xml; charset=\"utf-8\""):
        head = "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
            status, content_type, len(body))
        return head.encode() + body

    @staticmethod
    def envelope(inner):
        return (
            '<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s</s:Body></s:Envelope>\r\n' % inner
        ).encode()

    def fault(self, code):
        return self.response("500 Internal Server Error", self.envelope(
            "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%s</errorCode>'
            "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>" % (code, FAULTS[code])))

    def misbehave(self, conn, mode):
        if mode == "hang":
            conn.settimeout(60)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            return True
        if mode == "flood":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<s:Envelope>")
            chunk = b"<x>" * 4096
            try:
                for _ in range(20000):  # about 240 MB at most, then give up
                    conn.sendall(chunk)
            except OSError:
                pass
            return True
        return False

    def soap(self, conn, headers, body):
        action = headers.get("soapaction", "").strip('"').split("#")[-1]
        port = re.search(rb"<NewExternalPort>\s*(\d+)\s*</NewExternalPort>", body)
        mode = self.upnp_mode(action, int(port.group(1)) if port else None)
        if self.misbehave(conn, mode):
            return None
        if mode in FAULTS:
            return self.fault(mode)
        if mode == "500":
            return self.response("500 Internal Server Error", b"Internal Server Error\n", "text/plain")
        urn = headers.get("soapaction", "").strip('"').split("#")[0]
        if action == "GetExternalIPAddress":
            address = "not-an-ip" if mode == "badip" else self.args.external_ip
            inner = ('<u:GetExternalIPAddressResponse xmlns:u="%s"><NewExternalIPAddress>%s'
                     "</NewExternalIPAddress></u:GetExternalIPAddressResponse>" % (urn, address))
        elif action in ("AddPortMapping", "DeletePortMapping"):
            inner = '<u:%sResponse xmlns:u="%s"></u:%sResponse>' % (action, urn, action)
        else:
            return self.fault("606")
        return self.response("200 OK", self.envelope(inner))

    def control(self, target):
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        with self.lock:
            if url.path == "/lab/reset":
                self.records.clear()
                self.upnp_modes.clear()
                self.pmp_mode = "normal"
                self.pmp_lifetime = DEFAULT_PMP_LIFETIME
                self.location = None
                self.services = 0
                self.uuids = 1
            elif url.path == "/lab/mode":
                for value in query.get("upnp", []):
                    action, _, mode = value.partition(":")
                    mode, _, port = mode.partition(":")
                    self.upnp_modes[(action, int(port)) if port else action] = mode
                for value in query.get("pmp", []):
                    self.pmp_mode = value
                for value in query.get("pmp_lifetime", []):
                    self.pmp_lifetime = int(value)
                for value in query.get("location", []):
                    self.location = value
                for value in query.get("services", []):
                    self.services = int(value)
                for value in query.get("uuids", []):
                    self.uuids = int(value)
            elif url.path == "/lab/requests":
                timed = query.get("times") == ["1"]
                text = "".join(("%.3f " % when if timed else "") + "%s %s\n" % (kind, data.hex())
                               for when, kind, data in self.records)
                return self.response("200 OK", text.encode(), "text/plain")
            else:
                return self.response("404 Not Found", b"")
        return self.response("200 OK", b"ok\n", "text/plain")

    def serve_http(self, conn):
        with conn:
            conn.settimeout(10)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                length = int(headers.get("content-length", "0"))
                while len(rest) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
            except (OSError, ValueError):
                return
            if target.startswith("/lab/"):
                answer = self.control(target)
            else:
                self.record("http", head + b"\r\n\r\n" + rest)
                if method == "GET" and target == "/rootDesc.xml":
                    mode = self.upnp_mode("description")
                    answer = None if self.misbehave(conn, mode) else self.response("200 OK", self.description())
                elif method == "POST" and target.startswith("/ctl/"):
                    answer = self.soap(conn, headers, rest)
                else:
                    answer = self.response("404 Not Found", b"")
            if answer is not None:
                try:
                    conn.sendall(answer)
                except OSError:
                    pass

    def http(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.args.lan_ip, self.args.http_port))
        s.listen(64)
        while True:
            conn, _ = s.accept()
            threading.Thread(target=self.serve_http, args=(conn,), daemon=True).start()

    # --- NAT-PMP ------------------------------------------------------------------------
    def pmp(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((self.args.lan_ip, 5351))
        epoch = int(time.time())
        while True:
            data, peer = s.recvfrom(1500)
            self.record("pmp", data)
            with self.lock:
                mode = self.pmp_mode
                most = self.pmp_lifetime
            since = (int(time.time()) - epoch) & 0xFFFFFFFF
            if mode == "hang" or len(data) < 2 or data[0] != 0:
                continue
            if mode == "flood":
                for i in range(200):
                    s.sendto(bytes([0, 128 + 7, 0, 0, i]), peer)  # answers to nothing asked
                continue
            op = data[1]
            if mode == "refuse":
                s.sendto(struct.pack("!BBHI", 0, 128 + op, 2, since), peer)
            elif op == 0 and len(data) == 2:
                address = "0.0.0.0" if mode == "badip" else self.args.external_ip
                s.sendto(struct.pack("!BBHI", 0, 128, 0, since) + socket.inet_aton(address), peer)
            elif op in (1, 2) and len(data) == 12:
                _, _, _, internal, suggested, lifetime = struct.unpack("!BBHHHI", data)
                mapped = 50200 if suggested == 50123 else (suggested or internal)
                granted = min(lifetime, most)
                if lifetime == 0:
                    mapped = 0
                s.sendto(struct.pack("!BBHIHHI", 0, 128 + op, 0, since, internal, mapped, granted), peer)
            else:
                s.sendto(struct.pack("!BBHI", 0, 128 + op, 5, since), peer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lan-ip", required=True)
    parser.add_argument("--external-ip", required=True)
    parser.add_argument("--http-port", type=int, default=5000)
    parser.add_argument("--uuid", default="fa4e0000-1ab0-4000-8000-000000000001")
    router = Router(parser.parse_args())
    for work in (router.ssdp, router.pmp):
        threading.Thread(target=work, daemon=True).start()
    router.http()


if __name__ == "__main__":
    main()
