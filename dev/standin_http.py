"""What every local stand-in server shares: it listens on 127.0.0.1 only,
says plainly when its port is taken, answers the small control requests
(POST /control/<name>, GET /control/status) and stops cleanly on SIGTERM or
SIGINT, also in the middle of a slow reply.

Python 3 standard library only. A stand-in subclasses StandinHandler, keeps
its switchable state in an object with a lock, and calls serve().
"""

import argparse
import errno
import json
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOOPBACK = "127.0.0.1"
EXIT_PORT_TAKEN = 3


class ControlError(Exception):
    """A control request that cannot be honoured: answered 400 with its text."""

    def __init__(self, text, status=400):
        super().__init__(text)
        self.status = status


class StandinServer(ThreadingHTTPServer):
    daemon_threads = True  # a reply still trickling out never holds up the exit
    request_queue_size = 64

    def __init__(self, port, handler_class, state, name, quiet):
        super().__init__((LOOPBACK, port), handler_class)
        self.state = state
        self.name = name
        self.quiet = quiet
        self.stopping = threading.Event()

    def handle_error(self, request, client_address):
        # A client that hangs up mid-reply (a cancelled download) is normal here.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class StandinHandler(BaseHTTPRequestHandler):
    """Routes GET and POST: /control/... to control_<name>(query) methods that
    return a JSON-able value, everything else to get(path, query)."""

    protocol_version = "HTTP/1.1"  # keep-alive, as the launcher's client expects
    server_version = "QuorvaleStandin/1"
    timeout = 300  # an idle kept-alive connection ends after this many seconds

    # ---- for subclasses ----

    def get(self, path, query):
        self.send_text(404, "not found\n")

    def status(self):
        return {}

    # ---- replies ----

    def send_bytes(self, status, body, content_type, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_text(self, status, text, content_type="text/plain; charset=utf-8"):
        self.send_bytes(status, text.encode("utf-8"), content_type)

    def send_json(self, status, value):
        self.send_bytes(status, (json.dumps(value, indent=1) + "\n").encode("utf-8"), "application/json")

    def drop_connection(self):
        """Closes the connection without a byte of reply: the client sees an
        empty reply, a transport failure rather than an HTTP status."""
        self.close_connection = True

    # ---- dispatch ----

    def do_GET(self):
        path, query = self._split()
        if path == "/control/status":
            return self.send_json(200, self.status())
        if path.startswith("/control/"):
            return self.send_text(405, "control requests are POST requests\n")
        self.get(path, query)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)  # no control request has a body
        path, query = self._split()
        action = getattr(self, "control_" + path[len("/control/"):], None) if path.startswith("/control/") else None
        if action is None:
            return self.send_text(404, f"unknown control request {path}\n")
        try:
            action(query)
        except ControlError as error:
            return self.send_text(error.status, f"{error}\n")
        self.send_json(200, self.status())

    def _split(self):
        parts = urlsplit(self.path)
        query = {key: values[-1] for key, values in parse_qs(parts.query, keep_blank_values=True).items()}
        return parts.path, query

    def log_message(self, format, *args):
        if not self.server.quiet:
            sys.stderr.write(f"{self.server.name}: {format % args}\n")


def port_taken_text(name, port):
    return (f"{name}: cannot listen on {LOOPBACK}:{port}: the port is already in use. "
            f"Is a stand-in still running (python3 dev/standins.py stop)? "
            f"`ss -ltnp 'sport = :{port}'` shows what listens there.")


def serve(name, port, handler_class, state, *, banner="", quiet=False):
    """Serves until SIGTERM or SIGINT; returns the process exit code."""
    try:
        server = StandinServer(port, handler_class, state, name, quiet)
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            print(port_taken_text(name, port), file=sys.stderr)
            return EXIT_PORT_TAKEN
        print(f"{name}: cannot listen on {LOOPBACK}:{port}: {error.strerror}", file=sys.stderr)
        return 1

    # The handler only sets a flag. It runs in the main thread between any two
    # of its steps, so one that took a lock (threading.Event.set does) would
    # wait for ever on a lock the interrupted step holds, and the stand-in
    # would go on serving after its supervisor had gone.
    stop_requested = []
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda *_: stop_requested.append(True))
    loop = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1})
    loop.start()
    actual_port = server.server_address[1]
    print(f"{name}: listening on http://{LOOPBACK}:{actual_port}{' ' + banner if banner else ''}", flush=True)
    while not stop_requested:
        time.sleep(0.2)  # the handler runs during the sleep, and the loop sees its flag within 0.2 s
    server.stopping.set()
    server.shutdown()
    loop.join()
    server.server_close()
    print(f"{name}: stopped", flush=True)
    return 0


def main(name, doc, default_port, handler_class, add_arguments, make_state, argv=None):
    """A stand-in's command line: --port and --quiet, the stand-in's own
    options, then serve() with the state make_state(options) gives as
    (state, banner); a ControlError there is a usage error (exit code 2)."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=default_port, help="0 takes a free port")
    parser.add_argument("--quiet", action="store_true", help="no line per request")
    add_arguments(parser)
    options = parser.parse_args(argv)
    try:
        state, banner = make_state(options)
    except ControlError as error:
        print(f"{name}: {error}", file=sys.stderr)
        return 2
    return serve(name, options.port, handler_class, state, banner=banner, quiet=options.quiet)


def parse_size(text):
    """A byte count with an optional K or M suffix (powers of 1024)."""
    text = text.strip()
    factor = {"k": 1 << 10, "m": 1 << 20}.get(text[-1:].lower(), 1)
    digits = text[:-1] if factor != 1 else text
    if not digits.isdigit():
        raise ValueError(f"not a size: {text!r} (a number of bytes, optionally with K or M)")
    return int(digits) * factor
