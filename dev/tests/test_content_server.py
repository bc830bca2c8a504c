"""The content server stand-in as the page's tests use it: the served version
and its switch, each fault as the real patch job meets it, the slow rate, and
a clean stop."""

import http.client
import json
import re
import socket
import threading
import time
import unittest

from standin_process import (DEMO, HANG_GUARD, PatchRun, StandinProcess, content_server, demo_pack, fetch,
                             tree_differences)

server = None  # one content server for every test that does not stop it


def setUpModule():
    global server
    server = content_server().__enter__()


def tearDownModule():
    server.stop()


def largest_bundle(version):
    return max((demo_pack(version) / "chunks").iterdir(), key=lambda path: path.stat().st_size)


def bundle_bytes_sent():
    return server.status()["requests"]["bundle_bytes"]


class SharedServer(unittest.TestCase):
    def setUp(self):
        server.control("reset")
        server.control("serve", version="1.0.0")


class ServedVersion(SharedServer):
    def test_serves_the_chosen_version_and_switches_on_request(self):
        self.assertEqual(server.status()["versions"], ["1.0.0", "1.1.0"])
        self.assertEqual(fetch(server.url + "/local.manifest")[2],
                         (demo_pack("1.0.0") / "manifest.json").read_bytes())

        self.assertEqual(server.control("serve", version="1.1.0")["serving"], "1.1.0")
        manifest = fetch(server.url + "/local.manifest")[2]
        self.assertEqual(manifest, (demo_pack("1.1.0") / "manifest.json").read_bytes())
        bundle_ids = {chunk["bundle_crc"] for entry in json.loads(manifest)["manifest"] for chunk in entry["chunks"]}
        for bundle_id in sorted(bundle_ids):
            status, _, body = fetch(f"{server.url}/chunks/{bundle_id}.bin")
            self.assertEqual(status, 200, bundle_id)
            self.assertEqual(body, (demo_pack("1.1.0") / "chunks" / f"{bundle_id}.bin").read_bytes())

        status, _, body = fetch(server.url + "/control/serve?version=9.9.9", method="POST")
        self.assertEqual((status, body), (404, b"unknown version '9.9.9'; known: 1.0.0, 1.1.0\n"))
        self.assertEqual(server.status()["serving"], "1.1.0")

    def test_bundle_names_cannot_leave_the_bundle_folders(self):
        for path in ("/chunks/..%2Fmanifest.json", "/chunks/../../etc/passwd", "/chunks/x.bin/.."):
            self.assertEqual(fetch(server.url + path)[0], 404, path)


class FaultsAsThePatchJobMeetsThem(SharedServer):
    """Each switch ends a real patch run in the Error the page shows with
    Retry, and once cleared the retry installs."""

    CASES = [
        ({"manifest": "500"}, r"Failed to load manifest: Failed to download manifest: HTTP 500 Internal Server Error"),
        ({"manifest": "404"}, r"Failed to load manifest: Failed to download manifest: HTTP 404 Not Found"),
        ({"manifest": "html"}, r"Failed to load manifest: Failed to parse manifest JSON \(got HTML or invalid JSON\?\)"),
        ({"bundles": "damaged"}, r"Assembly phase failed: .*Failed to decompress chunk"),
        ({"bundles": "404"}, r"Download phase failed: .*404"),
    ]

    def test_each_fault_fails_the_run_and_a_retry_after_reset_installs(self):
        for faults, message in self.CASES:
            with self.subTest(**faults):
                edition = PatchRun()
                try:
                    server.control("faults", **faults)
                    failed = edition.run("1.0.0", base_url=server.url.upper())
                    self.assertNotEqual(failed.returncode, 0, failed.stdout)
                    self.assertRegex(failed.stderr, message)

                    server.control("reset")
                    retried = edition.run("1.0.0", base_url=server.url.upper())
                    self.assertEqual(retried.returncode, 0, retried.stderr)
                    self.assertEqual(tree_differences(DEMO / "trees" / "1.0.0", edition.edition_dir), [])
                finally:
                    edition.close()

    def test_unknown_faults_are_refused_with_the_known_ones(self):
        for query, text in (("manifest=teapot", "manifest fault 'teapot' is not one of"),
                            ("bundles=slow", "bundle fault 'slow' is not one of"),
                            ("rate=fast", "not a size: 'fast'"),
                            ("latency=5", "unknown fault latency")):
            status, _, body = fetch(f"{server.url}/control/faults?{query}", method="POST")
            self.assertEqual(status, 400, query)
            self.assertIn(text, body.decode())
        self.assertEqual(server.status()["faults"],
                         {"manifest": "none", "bundles": "none", "rate": 0, "damaged_bundle": None})


