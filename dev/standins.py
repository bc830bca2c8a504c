#!/usr/bin/env python3
"""Starts the local stand-ins together, on 127.0.0.1, and stops all of them.

  standins.py run [OPTIONS] [-- COMMAND ARG...]
      Starts every stand-in and waits until each listens. With a command, runs
      it (QVL_LOCAL_SERVER=1 and the stand-ins' URLs in its environment) and
      stops everything when it exits, with its exit code; without one, runs
      until Ctrl-C or SIGTERM. A stand-in that cannot start (a port taken)
      stops the others, and nothing is left listening.
  standins.py start [OPTIONS]    the same in the background (log and pid file
                                 in the state folder)
  standins.py stop               stops what start started
  standins.py status             says what runs, and where
  standins.py offer VERSION [--slug SLUG]
                                 a release of the demo edition: the content
                                 server serves VERSION and the account service
                                 lists it for SLUG (qvl), so the launcher
                                 offers Update

OPTIONS: --content-port N (8080)  --feed-port N (8091)  --account-port N (8090)
         --packs DIR  --serve VERSION  --only NAME[,NAME]  --quiet (no line per
         request)  --state-dir DIR (build/standins)

Each stand-in is a script beside this one that takes --port and serves until
SIGTERM; the table SERVICES names them (the account service only where its
script is present). Control requests go to each one directly (dev/README.md).
"""

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from standin_http import port_taken_text

HERE = Path(__file__).resolve().parent
LOOPBACK = "127.0.0.1"
READY_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0


@dataclass
class Service:
    name: str
    script: str
    default_port: int
    env_name: str  # the URL given to a command run inside: QVL_STANDIN_<env_name>_URL
    url_path: str = ""
    arguments: Callable = field(default=lambda options: [])  # more arguments, from the options
    optional: bool = False  # started only where its script exists


SERVICES = [
    Service("content", "content_server.py", 8080, "CONTENT",
            arguments=lambda o: (["--packs", str(o.packs)] if o.packs else [])
                                + (["--serve", o.serve] if o.serve else [])),
    Service("feed", "news_feed.py", 8091, "FEED", url_path="/updates?format=rss"),
    # The page's account service, whose development default is port 8090.
    Service("account", "account_service.py", 8090, "ACCOUNT", url_path="/api", optional=True),
]


def build_dir():
    return Path(os.environ.get("QVL_BUILD_DIR") or HERE.parent / "build")


def port_of(options, service):
    return getattr(options, f"{service.name}_port")


def url_of(options, service):
    return f"http://{LOOPBACK}:{port_of(options, service)}{service.url_path}"


def available_services():
    return [s for s in SERVICES if not s.optional or (HERE / s.script).is_file()]


def chosen_services(options):
    if not options.only:
        return available_services()
    names = options.only.split(",")
    unknown = set(names) - {s.name for s in available_services()}
    if unknown:
        raise SystemExit(f"standins: unknown stand-in {', '.join(sorted(unknown))}; "
                         f"known: {', '.join(s.name for s in available_services())}")
    return [s for s in available_services() if s.name in names]


