"""The demo edition's stand-in game as the launcher starts it: in the edition
directory, with "--token" and the token; it names the version it finds
there and never prints the token whole."""

import os
import subprocess
import unittest

from standin_process import BUILD, DEMO, HANG_GUARD


def start_game(version, *arguments):
    """The program the tree holds as qvl.exe (the tree's copy has no execute
    bit, as an installed one has none until the launcher adds it)."""
    env = dict(os.environ, QVL_DEMO_GAME_SECONDS="0")
    tree = DEMO / "trees" / version
    game = BUILD / "dev" / "qvl_demo_game"
    assert game.read_bytes() == (tree / "qvl.exe").read_bytes()
    return subprocess.run([str(game), *arguments], cwd=tree, env=env,
                          capture_output=True, text=True, timeout=HANG_GUARD)


class DemoGame(unittest.TestCase):
    def test_prints_its_arguments_with_the_token_shortened(self):
        token = "f3a9c2e1-7b4d-4e8a-9c1f-2d6b8e0a5c73"
        cases = [
            (["--token", token], ["argument 1: --token", "argument 2: f3a9\u2026 (36 characters)"]),
            (["--token", "short"], ["argument 1: --token", "argument 2: (5 characters)"]),
            (["--token", ""], ["argument 1: --token", "argument 2: (empty)"]),
        ]
        for arguments, lines in cases:
            with self.subTest(arguments=arguments):
                game = start_game("1.1.0", *arguments)
                self.assertEqual(game.returncode, 0, game.stderr)
                printed = game.stdout.splitlines()
                self.assertEqual(printed[0], f"Quorvale (demo) 1.1.0 started in {DEMO / 'trees' / '1.1.0'}")
                self.assertEqual(printed[1:], lines)
                self.assertNotIn(token, game.stdout)


if __name__ == "__main__":
    unittest.main()