class HeldManifest(SharedServer):
    def test_a_held_manifest_request_is_answered_as_the_next_fault_says_once_the_hold_ends(self):
        for released_to, status in (("none", 200), ("500", 500)):
            with self.subTest(released_to=released_to):
                server.control("faults", manifest="hold")
                asked_before = server.status()["requests"]["manifest"]
                answers = []
                request = threading.Thread(target=lambda: answers.append(fetch(server.url + "/local.manifest")))
                request.start()
                deadline = time.monotonic() + HANG_GUARD
                while server.status()["requests"]["manifest"] == asked_before and time.monotonic() < deadline:
                    time.sleep(0.02)
                request.join(0.3)
                self.assertEqual(answers, [], "the held request was answered")
                server.control("faults", manifest=released_to)
                request.join(HANG_GUARD)
                self.assertEqual(answers[0][0], status)
                server.control("reset")


class SlowRate(SharedServer):
    def test_a_slow_reply_trickles_the_exact_bytes_and_speeds_up_when_the_rate_is_lifted(self):
        bundle = largest_bundle("1.0.0")
        server.control("faults", rate="16K")
        sent_before = bundle_bytes_sent()
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HANG_GUARD)
        connection.request("GET", f"/chunks/{bundle.stem}.bin")
        reply = connection.getresponse()
        first = reply.read(1024)
        # At 16 KiB/s the rest of a bundle of a hundred KiB and more is still to come.
        self.assertLess(bundle_bytes_sent() - sent_before, bundle.stat().st_size)
        server.control("faults", rate="0")
        self.assertEqual(first + reply.read(), bundle.read_bytes())
        connection.close()

    def test_a_transfer_cut_by_the_client_ends_its_count_once_the_server_notices(self):
        bundle = largest_bundle("1.0.0")
        server.control("faults", rate="4K")
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HANG_GUARD)
        connection.request("GET", f"/chunks/{bundle.stem}.bin")
        connection.getresponse().read(1024)
        self.assertEqual(server.status()["requests"]["bundle_transfers"], 1)
        connection.sock.shutdown(socket.SHUT_RDWR)
        connection.close()
        deadline = time.monotonic() + HANG_GUARD
        while server.status()["requests"]["bundle_transfers"] != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(server.status()["requests"]["bundle_transfers"], 0)
        server.control("faults", rate="0")

    def test_clients_that_hang_up_mid_reply_leave_the_server_serving(self):
        bundle = largest_bundle("1.0.0")
        server.control("faults", rate="64K")
        for _ in range(3):
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=HANG_GUARD)
            connection.request("GET", f"/chunks/{bundle.stem}.bin")
            connection.getresponse().read(512)
            connection.close()  # as a cancelled download does
        server.control("reset")
        self.assertEqual(fetch(f"{server.url}/chunks/{bundle.stem}.bin")[2], bundle.read_bytes())


def read_cut_short(url):
    try:
        fetch(url)
    except http.client.IncompleteRead:
        pass  # what a stopping server leaves


class Lifecycle(unittest.TestCase):
    def test_sigterm_in_the_middle_of_a_slow_reply_stops_at_once_and_cleanly(self):
        bundle = largest_bundle("1.0.0")
        with content_server("--rate", "1K") as slow:
            reading = threading.Thread(target=read_cut_short, args=(f"{slow.url}/chunks/{bundle.stem}.bin",),
                                       daemon=True)
            reading.start()
            while slow.status()["requests"]["bundles"] == 0:
                time.sleep(0.01)
            code, out = slow.stop()
        self.assertEqual(code, 0)
        self.assertEqual(out, "content server: stopped\n")

    def test_a_taken_port_is_named_in_a_clear_message(self):
        second = content_server(port=server.port)
        self.assertFalse(second.started())
        code, err = second.failure()
        self.assertEqual(code, 3)
        self.assertIn(f"cannot listen on 127.0.0.1:{server.port}: the port is already in use", err)

    def test_without_packed_editions_it_says_where_it_looked(self):
        code, err = StandinProcess("content_server.py", "--packs", "/nonexistent/packs").failure()
        self.assertEqual(code, 2)
        self.assertRegex(err, re.escape("no packed edition in /nonexistent/packs"))


if __name__ == "__main__":
    unittest.main()
