#!/usr/bin/python3
"""Makes the README's pictures of the launcher's screens from the tour's
screenshots (bash tools/run.sh --tour): two thirds of their size, 128 colours, into
docs/screens/.

    /usr/bin/python3 tools/readme_screens.py [--tour build/tour] [--out docs/screens]"""
import argparse
import os
import sys

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# README picture <- the tour's screenshot of that screen.
SCREENS = {
    "sign-in.png": "01-sign-in-form.png",
    "main-installing.png": "03-install-progress.png",
    "main-ready.png": "03-install.png",
    "game-running.png": "04-play-running.png",
    "update-offered.png": "05-update-offered.png",
    "update-overlay.png": "08-self-update-available.png",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tour", default=os.path.join(ROOT, "build", "tour"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "screens"))
    options = parser.parse_args()
    missing = [shot for shot in SCREENS.values() if not os.path.isfile(os.path.join(options.tour, shot))]
    if missing:
        sys.exit(f"readme_screens: {options.tour} lacks {', '.join(missing)}; take the tour first (bash tools/run.sh --tour)")
    os.makedirs(options.out, exist_ok=True)
    for picture, shot in SCREENS.items():
        with Image.open(os.path.join(options.tour, shot)) as image:
            small = image.convert("RGB").resize((image.width * 2 // 3, image.height * 2 // 3), Image.LANCZOS)
            small.quantize(colors=128, dither=Image.Dither.NONE).save(os.path.join(options.out, picture), optimize=True)
        print(f"{picture} <- {shot}")


if __name__ == "__main__":
    main()
