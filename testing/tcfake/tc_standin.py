#!/usr/bin/env python3
"""A stand-in for the cloud vendor's API 3.0 endpoint, on 127.0.0.1, for tests.

It checks each request's TC3-HMAC-SHA256 signature from the bytes it received (its own HMAC,
written from the vendor's published scheme), answers by scripted rules and logs what came.

Usage: tc_standin.py KEY_ID SECRET [CERT KEY]. Prints "port N" once it listens; with a
certificate and its key it speaks HTTPS.
Control (not signed): POST /__rules with {"rules": [...]} replaces the rules and clears the
log; GET /__log returns {"requests": [...], "max_in_flight": n, "in_flight": n}.
A rule: {"action", "service", "region", "offset"} to match (each optional; the first rule that
matches wins) and "replies": a list used in turn, the last one repeating. A reply: "status",
"body" ("{region}" and "{service}" are filled in), "size" (pad the body to this many bytes),
"delay_ms", "drop" (close the connection without an answer), "headers".
"""
import datetime
import hashlib
import hmac
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY_ID, SECRET = sys.argv[1], sys.argv[2]
lock = threading.Lock()
state = {"rules": [], "counts": [], "log": [], "in_flight": 0, "max_in_flight": 0}


def sign(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def verify(headers, body):
    """Re-derives the signature; returns (ok, why)."""
    auth = headers.get("Authorization", "")
    prefix = "TC3-HMAC-SHA256 "
    if not auth.startswith(prefix):
        return False, "no TC3 authorization"
    parts = dict(p.strip().split("=", 1) for p in auth[len(prefix):].split(","))
    cred = parts.get("Credential", "").split("/")
    if len(cred) != 4 or cred[0] != KEY_ID or cred[3] != "tc3_request":
        return False, "bad credential"
    if parts.get("SignedHeaders") != "content-type;host;x-tc-action":
        return False, "bad signed headers"
    ts = headers.get("X-TC-Timestamp", "")
    date = datetime.datetime.fromtimestamp(int(ts), datetime.timezone.utc).strftime("%Y-%m-%d")
    if cred[1] != date:
        return False, "scope date is not the timestamp's UTC date"
    service = cred[2]
    canonical = "\n".join([
        "POST", "/", "",
        "content-type:" + headers.get("Content-Type", ""),
        "host:" + headers.get("Host", ""),
        "x-tc-action:" + headers.get("X-TC-Action", "").lower(),
        "",
        "content-type;host;x-tc-action",
        hashlib.sha256(body).hexdigest(),
    ])
    scope = date + "/" + service + "/tc3_request"
    to_sign = "\n".join(["TC3-HMAC-SHA256", ts, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = sign(("TC3" + SECRET).encode(), date)
    k = sign(k, service)
    k = sign(k, "tc3_request")
    want = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, parts.get("Signature", "")):
        return False, "signature mismatch"
    return True, ""


def matches(rule, req):
    for key in ("action", "service", "region", "offset"):
        if key in rule and rule[key] != req.get(key):
            return False
    return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        if self.path == "/__log":
            with lock:
                out = {"requests": state["log"], "max_in_flight": state["max_in_flight"],
                       "in_flight": state["in_flight"]}
                self.send(200, json.dumps(out))
            return
        self.send(404, "{}")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        if self.path == "/__rules":
            with lock:
                state["rules"] = json.loads(body)["rules"]
                state["counts"] = [0] * len(state["rules"])
                state["log"] = []
                state["max_in_flight"] = 0
            self.send(200, "{}")
            return
        ok, why = verify(self.headers, body)
        host = self.headers.get("Host", "")
        try:
            params = json.loads(body)
        except ValueError:
            params = None
        req = {
            "host": host,
            "service": host.split(".")[0],
            "action": self.headers.get("X-TC-Action"),
            "version": self.headers.get("X-TC-Version"),
            "region": self.headers.get("X-TC-Region"),
            "timestamp": self.headers.get("X-TC-Timestamp"),
            "header_names": sorted(k.lower() for k in self.headers.keys()),
            "body": body.decode("utf-8", "replace"),
            "offset": params.get("Offset") if isinstance(params, dict) else None,
            "verified": ok,
            "why": why,
        }
        with lock:
            state["log"].append(req)
            state["in_flight"] += 1
            state["max_in_flight"] = max(state["max_in_flight"], state["in_flight"])
            reply = {"status": 200, "body": '{"Response":{"RequestId":"r"}}'}
            for i, rule in enumerate(state["rules"]):
                if matches(rule, req):
                    replies = rule["replies"]
                    reply = replies[min(state["counts"][i], len(replies) - 1)]
                    state["counts"][i] += 1
                    break
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000.0)
        # The call leaves the count before its answer goes out: the client may start another
        # call as soon as it has read this one.
        with lock:
            state["in_flight"] -= 1
        try:
            if reply.get("drop"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            text = reply.get("body", "").replace("{region}", req["region"] or "").replace("{service}", req["service"])
            data = text.encode()
            if reply.get("size", 0) > len(data):
                # Valid JSON when read whole: padding inside a string member after Response.
                head, tail = data[:-1], b',"pad":"' + b"x" * (reply["size"] - len(data) - 9) + b'"}'
                data = head + tail
            self.send(reply.get("status", 200), data, extra=reply.get("headers"))
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 5:
        import ssl
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[3], sys.argv[4])
        srv.socket = tls.wrap_socket(srv.socket, server_side=True)
    print("port", srv.server_address[1], flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    # Ends with its parent: standard input closes.
    sys.stdin.read()


main()
