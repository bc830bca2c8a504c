"""The launcher's local test server mode against the content server on port
8080: the demo edition installs at 1.0.0, then updates to 1.1.0 once the
server serves it, reusing what it can. Needs 127.0.0.1:8080 (the CTest
resource lock "port8080")."""

import time
import unittest

from standin_process import DEMO, HANG_GUARD, PatchRun, content_server, demo_pack, tree_differences


def content_server_on_8080():
    """Started, or the reason it could not start. Another test that does not
    take the lock may hold the port for a moment: wait for it."""
    deadline = time.monotonic() + HANG_GUARD
    while True:
        server = content_server(port=8080)
        if server.started():
            return server, None
        code, err = server.failure()
        if code != 3 or time.monotonic() > deadline:
            return None, err
        time.sleep(0.2)


class LocalServerMode(unittest.TestCase):
    def test_installs_the_demo_edition_then_updates_it(self):
        server, failure = content_server_on_8080()
        self.assertIsNotNone(server, failure)
        edition = PatchRun()
        with server:
            installed = edition.run("1.0.0", local_server=True)
            self.assertEqual(installed.returncode, 0, installed.stderr)
            self.assertIn("Local server mode enabled - using manifest from: http://127.0.0.1:8080/local.manifest",
                          installed.stdout)
            self.assertEqual(tree_differences(DEMO / "trees" / "1.0.0", edition.edition_dir), [])

            server.control("serve", version="1.1.0")
            sent_before = server.status()["requests"]["bundle_bytes"]
            updated = edition.run("1.1.0", local_server=True)
            self.assertEqual(updated.returncode, 0, updated.stderr)
            self.assertEqual(tree_differences(DEMO / "trees" / "1.1.0", edition.edition_dir), [])
            self.assertFalse((edition.edition_dir / "data/audio/music_theme.bank").exists())

            update_bytes = server.status()["requests"]["bundle_bytes"] - sent_before
            full_bytes = sum(path.stat().st_size for path in (demo_pack("1.1.0") / "chunks").iterdir())
            self.assertLess(update_bytes, full_bytes, "the update fetched the whole of 1.1.0")
        edition.close()


if __name__ == "__main__":
    unittest.main()
