#!/usr/bin/env python3
"""A stand-in for the game's account service, for development and tests.

    python3 dev/account_service.py [--port 8090] [--data FILE] [--origin ORIGIN]...

Listens on 127.0.0.1 only (port 0 picks a free one) and prints one line,
"account service stand-in on http://127.0.0.1:PORT/api", once it accepts
requests. The page build's development default talks to port 8090.

The service, under /api, as the launcher's page calls it:
  POST /account/login    JSON {email, password, version} -> {status, error | token}
  GET  /account/me       header authorization: the bare token -> {status}
  GET  /game/versions    ?token=... -> {versions: [{slug, version, chunks_url, manifest_url}]}
with the CORS answers a page on another origin needs (preflight for the JSON
POST and the authorization header), for the origins given (by default the
launcher's page, quorvale://localhost, and the page's development server).

Accounts and editions come from the data file (account_service.json beside
this script): an account may list the editions it sees ("editions") and
replace its sign-in reply ("login_reply"). Tests change replies while it runs
through /_control (loopback, no CORS, so no page can reach it):
  POST /_control/reply   {"route": "login" | "me" | "versions", "reply": REPLY}
                         REPLY: {"status": 401} | {"body": ""} | {"json": {...}}
                         (status, body or json may be combined; "delay_ms"
                         holds the reply back); "reply": null drops it
  POST /_control/reset   drops every reply set and the request log
  GET  /_control/requests  the requests to /api so far, oldest first
Only the standard library is used. Passwords and tokens never appear in what
it prints: request lines are printed without their query.
"""

import argparse
import json
import re
import sys
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

DEFAULT_PORT = 8090
DEFAULT_DATA = Path(__file__).with_name("account_service.json")
DEFAULT_ORIGINS = ("quorvale://localhost", "http://127.0.0.1:1420", "http://localhost:1420")
ROUTES = {("POST", "/api/account/login"): "login", ("GET", "/api/account/me"): "me", ("GET", "/api/game/versions"): "versions"}
QUERY = re.compile(r"[?]\S*")
INVALID_TOKEN = {"status": 1, "error": "Invalid or expired token."}


class Service:
    """The accounts, editions, replies set by tests and the request log, shared by the handler threads."""

    def __init__(self, data, origins):
        self.data = data
        self.origins = set(origins)
        self.lock = threading.Lock()
        self.replies = {}
        self.requests = []

    def account_by_email(self, email):
        return next((a for a in self.data["accounts"] if a["email"].lower() == email.lower()), None)

    def account_by_token(self, token):
        return next((a for a in self.data["accounts"] if token and a["token"] == token), None)

    def editions_of(self, account):
        visible = account.get("editions")
        return [e for e in self.data["editions"] if visible is None or e["slug"] in visible]

    def sign_in(self, request):
        if not isinstance(request, dict) or not all(isinstance(request.get(k), str) for k in ("email", "password")) \
                or not isinstance(request.get("version"), (int, float)) or isinstance(request.get("version"), bool):
            return {"status": 400, "json": {"status": 2, "error": "Malformed sign-in request."}}
        account = self.account_by_email(request["email"])
        if account is None or account["password"] != request["password"]:
            return {"json": {"status": 1, "error": "Invalid email or password."}}
        if "login_reply" in account:
            return account["login_reply"]
        if request["version"] < self.data.get("min_launcher_version", 0):
            return {"json": {"status": 1, "error": "This launcher is out of date. Please download the latest version."}}
        return {"json": {"status": 0, "token": account["token"]}}

    def token_check(self, token):
        account = self.account_by_token(token)
        return {"json": {"status": 0, "email": account["email"]} if account else INVALID_TOKEN}

    def edition_list(self, token):
        account = self.account_by_token(token)
        if account is None:
            return {"status": 401, "json": INVALID_TOKEN}
        return {"json": {"versions": self.editions_of(account)}}


