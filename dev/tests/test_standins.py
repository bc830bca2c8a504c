"""The one command that starts the stand-ins: everything it started answers
while it runs and nothing is left listening after it, however it ends."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from standin_process import DEMO, DEV, HANG_GUARD, fetch, free_port, listening

STANDINS = str(DEV / "standins.py")
sys.path.insert(0, str(DEV))
import standins  # noqa: E402  (the table of stand-ins, for their port options)

# Run inside the stand-ins: each one's URL answers, the content server's
# status and the feed fully, and the launcher's local server switch is left
# alone on ports other than 8080.
CHECK_INSIDE = """
import os, socket, sys, urllib.parse, urllib.request
urllib.request.urlopen(os.environ["QVL_STANDIN_CONTENT_URL"] + "/control/status", timeout=120).read()
urllib.request.urlopen(os.environ["QVL_STANDIN_FEED_URL"], timeout=120).read()
for name, url in os.environ.items():
    if name.startswith("QVL_STANDIN_"):
        socket.create_connection(("127.0.0.1", urllib.parse.urlsplit(url).port), timeout=120).close()
sys.exit(7 if "QVL_LOCAL_SERVER" not in os.environ else 1)
"""


def wait_until(condition):
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Standins(unittest.TestCase):
    def setUp(self):
        services = standins.available_services()
        self.ports = [free_port() for _ in services]
        self.port_of = {service.name: port for service, port in zip(services, self.ports)}
        self.port_options = [f"--{name}-port={port}" for name, port in self.port_of.items()]
        self.port_options.append(f"--packs={DEMO / 'packs'}")

    def standins(self, *arguments, **popen):
        return subprocess.run([sys.executable, STANDINS, arguments[0], *self.port_options, *arguments[1:]],
                              capture_output=True, text=True, timeout=HANG_GUARD, **popen)

    def assert_nothing_listens(self):
        self.assertTrue(wait_until(lambda: not any(listening(port) for port in self.ports)),
                        f"still listening on one of {self.ports}")

    def test_run_with_a_command_passes_its_exit_code_and_stops_everything(self):
        ran = self.standins("run", "--", sys.executable, "-c", CHECK_INSIDE)
        self.assertEqual(ran.returncode, 7, ran.stdout + ran.stderr)
        self.assertIn(f"feed     http://127.0.0.1:{self.port_of['feed']}/updates?format=rss", ran.stdout)
        self.assertTrue(ran.stdout.endswith("standins: stopped\n"), ran.stdout)
        self.assert_nothing_listens()

    def test_a_command_ended_by_a_signal_ends_run_with_128_plus_the_signal(self):
        ran = self.standins("run", "--only=feed", "--", sys.executable, "-c",
                            "import os, signal; os.kill(os.getpid(), signal.SIGTERM)")
        self.assertEqual(ran.returncode, 128 + signal.SIGTERM, ran.stdout + ran.stderr)
        self.assert_nothing_listens()

    def test_a_taken_port_stops_the_stand_ins_already_started(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", self.port_of["feed"]))
            squatter.listen()
            ran = self.standins("run", "--", "true")
            self.assertEqual(ran.returncode, 1)
            self.assertIn(f"cannot listen on 127.0.0.1:{self.port_of['feed']}: the port is already in use", ran.stderr)
            self.assertFalse(listening(self.port_of["content"]), "the content server was left running")

    def test_start_status_stop_in_the_background(self):
        with tempfile.TemporaryDirectory() as state:
            started = self.standins("start", f"--state-dir={state}")
            self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
            try:
                self.assertTrue(all(listening(port) for port in self.ports))
                self.assertEqual(self.standins("start", f"--state-dir={state}").returncode, 1, "started twice")
                self.assertEqual(self.standins("status", f"--state-dir={state}").returncode, 0)
            finally:
                stopped = self.standins("stop", f"--state-dir={state}")
            self.assertEqual(stopped.returncode, 0, stopped.stdout + stopped.stderr)
            self.assert_nothing_listens()
            self.assertEqual(os.listdir(state), ["standins.log"])
            self.assertEqual(self.standins("status", f"--state-dir={state}").returncode, 1)

    def test_offer_makes_a_release_served_and_listed_and_says_why_it_cannot(self):
        self.assertIn("does not answer", self.standins("offer", "1.1.0").stderr, "offered without stand-ins")
        with tempfile.TemporaryDirectory() as state:
            started = self.standins("start", "--quiet", f"--state-dir={state}")
            self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
            try:
                for version, code, printed in [("9.9.9", 1, "cannot offer 9.9.9: the content stand-in refused it"),
                                               ("1.1.0", 0, "qvl 1.1.0 is offered")]:
                    with self.subTest(version):
                        offered = self.standins("offer", version)
                        self.assertEqual(offered.returncode, code, offered.stdout + offered.stderr)
                        self.assertIn(printed, offered.stdout + offered.stderr)
                content = json.loads(fetch(f"http://127.0.0.1:{self.port_of['content']}/control/status")[2])
                account = json.loads(fetch(f"http://127.0.0.1:{self.port_of['account']}/control/status")[2])
                self.assertEqual((content["serving"], account["editions"]), ("1.1.0", {"qvl": "1.1.0"}))
            finally:
                self.standins("stop", f"--state-dir={state}")
            log = Path(state, "standins.log").read_text()
            self.assertNotIn("/control/", log, "--quiet did not reach the stand-ins")

    def test_stand_ins_end_when_their_supervisor_is_killed(self):
        supervisor = subprocess.Popen([sys.executable, STANDINS, "run", *self.port_options],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            lines = iter(supervisor.stdout.readline, "")
            self.assertIn("standins: ready\n", lines)  # reads up to that line
            self.assertTrue(all(listening(port) for port in self.ports))
        finally:
            supervisor.send_signal(signal.SIGKILL)
            supervisor.wait()
            supervisor.stdout.close()
        self.assert_nothing_listens()


if __name__ == "__main__":
    unittest.main()
