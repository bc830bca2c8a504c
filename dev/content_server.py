#!/usr/bin/env python3
"""Content server stand-in: what the launcher's local test server mode
(QVL_LOCAL_SERVER=1) downloads from, on this machine.

  GET /local.manifest        the served version's manifest (also /manifest.json)
  GET /chunks/<id>.bin       a content bundle (from the served version first,
                             then from any other version that has it)

It holds the editions packed by qvl_pack (a folder with "manifest.json" and
"chunks/<id>.bin") under version names, serves one of them, and switches on
request, so the page can offer Update:

  POST /control/serve?version=1.1.0
  POST /control/faults?manifest=500&bundles=damaged&rate=64K
  POST /control/reset        no faults, full speed
  GET  /control/status       served version, versions, faults, request counts

Faults (they stay until changed):
  manifest  none | 404 | 500 | 503 | html (a 200 HTML page) | drop (no reply)
            | hold (no reply until the fault changes; then the reply the
            new fault makes: a patch job that waits for its manifest)
  bundles   none | damaged | 404 | 500 | drop
            damaged spoils the first frame of one bundle, the first one asked
            for once the fault is on, in every reply until the fault changes:
            one bad file on the content network
  rate      bytes per second for all bundle replies together; 0 = full speed

  python3 dev/content_server.py [--port 8080] [--packs DIR] [--pack NAME=DIR]...
                                [--serve VERSION] [--manifest-fault F]
                                [--bundle-fault F] [--rate BYTES] [--quiet]

--packs names a folder whose subfolders are packed editions named by their
version (the build makes build/demo/packs/1.0.0 and 1.1.0, the default).
--port 0 takes a free port; the first line printed names it.
"""

import os
import re
import sys
import threading
import time
from pathlib import Path

from standin_http import ControlError, StandinHandler, main, parse_size

NAME = "content server"
DEFAULT_PORT = 8080
MANIFEST_FILE = "manifest.json"
BUNDLES_DIR = "chunks"

MANIFEST_FAULTS = ("none", "404", "500", "503", "html", "drop", "hold")
BUNDLE_FAULTS = ("none", "damaged", "404", "500", "drop")
BUNDLE_PATH = re.compile(r"^/chunks/([0-9A-Za-z_-]+)\.bin$")
HTML_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Maintenance</title></head>"
             b"<body><h1>The content network is under maintenance</h1></body></html>\n")