def end_with_parent():
    """In a child: SIGTERM when the supervisor dies, even by SIGKILL."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)


def port_free(port):
    """Whether a server could bind the port now (as the stand-ins do, with
    SO_REUSEADDR, so a closed connection's TIME_WAIT does not count)."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((LOOPBACK, port))
            return True
        except OSError:
            return False


def listening(port):
    try:
        with socket.create_connection((LOOPBACK, port), timeout=0.5):
            return True
    except OSError:
        return False


class Supervisor:
    """Owns the stand-in processes it started, and nothing else."""

    def __init__(self, options):
        self.options = options
        self.running = []  # (service, process)
        self.stop_requested = False

    def start_all(self):
        """True when every stand-in listens; otherwise all are stopped again."""
        for service in chosen_services(self.options):
            # Checked first: a port that answers already would pass for a ready stand-in.
            if not port_free(port_of(self.options, service)):
                print(port_taken_text(service.name, port_of(self.options, service)), file=sys.stderr)
                self.stop_all()
                return False
            command = [sys.executable, str(HERE / service.script), "--port", str(port_of(self.options, service))]
            if self.options.quiet:
                command.append("--quiet")
            process = subprocess.Popen(command + service.arguments(self.options), stdin=subprocess.DEVNULL,
                                       preexec_fn=end_with_parent)
            self.running.append((service, process))
            if not self.wait_until_listening(service, process):
                self.stop_all()
                return False
        return True

    def wait_until_listening(self, service, process):
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline and not self.stop_requested:
            if process.poll() is not None:
                print(f"standins: {service.name} did not start (exit code {process.returncode})", file=sys.stderr)
                return False
            if listening(port_of(self.options, service)):
                return True
            time.sleep(0.05)
        if not self.stop_requested:
            print(f"standins: {service.name} did not listen within {READY_TIMEOUT:.0f} s", file=sys.stderr)
        return False

    def first_ended(self):
        for service, process in self.running:
            if process.poll() is not None:
                return service, process
        return None

    def stop_all(self):
        for _, process in self.running:
            if process.poll() is None:
                process.terminate()
        deadline = time.monotonic() + STOP_TIMEOUT
        for service, process in self.running:
            try:
                process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                print(f"standins: {service.name} ignored SIGTERM; killing it", file=sys.stderr)
                process.kill()
                process.wait()
        self.running = []


def describe(options):
    lines = ["standins: ready"]
    for service in chosen_services(options):
        lines.append(f"  {service.name:8} {url_of(options, service)}")
    lines.append(f"  control requests (switch versions, faults, feed modes): {HERE / 'README.md'}")
    return "\n".join(lines)


def command_environment(options):
    env = dict(os.environ)
    for service in chosen_services(options):
        env[f"QVL_STANDIN_{service.env_name}_URL"] = url_of(options, service)
    content = next((s for s in chosen_services(options) if s.name == "content"), None)
    if content is not None and port_of(options, content) == 8080:
        env["QVL_LOCAL_SERVER"] = "1"  # the launcher's local server is always port 8080
    return env


def shell_exit_code(returncode):
    """A command's exit code as a shell gives it: 128 + N when signal N ended it."""
    return returncode if returncode >= 0 else 128 - returncode


def run(options):
    supervisor = Supervisor(options)

    def request_stop(signum, frame):
        supervisor.stop_requested = True

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, request_stop)
    if not supervisor.start_all():
        return 1
    print(describe(options), flush=True)
    if options.ready_file:
        Path(options.ready_file).write_text(describe(options) + "\n")

    command = None
    if options.command:
        try:
            command = subprocess.Popen(options.command, env=command_environment(options),
                                       preexec_fn=end_with_parent)
        except OSError as error:
            print(f"standins: cannot run {options.command[0]}: {error.strerror}", file=sys.stderr)
            supervisor.stop_all()
            return 127
    exit_code = 0
    while not supervisor.stop_requested:
        if command is not None and command.poll() is not None:
            exit_code = shell_exit_code(command.returncode)
            break
        ended = supervisor.first_ended()
        if ended is not None:
            print(f"standins: {ended[0].name} ended unexpectedly (exit code {ended[1].returncode}); "
                  f"stopping the others", file=sys.stderr)
            exit_code = 1
            break
        time.sleep(0.1)
    if command is not None and command.poll() is None:
        command.terminate()
        try:
            command.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            command.kill()
            command.wait()
        exit_code = exit_code or shell_exit_code(command.returncode)
    supervisor.stop_all()
    print("standins: stopped", flush=True)
    return exit_code


# ---- background mode: a `run` in a session of its own, found by its pid file ----

def state_paths(options):
    folder = Path(options.state_dir) if options.state_dir else build_dir() / "standins"
    return folder, folder / "standins.pid", folder / "standins.log", folder / "ready"


def running_pid(pid_file):
    """The pid in the file if that process is still a stand-in supervisor."""
    try:
        pid = int(pid_file.read_text().strip())
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    except (OSError, ValueError):
        return None
    return pid if b"standins.py" in cmdline else None


