#!/usr/bin/env python3
"""Account service stand-in: the game's account service as the launcher's page
calls it, for development and the page's end-to-end tests.

  POST /api/account/login   JSON {email, password, version} -> {status, error | token}
  GET  /api/account/me      header authorization: the bare token -> {status}
  GET  /api/game/versions   ?token=... -> {versions: [{slug, version, chunks_url, manifest_url}]}

with the CORS answers a page of another origin needs (the preflight of the
JSON POST and of the authorization header), for the origins given (by default
the launcher's page, quorvale://localhost, and the page's development server).
The page's development build calls port 8090.

Accounts and editions come from the data file (account_service.json beside
this script): an account may list the editions it sees ("editions") and
replace its sign-in reply ("login_reply"). Tests replace a route's reply while
it runs; a reply is any of status, body, json (a JSON text) and delay_ms:

  POST /control/reply?route=login&status=401
  POST /control/reply?route=me&json={"status":1}
  POST /control/reply?route=login&body=            (200 without a body)
  POST /control/reply?route=versions&delay_ms=2000 (the usual reply, late)
  POST /control/reply?route=login                  (the usual reply again)
  POST /control/edition?slug=qvl&version=1.1.0     the edition list names this version of
                                                   the edition (a release), until reset
  POST /control/reset                              every route's usual reply and edition
                                                   version; no requests
  GET  /control/status                             replies set and the requests to /api
                                                   so far (bodies and tokens included)

  python3 dev/account_service.py [--port 8090] [--data FILE] [--origin ORIGIN]... [--quiet]

Request lines are printed without their query, so the edition list's token
never appears.
"""

import json
import re
import threading
import time
from pathlib import Path

from standin_http import ControlError, StandinHandler, main

NAME = "account service"
DEFAULT_PORT = 8090
DEFAULT_DATA = Path(__file__).with_name("account_service.json")
DEFAULT_ORIGINS = ("quorvale://localhost", "http://127.0.0.1:1420", "http://localhost:1420")
ROUTES = {("POST", "/api/account/login"): "login", ("GET", "/api/account/me"): "me",
          ("GET", "/api/game/versions"): "versions"}
QUERY = re.compile(r"[?]\S*")
INVALID_TOKEN = {"status": 1, "error": "Invalid or expired token."}


class Accounts:
    """The accounts and editions, the replies set by tests and the request
    log, shared by the handler threads under one lock."""

    def __init__(self, data, origins):
        self.data = data
        self.origins = set(origins)
        self.lock = threading.Lock()
        self.replies = {}
        self.requests = []
        self.released = {}  # slug -> the version listed instead of the data file's

    def account_by_email(self, email):
        return next((a for a in self.data["accounts"] if a["email"].lower() == email.lower()), None)

    def account_by_token(self, token):
        return next((a for a in self.data["accounts"] if token and a["token"] == token), None)

    def sign_in(self, request):
        if not isinstance(request, dict) or not all(isinstance(request.get(k), str) for k in ("email", "password")) \
                or type(request.get("version")) not in (int, float):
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
        visible = account.get("editions")
        with self.lock:
            released = dict(self.released)
        editions = [{**e, "version": released.get(e["slug"], e["version"])} for e in self.data["editions"]]
        return {"json": {"versions": [e for e in editions if visible is None or e["slug"] in visible]}}