STATUS_TEXT = {404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable"}


def default_packs_dir():
    build = os.environ.get("QVL_BUILD_DIR") or Path(__file__).resolve().parent.parent / "build"
    return Path(build) / "demo" / "packs"


def version_key(name):
    """1.2.0 < 1.10.0; names that are not numbers sort after, by text."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"[.-]", name)]


class Throttle:
    """One rate shared by every reply that passes through it: each piece of
    bytes books the next free slot of time and waits for its end."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rate = 0
        self._next_free = 0.0

    @property
    def rate(self):
        return self._rate

    def set_rate(self, rate):
        with self._lock:
            self._rate = rate
            self._next_free = time.monotonic()

    def piece_size(self):
        rate = self._rate
        return 64 << 10 if rate <= 0 else max(512, min(16 << 10, rate // 10))

    def wait_for(self, size, stopping):
        """False when the server stops during the wait."""
        with self._lock:
            if self._rate <= 0:
                return True
            start = max(time.monotonic(), self._next_free)
            self._next_free = start + size / self._rate
            delay = self._next_free - time.monotonic()
        return not stopping.wait(delay) if delay > 0 else True


class ContentState:
    def __init__(self, versions, serving):
        self.lock = threading.Lock()
        self.faults_changed = threading.Condition(self.lock)
        self.versions = versions  # name -> pack folder, in version order
        self.serving = serving
        self.manifest_fault = "none"
        self.bundle_fault = "none"
        self.damaged_bundle = None  # the one bundle the "damaged" fault spoils
        self.throttle = Throttle()
        self.manifest_requests = 0
        self.bundle_requests = 0
        self.bundle_bytes_sent = 0
        self.bundle_transfers = 0  # bundle bodies being sent right now

    def serve(self, version):
        if version not in self.versions:
            raise ControlError(f"unknown version {version!r}; known: {', '.join(self.versions)}", 404)
        with self.lock:
            self.serving = version

    def set_faults(self, manifest=None, bundles=None, rate=None):
        if manifest is not None and manifest not in MANIFEST_FAULTS:
            raise ControlError(f"manifest fault {manifest!r} is not one of {', '.join(MANIFEST_FAULTS)}")
        if bundles is not None and bundles not in BUNDLE_FAULTS:
            raise ControlError(f"bundle fault {bundles!r} is not one of {', '.join(BUNDLE_FAULTS)}")
        if rate is not None:
            try:
                rate = parse_size(rate)
            except ValueError as error:
                raise ControlError(str(error)) from None
        with self.lock:
            self.manifest_fault = manifest if manifest is not None else self.manifest_fault
            if bundles is not None and bundles != self.bundle_fault:
                self.bundle_fault = bundles
                self.damaged_bundle = None
            self.faults_changed.notify_all()
        if rate is not None:
            self.throttle.set_rate(rate)

    def bundle_path(self, bundle_id):
        """The served version's bundle, else the first version that has it."""
        with self.lock:
            order = [self.serving] + [v for v in self.versions if v != self.serving]
        for version in order:
            path = self.versions[version] / BUNDLES_DIR / f"{bundle_id}.bin"
            if path.is_file():
                return path
        return None

    def snapshot(self):
        with self.lock:
            return {
                "serving": self.serving,
                "versions": list(self.versions),
                "faults": {"manifest": self.manifest_fault, "bundles": self.bundle_fault,
                           "rate": self.throttle.rate, "damaged_bundle": self.damaged_bundle},
                "requests": {"manifest": self.manifest_requests, "bundles": self.bundle_requests,
                             "bundle_bytes": self.bundle_bytes_sent,
                             "bundle_transfers": self.bundle_transfers},
            }


class ContentHandler(StandinHandler):
    @property
    def state(self):
        return self.server.state

    def status(self):
        return self.state.snapshot()

    def control_serve(self, query):
        if "version" not in query:
            raise ControlError("give the version: /control/serve?version=NAME")
        self.state.serve(query["version"])

    def control_faults(self, query):
        unknown = set(query) - {"manifest", "bundles", "rate"}
        if unknown:
            raise ControlError(f"unknown fault {', '.join(sorted(unknown))}; known: manifest, bundles, rate")
        self.state.set_faults(query.get("manifest"), query.get("bundles"), query.get("rate"))

    def control_reset(self, query):
        self.state.set_faults("none", "none", "0")

    def get(self, path, query):
        if path in ("/local.manifest", "/manifest.json"):
            return self.send_manifest()
        match = BUNDLE_PATH.match(path)
        if match:
            return self.send_bundle(match.group(1))
        self.send_text(404, "not found\n")

    def send_manifest(self):
        with self.state.lock:
            self.state.manifest_requests += 1
            while self.state.manifest_fault == "hold" and not self.server.stopping.is_set():
                self.state.faults_changed.wait(0.2)
            fault = self.state.manifest_fault
            folder = self.state.versions[self.state.serving]
        if fault == "hold":  # the server stops
            return self.drop_connection()
        if self.send_fault(fault):
            return
        if fault == "html":
            return self.send_bytes(200, HTML_PAGE, "text/html; charset=utf-8")
        self.send_bytes(200, (folder / MANIFEST_FILE).read_bytes(), "application/json")

    def send_bundle(self, bundle_id):
        path = self.state.bundle_path(bundle_id)
        with self.state.lock:
            self.state.bundle_requests += 1
            fault = self.state.bundle_fault
            if fault == "damaged" and path is not None and self.state.damaged_bundle is None:
                self.state.damaged_bundle = bundle_id
            damaged = fault == "damaged" and self.state.damaged_bundle == bundle_id
        if self.send_fault(fault):
            return
        if path is None:
            return self.send_text(404, f"no bundle {bundle_id}\n")
        body = path.read_bytes()
        if damaged and len(body) >= 4:
            body = b"QVL!" + body[4:]  # no longer a zstd frame's magic number
        self.send_throttled(body)

    def send_fault(self, fault):
        """Answers a status or drop fault; False when the fault is none of those."""
        if fault == "drop":
            self.drop_connection()
            return True
        if fault.isdigit():
            status = int(fault)
            self.send_text(status, f"{status} {STATUS_TEXT[status]}\n")
            return True
        return False

    def send_throttled(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        with self.state.lock:
            self.state.bundle_transfers += 1
        try:
            self.send_body_throttled(body)
        finally:
            with self.state.lock:
                self.state.bundle_transfers -= 1

    def send_body_throttled(self, body):
        # A client that has gone is noticed only at a later write, so the
        # bytes counted for a cut transfer settle once it has ended here.
        throttle, stopping = self.state.throttle, self.server.stopping
        offset = 0
        while offset < len(body):
            piece = body[offset:offset + throttle.piece_size()]
            if not throttle.wait_for(len(piece), stopping):
                self.close_connection = True
                return
            self.wfile.write(piece)
            offset += len(piece)
            with self.state.lock:
                self.state.bundle_bytes_sent += len(piece)


def find_versions(packs_dir, named_packs):
    versions = {}
    if packs_dir is not None and packs_dir.is_dir():
        for folder in packs_dir.iterdir():
            if (folder / MANIFEST_FILE).is_file():
                versions[folder.name] = folder
    for item in named_packs:
        name, _, folder = item.partition("=")
        if not name or not folder:
            raise ControlError(f"--pack takes NAME=DIR, got {item!r}")
        if not (Path(folder) / MANIFEST_FILE).is_file():
            raise ControlError(f"{folder} holds no {MANIFEST_FILE} (a folder made by qvl_pack pack)")
        versions[name] = Path(folder)
    return {name: versions[name] for name in sorted(versions, key=version_key)}


def add_arguments(parser):
    parser.add_argument("--packs", type=Path, help="folder of packed editions, one subfolder per version")
    parser.add_argument("--pack", action="append", default=[], metavar="NAME=DIR", help="one packed edition")
    parser.add_argument("--serve", metavar="VERSION", help="the version served at start (default: the lowest)")
    parser.add_argument("--manifest-fault", default="none", choices=MANIFEST_FAULTS)
    parser.add_argument("--bundle-fault", default="none", choices=BUNDLE_FAULTS)
    parser.add_argument("--rate", default="0", help="bundle bytes per second, K or M suffix; 0 = full speed")


def make_state(options):
    packs_dir = options.packs if options.packs or options.pack else default_packs_dir()
    versions = find_versions(packs_dir, options.pack)
    if not versions:
        raise ControlError(f"no packed edition in {packs_dir}; the build makes the demo edition there "
                           f"(bash tools/build.sh), or name one with --pack NAME=DIR")
    state = ContentState(versions, next(iter(versions)))
    if options.serve:
        state.serve(options.serve)
    state.set_faults(options.manifest_fault, options.bundle_fault, options.rate)
    return state, f"(serving {state.serving} of {', '.join(versions)})"


if __name__ == "__main__":
    sys.exit(main(NAME, __doc__, DEFAULT_PORT, ContentHandler, add_arguments, make_state))