def start(options):
    folder, pid_file, log_file, ready_file = state_paths(options)
    folder.mkdir(parents=True, exist_ok=True)
    pid = running_pid(pid_file)
    if pid is not None:
        print(f"standins: already running (pid {pid}); stop them with: python3 {__file__} stop", file=sys.stderr)
        return 1
    ready_file.unlink(missing_ok=True)
    forwarded = [f"--{s.name}-port={port_of(options, s)}" for s in SERVICES]
    for name in ("packs", "serve", "only"):
        if getattr(options, name):
            forwarded.append(f"--{name}={getattr(options, name)}")
    if options.quiet:
        forwarded.append("--quiet")
    with open(log_file, "wb") as log:
        process = subprocess.Popen([sys.executable, __file__, "run", "--ready-file", str(ready_file)] + forwarded,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    pid_file.write_text(f"{process.pid}\n")
    deadline = time.monotonic() + READY_TIMEOUT * (len(chosen_services(options)) + 1)
    while not ready_file.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            if process.poll() is None:
                process.terminate()
                process.wait()
            pid_file.unlink(missing_ok=True)
            sys.stderr.write(log_file.read_text(errors="replace"))
            print("standins: did not start", file=sys.stderr)
            return 1
        time.sleep(0.05)
    print(ready_file.read_text(), end="")
    print(f"  (pid {process.pid}, log {log_file}; stop with: python3 {__file__} stop)")
    return 0


def stop(options):
    _, pid_file, _, ready_file = state_paths(options)
    pid = running_pid(pid_file)
    if pid is None:
        pid_file.unlink(missing_ok=True)
        print("standins: not running")
        return 0
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_TIMEOUT * 3
    while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    if Path(f"/proc/{pid}").exists():
        print(f"standins: pid {pid} did not stop", file=sys.stderr)
        return 1
    pid_file.unlink(missing_ok=True)
    ready_file.unlink(missing_ok=True)
    print("standins: stopped")
    return 0


def status(options):
    _, pid_file, log_file, ready_file = state_paths(options)
    pid = running_pid(pid_file)
    if pid is None:
        print("standins: not running")
        return 1
    print(ready_file.read_text() if ready_file.exists() else "standins: starting\n", end="")
    print(f"  (pid {pid}, log {log_file})")
    return 0


# ---- a release of the demo edition, through the running stand-ins' control requests ----

def control(options, service_name, request, query):
    """None when the stand-in honoured the request, else why not."""
    service = next(s for s in SERVICES if s.name == service_name)
    url = f"http://{LOOPBACK}:{port_of(options, service)}/control/{request}?{urllib.parse.urlencode(query)}"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="POST"), timeout=10):
            return None
    except urllib.error.HTTPError as error:
        return f"the {service.name} stand-in refused it: {error.read().decode(errors='replace').strip()}"
    except OSError as error:
        return (f"the {service.name} stand-in does not answer on {LOOPBACK}:{port_of(options, service)} "
                f"({getattr(error, 'reason', error)}); are the stand-ins running?")


def offer(options):
    # The content server first: it refuses a version it has no pack of.
    for service_name, request, query in [("content", "serve", {"version": options.version}),
                                         ("account", "edition", {"slug": options.slug, "version": options.version})]:
        refusal = control(options, service_name, request, query)
        if refusal:
            print(f"standins: cannot offer {options.version}: {refusal}", file=sys.stderr)
            return 1
    print(f"standins: {options.slug} {options.version} is offered: the launcher shows Update "
          f"once it next asks for the edition list (Play asks first)")
    return 0


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=("run", "start", "stop", "status", "offer"))
    parser.add_argument("version", nargs="?", help="offer: the version of the demo edition to offer")
    parser.add_argument("--slug", default="qvl", help="offer: the edition (default qvl)")
    parser.add_argument("--quiet", action="store_true", help="no line per request from the stand-ins")
    for service in SERVICES:
        parser.add_argument(f"--{service.name}-port", type=int, default=service.default_port, metavar="N")
    parser.add_argument("--packs", type=Path, help="packed editions for the content server (default: the demo)")
    parser.add_argument("--serve", metavar="VERSION", help="the version the content server serves first")
    parser.add_argument("--only", metavar="NAMES", help="start only these stand-ins, comma-separated")
    parser.add_argument("--state-dir", help="where start keeps its pid and log files")
    parser.add_argument("--ready-file", help=argparse.SUPPRESS)
    command = []
    if "--" in argv:
        split = argv.index("--")
        argv, command = argv[:split], argv[split + 1:]
    options = parser.parse_intermixed_args(argv)
    options.command = command
    if command and options.action != "run":
        parser.error("only run takes a command")
    if (options.version is not None) != (options.action == "offer"):
        parser.error("offer, and only offer, takes a version")
    return options


def main(argv=None):
    options = parse(sys.argv[1:] if argv is None else argv)
    return {"run": run, "start": start, "stop": stop, "status": status, "offer": offer}[options.action](options)


if __name__ == "__main__":
    sys.exit(main())