class AccountHandler(StandinHandler):
    @property
    def accounts(self):
        return self.server.state

    def do_OPTIONS(self):
        if not self.path.startswith("/api/"):
            return self.send_text(404, "not found\n")
        self.answer({"status": 204}, [("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                                      ("Access-Control-Allow-Headers", "authorization, content-type, accept"),
                                      ("Access-Control-Max-Age", "600")])

    def do_GET(self):
        if not self.serve_api():
            super().do_GET()

    def do_POST(self):
        if not self.serve_api():
            super().do_POST()

    def serve_api(self):
        path, query = self._split()
        if not path.startswith("/api/"):
            return False
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        route = ROUTES.get((self.command, path))
        if route is None:
            self.answer({"status": 404, "json": {"status": 404, "error": "Not found."}})
            return True
        token = query.get("token", "") if route == "versions" else self.headers.get("authorization", "")
        with self.accounts.lock:
            self.accounts.requests.append({
                "route": route, "method": self.command, "path": path, "token": token,
                "content_type": self.headers.get("Content-Type"), "accept": self.headers.get("Accept"),
                "origin": self.headers.get("Origin"), "body": body.decode("utf-8", "replace"),
            })
            reply = self.accounts.replies.get(route, {})
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000)
        if not any(key in reply for key in ("status", "json", "body")):
            reply = self.usual_reply(route, body, token)
        self.answer(reply)
        return True

    def usual_reply(self, route, body, token):
        if route == "login":
            if (self.headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
                return {"status": 415, "json": {"status": 2, "error": "Expected a JSON body."}}
            try:
                request = json.loads(body)
            except ValueError:
                request = None
            return self.accounts.sign_in(request)
        if route == "me":
            return self.accounts.token_check(token)
        return self.accounts.edition_list(token)

    def answer(self, reply, headers=()):
        payload = json.dumps(reply["json"]).encode() if "json" in reply else reply.get("body", "").encode()
        origin = self.headers.get("Origin")
        cors = [("Access-Control-Allow-Origin", origin), ("Vary", "Origin")] if origin in self.accounts.origins else []
        content_type = "application/json" if "json" in reply else "text/plain; charset=utf-8"
        self.send_bytes(reply.get("status", 200), payload, content_type,
                        [*cors, *headers, ("Cache-Control", "no-store")])

    # ---- control requests ----

    def control_reply(self, query):
        route = query.pop("route", None)
        if route not in ROUTES.values():
            raise ControlError(f"route must be one of {', '.join(sorted(ROUTES.values()))}")
        reply = {}
        try:
            if "status" in query:
                reply["status"] = int(query.pop("status"))
            if "delay_ms" in query:
                reply["delay_ms"] = int(query.pop("delay_ms"))
            if "json" in query:
                reply["json"] = json.loads(query.pop("json"))
        except ValueError as error:
            raise ControlError(f"bad reply: {error}")
        if "body" in query:
            reply["body"] = query.pop("body")
        if query:
            raise ControlError(f"unknown reply keys: {', '.join(sorted(query))}")
        with self.accounts.lock:
            if reply:
                self.accounts.replies[route] = reply
            else:
                self.accounts.replies.pop(route, None)

    def control_edition(self, query):
        slug, version = query.get("slug", ""), query.get("version", "")
        if not any(edition["slug"] == slug for edition in self.accounts.data["editions"]):
            raise ControlError(f"no edition {slug!r}; known: "
                               + ", ".join(edition["slug"] for edition in self.accounts.data["editions"]))
        if not version:
            raise ControlError("version must not be empty")
        with self.accounts.lock:
            self.accounts.released[slug] = version

    def control_reset(self, query):
        with self.accounts.lock:
            self.accounts.replies.clear()
            self.accounts.requests.clear()
            self.accounts.released.clear()

    def status(self):
        with self.accounts.lock:
            return {"replies": dict(self.accounts.replies), "editions": dict(self.accounts.released),
                    "requests": list(self.accounts.requests)}

    def log_message(self, format, *args):
        # Request lines carry the query, and the edition list's query the token.
        super().log_message("%s", QUERY.sub("?...", format % args))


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


def add_arguments(parser):
    parser.add_argument("--data", default=DEFAULT_DATA, help="accounts and editions (default: account_service.json here)")
    parser.add_argument("--origin", action="append",
                        help="a page origin allowed to call (repeatable; default: the launcher's page and its dev server)")


def make_state(options):
    try:
        data = load_data(options.data)
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise ControlError(f"cannot use {options.data}: {error}")
    return Accounts(data, options.origin or DEFAULT_ORIGINS), "(API under /api)"


if __name__ == "__main__":
    raise SystemExit(main(NAME, __doc__, DEFAULT_PORT, AccountHandler, add_arguments, make_state))
