#!/usr/bin/python3
"""A small HTTPS server for download tests.

  https_standin.py <cert> <key> <root> <port-file> <log-file> <rules-file>

Serves the files under <root> by path. <rules-file> holds lines
"<path> <rule> [arg]" read at every request, so a test can change them while
the server runs:
  <path> 404                answer 404 Not Found
  <path> redirect <url>     answer 302 with Location <url>
  <path> cut <n>            announce the whole file, send n bytes, close
  <path> stall              announce the file, send one byte, then nothing
  <path> status <n> [Name=Value ...]
                            answer status n with the file (or nothing) and
                            the given headers (values %-escaped); an
                            argument "body:<file>" answers with that file of
                            <root> in place of the path's own
A rule's path may end in "@<token>": it then holds only for requests whose
Authorization header is "Bearer <token>", before the rule of the bare path.
Every request is appended to <log-file> as "<method> <path>", and its
headers to "<log-file>.headers" as one JSON object per request (names as
sent). The chosen port is written to <port-file> once the server listens.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

cert, key, root, port_file, log_file, rules_file = sys.argv[1:7]
log_lock = threading.Lock()


def rules():
    out = {}
    try:
        with open(rules_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    out[parts[0]] = parts[1:]
    except FileNotFoundError:
        pass
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(log_file, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        with log_lock, open(log_file + ".headers", "a") as f:
            f.write(json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        table = rules()
        auth = self.headers.get("Authorization", "")
        rule = None
        if auth.startswith("Bearer "):
            rule = table.get(self.path + "@" + auth[len("Bearer "):])
        if rule is None:
            rule = table.get(self.path)
        if rule and rule[0] == "status":
            served = self.path
            for h in rule[2:]:
                if h.startswith("body:"):
                    served = h[len("body:"):]
            path = os.path.normpath(os.path.join(root, served.lstrip("/")))
            data = b""
            if path.startswith(os.path.abspath(root)) and os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
            self.send_response(int(rule[1]))
            for h in rule[2:]:
                if h.startswith("body:"):
                    continue
                name, _, value = h.partition("=")
                self.send_header(name, urllib.parse.unquote(value))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if rule and rule[0] == "404":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if rule and rule[0] == "redirect":
            self.send_response(302)
            self.send_header("Location", rule[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
        if not path.startswith(os.path.abspath(root)) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if rule and rule[0] == "cut":
            self.wfile.write(data[: int(rule[1])])
            self.wfile.flush()
            self.close_connection = True
            return
        if rule and rule[0] == "stall":
            self.wfile.write(data[:1])
            self.wfile.flush()
            time.sleep(3600)
            return
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, port_file)
server.serve_forever()
