"""What the stand-in tests share: the stand-ins started as real processes on
free loopback ports, requests to them, the real patch job run headless
(qvl_patch_runner), and installed trees compared with the demo edition's."""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from pathlib import Path

DEV = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("QVL_BUILD_DIR") or DEV.parent / "build")
DEMO = BUILD / "demo"
HANG_GUARD = 180  # seconds: ends a wait that would never end, not a speed target (a busy
# two-core machine runs these Python processes several times slower than an idle one)


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def fetch(url, method="GET"):
    """(status, headers, body) of a reply, whatever its status."""
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=HANG_GUARD) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class StandinProcess:
    """A stand-in script run with --port (0: a free one, read back from its
    first line); stopped with SIGTERM at the end of a with block."""

    def __init__(self, script, *arguments, port=0):
        self.process = subprocess.Popen(
            [sys.executable, str(DEV / script), "--port", str(port), "--quiet", *arguments],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.first_line = self.process.stdout.readline()
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.first_line)
        self.port = int(match.group(1)) if match else None
        self.url = f"http://127.0.0.1:{self.port}"
        self._stopped = None

    def started(self):
        return self.port is not None

    def failure(self):
        """Exit code and standard error of a stand-in that did not start."""
        _, err = self.process.communicate(timeout=HANG_GUARD)
        self._stopped = (self.process.returncode, "")
        return self.process.returncode, err

    def control(self, name, **query):
        query_text = "&".join(f"{key}={value}" for key, value in query.items())
        status, _, body = fetch(f"{self.url}/control/{name}?{query_text}", method="POST")
        if status != 200:
            raise AssertionError(f"control {name} {query}: {status} {body.decode()}")
        return json.loads(body)

    def status(self):
        return json.loads(fetch(f"{self.url}/control/status")[2])

    def stop(self):
        """Exit code and what was printed after the first line."""
        if self._stopped is None:
            if self.process.poll() is None:
                self.process.terminate()
            out, _ = self.process.communicate(timeout=HANG_GUARD)
            self._stopped = (self.process.returncode, out)
        return self._stopped

    def __enter__(self):
        if not self.started():
            code, err = self.failure()
            raise AssertionError(f"stand-in did not start (exit code {code}): {err}")
        return self

    def __exit__(self, *exc):
        self.stop()


def demo_pack(version):
    return DEMO / "packs" / version


def content_server(*arguments, port=0):
    return StandinProcess("content_server.py", "--packs", str(DEMO / "packs"), *arguments, port=port)


class PatchRun:
    """Runs the real patch job in a process of its own into one edition
    directory of a throw-away launcher folder."""

    def __init__(self):
        self._folder = tempfile.TemporaryDirectory(prefix="qvl_standins_")
        root = Path(self._folder.name)
        self.edition_dir = root / "launcher" / "qvl"
        self.app_data = root / "appdata"
        self.edition_dir.parent.mkdir()
        self.app_data.mkdir()

    def run(self, version, base_url="HTTP://unused.invalid", local_server=False):
        """The runner's completed process. A base URL with the scheme in
        capitals stays plain HTTP (only "http://" is upgraded)."""
        env = dict(os.environ)
        env.pop("QVL_LOCAL_SERVER", None)
        if local_server:
            env["QVL_LOCAL_SERVER"] = "1"
        runner = os.environ.get("QVL_PATCH_RUNNER") or str(BUILD / "tests" / "patcher_e2e" / "qvl_patch_runner")
        return subprocess.run([runner, str(self.edition_dir), "qvl", version, f"{base_url}/local.manifest",
                               f"{base_url}/chunks", str(self.app_data)],
                              capture_output=True, text=True, env=env, timeout=HANG_GUARD)

    def close(self):
        self._folder.cleanup()


BOOKKEEPING = re.compile(r"^(game\.db(-wal|-shm)?|\.qvl_patch_incomplete|\.bundles(/.*)?)$")


def tree_of(root):
    """Relative path -> bytes of the regular files under root, the patcher's
    own bookkeeping left out."""
    files = {}
    for path in Path(root).rglob("*"):
        relative = path.relative_to(root).as_posix()
        if path.is_file() and not BOOKKEEPING.match(relative):
            files[relative] = path.read_bytes()
    return files


def tree_differences(expected_root, actual_root):
    """Names of missing, extra and changed files, so a failure stays short."""
    want, have = tree_of(expected_root), tree_of(actual_root)
    return sorted([f"missing {p}" for p in want.keys() - have.keys()]
                  + [f"extra {p}" for p in have.keys() - want.keys()]
                  + [f"changed {p}" for p in want.keys() & have.keys() if want[p] != have[p]])
