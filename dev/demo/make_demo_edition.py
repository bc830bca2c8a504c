#!/usr/bin/env python3
"""Makes the demo edition in two versions and packs each with qvl_pack:

  OUT/trees/1.0.0, OUT/trees/1.1.0   the edition's files, as installed
  OUT/packs/1.0.0, OUT/packs/1.1.0   manifest.json and chunks/<id>.bin

1.1.0 keeps the game program and most data, changes some chunks of a large
file and a few small files, adds two files and drops one, so an update shows
chunk reuse and an obsolete-file removal. Everything but the game program is
a pure function of fixed seeds: two runs make the same bytes.

  make_demo_edition.py --game PATH --packer PATH --out DIR
"""

import argparse
import functools
import random
import shutil
import subprocess
import sys
from pathlib import Path

CHUNK = 256 << 10
VERSIONS = ("1.0.0", "1.1.0")


def noise(size, seed):
    return random.Random(seed).randbytes(size)


@functools.lru_cache(maxsize=None)
def gradient(base, step):
    return bytes((base + step * (i // 16)) % 256 for i in range(4096))


def texture(size, seed):
    """Image-like: smooth gradients (they compress) with grainy blocks."""
    rng = random.Random(seed)
    out = bytearray(b"QVLTEX1\0")
    while len(out) < size:
        if rng.random() < 0.35:
            out += rng.randbytes(4096)
        else:
            out += gradient(rng.randrange(256), rng.choice((1, 2, 3)))
    return bytes(out[:size])


def tile_map(size, seed):
    """Map-like: runs of repeated tile records."""
    rng = random.Random(seed)
    out = bytearray(b"QVLMAP1\0")
    tiles = [rng.randbytes(8) for _ in range(24)]
    while len(out) < size:
        out += rng.choice(tiles) * rng.randrange(4, 64)
    return bytes(out[:size])


def with_new_chunks(data, chunk_indexes, seed):
    """`data` with the chunks at the given indexes replaced by other bytes."""
    out = bytearray(data)
    for index in chunk_indexes:
        start = index * CHUNK
        end = min(start + CHUNK, len(out))
        out[start:end] = texture(end - start, seed + index)
    return bytes(out)


README = """Quorvale - demo edition

This edition exists only on your machine: the launcher's local stand-ins
serve it, so that Install, Update, Repair and Play can be tried without the
real content network. "qvl.exe" is a small native program that opens a
window and closes on a click.
"""

GAME_INI = {
    "1.0.0": "[display]\nwidth=1920\nheight=1080\nvsync=true\n\n[audio]\nmaster=0.8\nmusic=0.6\n",
    "1.1.0": "[display]\nwidth=1920\nheight=1080\nvsync=true\nfov=90\n\n[audio]\nmaster=0.8\nmusic=0.5\nambient=0.7\n",
}

LOCALE_EN = {
    "1.0.0": "menu.play=Play\nmenu.options=Options\nregion.vale=The Vale\nregion.highlands=The Highlands\n",
    "1.1.0": "menu.play=Play\nmenu.options=Options\nregion.vale=The Vale\nregion.highlands=The Highlands\n"
             "region.ashen_coast=The Ashen Coast\nevent.winter=Winter Festival\n",
}


def edition_files(version, game):
    terrain = texture(5 * CHUNK, 11)
    files = {
        "qvl.exe": game,
        "version.txt": version.encode() + b"\n",
        "README.txt": README.encode(),
        "config/game.ini": GAME_INI[version].encode(),
        "data/locale/en.txt": LOCALE_EN[version].encode(),
        "data/textures/terrain.pak": terrain,
        "data/textures/characters.pak": texture(3 * CHUNK, 12),
        "data/textures/ui.pak": texture(CHUNK + (64 << 10), 13),
        "data/audio/ambient.bank": noise(4 * CHUNK, 21),
        "data/maps/vale.map": tile_map(CHUNK + (128 << 10), 31),
        "data/maps/highlands.map": tile_map(CHUNK, 32),
        "logs/.keep": b"",
    }
    if version == "1.0.0":
        files["data/audio/music_theme.bank"] = noise(2 * CHUNK, 22)
    else:
        files["data/textures/terrain.pak"] = with_new_chunks(terrain, (1, 3), 111)
        files["data/audio/music_winter.bank"] = noise(CHUNK + (96 << 10), 23)
        files["data/maps/ashen_coast.map"] = tile_map(CHUNK + (192 << 10), 33)
    return files


def write_tree(root, files):
    for relative, data in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--game", type=Path, required=True, help="the demo game program, installed as qvl.exe")
    parser.add_argument("--packer", type=Path, required=True, help="qvl_pack")
    parser.add_argument("--out", type=Path, required=True)
    options = parser.parse_args()

    game = options.game.read_bytes()
    for folder in ("trees", "packs"):
        shutil.rmtree(options.out / folder, ignore_errors=True)
    for version in VERSIONS:
        tree = options.out / "trees" / version
        write_tree(tree, edition_files(version, game))
        packed = subprocess.run([str(options.packer), "pack", str(tree), str(options.out / "packs" / version),
                                 "--chunk-size", "256K", "--bundle-size", "256K"],
                                capture_output=True, text=True)
        if packed.returncode != 0:
            sys.stderr.write(packed.stdout + packed.stderr)
            return 1
        print(f"demo edition {version}: {packed.stdout.strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