class Handler(BaseHTTPRequestHandler):
    server_version = "AccountServiceStandIn/1"
    protocol_version = "HTTP/1.1"

    @property
    def service(self):
        return self.server.service

    def log_request(self, code="-", size="-"):
        # The query of the edition list carries the token: print the path only.
        path = urlsplit(self.path).path
        sys.stdout.write(f"{self.command} {path} {int(code) if str(code).isdigit() else code}\n")
        sys.stdout.flush()

    def log_message(self, format, *args):
        # Error lines may quote the request line, query and all.
        line = QUERY.sub("?...", format % args)
        sys.stderr.write(f"account service stand-in: {line}\n")

    def do_OPTIONS(self):
        path = urlsplit(self.path).path
        if not path.startswith("/api/"):
            return self.answer({"status": 404})
        self.answer({"status": 204}, extra={
            "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
            "Access-Control-Allow-Headers": "authorization, content-type, accept",
            "Access-Control-Max-Age": "600",
        })

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def route(self):
        url = urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if url.path.startswith("/_control/"):
            return self.control(url.path, body)
        name = ROUTES.get((self.command, url.path))
        if name is None:
            return self.answer({"status": 404, "json": {"status": 404, "error": "Not found."}})
        token = parse_qs(url.query).get("token", [""])[0] if name == "versions" else self.headers.get("authorization", "")
        with self.service.lock:
            self.service.requests.append({
                "route": name, "method": self.command, "path": url.path, "token": token,
                "content_type": self.headers.get("Content-Type"), "accept": self.headers.get("Accept"),
                "origin": self.headers.get("Origin"), "body": body.decode("utf-8", "replace"),
            })
            reply = self.service.replies.get(name)
        if reply is None:
            reply = self.default_reply(name, body, token)
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000)
        self.answer(reply)

    def default_reply(self, name, body, token):
        if name == "login":
            if (self.headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
                return {"status": 415, "json": {"status": 2, "error": "Expected a JSON body."}}
            try:
                request = json.loads(body)
            except ValueError:
                request = None
            return self.service.sign_in(request)
        if name == "me":
            return self.service.token_check(token)
        return self.service.edition_list(token)

    def control(self, path, body):
        with self.service.lock:
            if self.command == "POST" and path == "/_control/reset":
                self.service.replies.clear()
                self.service.requests.clear()
                return self.answer({"status": 204}, cors=False)
            if self.command == "POST" and path == "/_control/reply":
                try:
                    order = json.loads(body)
                    route, reply = order["route"], order["reply"]
                    if route not in ROUTES.values() or not (reply is None or isinstance(reply, dict)):
                        raise ValueError
                except (ValueError, KeyError, TypeError):
                    return self.answer({"status": 400, "json": {"error": "expected {route: login|me|versions, reply}"}}, cors=False)
                if reply is None:
                    self.service.replies.pop(route, None)
                else:
                    self.service.replies[route] = reply
                return self.answer({"status": 204}, cors=False)
            if self.command == "GET" and path == "/_control/requests":
                return self.answer({"json": list(self.service.requests)}, cors=False)
        self.answer({"status": 404}, cors=False)

    def answer(self, reply, extra=None, cors=True):
        status = reply.get("status", 200)
        if "json" in reply:
            payload = json.dumps(reply["json"]).encode()
        else:
            payload = reply.get("body", "").encode()
        self.send_response(status)
        origin = self.headers.get("Origin")
        if cors and origin in self.service.origins:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Vary", "Origin")
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        if payload:
            self.send_header("Content-Type", "application/json" if "json" in reply else "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(payload)


def load_data(path):
    data = json.loads(Path(path).read_text(encoding="utf-8"))
    for account in data["accounts"]:
        for key in ("email", "password", "token"):
            if not isinstance(account.get(key), str) or not account[key]:
                raise ValueError(f"every account needs a non-empty {key}")
    for edition in data["editions"]:
        for key in ("slug", "version", "manifest_url", "chunks_url"):
            if not isinstance(edition.get(key), str):
                raise ValueError(f"every edition needs {key} as text")
    return data


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port on 127.0.0.1 (default {DEFAULT_PORT}; 0: any free one)")
    parser.add_argument("--data", default=DEFAULT_DATA, help="accounts and editions (default: account_service.json beside this script)")
    parser.add_argument("--origin", action="append", help="a page origin allowed to call the service (repeatable; default: the launcher's page and its development server)")
    options = parser.parse_args()
    try:
        data = load_data(options.data)
    except (OSError, ValueError, KeyError, TypeError) as error:
        sys.exit(f"account service stand-in: cannot use {options.data}: {error}")
    try:
        server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    except OSError as error:
        sys.exit(f"account service stand-in: cannot listen on 127.0.0.1:{options.port}: {error.strerror} "
                 f"(is another stand-in running? --port chooses another port)")
    server.daemon_threads = True
    server.service = Service(data, options.origin or DEFAULT_ORIGINS)
    print(f"account service stand-in on http://127.0.0.1:{server.server_address[1]}/api", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
