#!/usr/bin/python3
"""Puts the page's images together as the page lays them out on its 970 × 700
surface, with sample texts, so the art can be judged as a player sees it:
build/art-preview/*.png. The page itself is the reference; this only mimics
its layout closely enough to judge colours, contrast and fit.

    /usr/bin/python3 tools/art_preview.py [--images ui/public] [--out build/art-preview]"""
import argparse
import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
SANS_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
W, H = 970, 700
WHITE = (255, 255, 255, 255)


def font(size, bold=False):
    return ImageFont.truetype(SANS_BOLD if bold else SANS, size)


class Page:
    def __init__(self, images):
        self.images = images
        self.surface = Image.new("RGBA", (W, H), (0, 0, 0, 255))

    def image(self, name):
        return Image.open(os.path.join(self.images, name)).convert("RGBA")

    def background(self, name, box, size=None, repeat=True, centred=False):
        """A CSS background: image drawn at `size`, repeated over the box or
        centred in it, clipped by the box."""
        x, y, w, h = [int(round(v)) for v in box]
        if w <= 0 or h <= 0:
            return
        img = self.image(name)
        if size:
            sw, sh = size
            img = img.resize((int(round(sw)), int(round(sh))), Image.LANCZOS)
        layer = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        if centred:
            layer.paste(img, ((w - img.width) // 2, (h - img.height) // 2))
        else:
            # copies beside the first show only where the box is larger than the image
            for ty in range(0, h, img.height) if repeat else (0,):
                for tx in range(0, w, img.width) if repeat else (0,):
                    layer.paste(img, (tx, ty))
        self.surface.alpha_composite(layer, (x, y))

    def fill(self, colour):
        self.surface.alpha_composite(Image.new("RGBA", (W, H), colour))

    def text(self, xy, text, size, colour=WHITE, bold=False, anchor="la", underline=False):
        draw = ImageDraw.Draw(self.surface)
        f = font(size, bold)
        draw.text(xy, text, font=f, fill=colour, anchor=anchor)
        if underline:
            left, top, right, bottom = draw.textbbox(xy, text, font=f, anchor=anchor)
            draw.line([(left, bottom + 1), (right, bottom + 1)], fill=colour, width=1)

    def big_button(self, x, y, label, pressed=False):
        self.background("DownloadPressed2.png" if pressed else "Download.png", (x, y, 288, 88), centred=True)
        self.text((x + 144, y + 44), label, 16, anchor="mm")

    def small_button(self, x, y, label):
        self.background("Download.png", (x, y, 100, 40), size=(100, 30), centred=True)
        self.text((x + 50, y + 20), label, 12, anchor="mm")

    def progress_bar(self, x, y, percent, message1="", message2=""):
        x, y = int(round(x)), int(round(y))
        fill_w = percent / 100 * 600
        if percent > 0 or message1 or message2:
            top = y - 25 if message1 and message2 else y - 16
            self.text((x + 5, top), message1, 13)
            if message2:
                self.text((x + 5, top + 16), message2, 13)
        # fill and the highlight inside it, both clipped to the filled width
        fill = Page.__new__(Page)
        fill.images = self.images
        fill.surface = Image.new("RGBA", (600, 50), (0, 0, 0, 0))
        fill.background("Bar.png", (0, 0, 600, 50), size=(600, 50 * 600 / 575))
        fill.background("BarProgressAnimate.png", (-300 + 8 * percent, 5, 231, 50))
        fill.surface = fill.surface.crop((0, 0, max(1, int(round(fill_w))), 50))
        if fill_w >= 1:
            self.surface.alpha_composite(fill.surface, (x + 5, y + 5))
        self.background("BarFrame.png", (x, y, 610, 60))
        self.background("Shine.png", (x + 5, y, 600, 55), size=(600, 50))
        self.background("BarTextureAnimate.png", (x + 5, y, fill_w, 50), size=(600, 101 * 600 / 655))

    def dropdown(self, x, bottom, label, open_rows=()):
        top = H - bottom - 35
        self.background("DropdownBG.png", (x, top, 260, 35))
        self.background("Arrow.png", (x + 9, top + 9, 18, 18))
        self.text((x + 40, top + 5 + 12), label, 11, anchor="lm")
        if open_rows:
            # the list opens upwards over the header's top edge (z-index 1)
            n = len(open_rows)
            list_h = min(min(n, 3) * 24 + 10, 85)
            list_top = H - bottom - 30 - list_h
            self.background("DropUp.png", (x - 2, list_top, 260, list_h))
            for i, row in enumerate(open_rows[:3]):
                self.text((x - 2 + 40, list_top + 10 + 24 * i + 12), row, 11, anchor="lm")

    def news(self, items):
        self.background("Notes.png", (587, 37, 346, 526))
        self.text((655, 68), "News", 17, underline=True)
        self.text((789, 68), "Patch Notes", 17)
        y = 125
        draw = ImageDraw.Draw(self.surface)
        for title, date in items:
            self.text((625, y + 2), title, 13, (0xf2, 0xe1, 0xb6, 255), bold=True)
            self.text((625, y + 20), date, 11, (0xd1, 0xcb, 0xbc, 255))
            self.text((887, y + 20), "> Read More", 11, (0xed, 0xed, 0xed, 255), anchor="ra", underline=True)
            draw.line([(625, y + 38), (887, y + 38)], fill=(0x55, 0x55, 0x55, 255))
            y += 42

    def save(self, path):
        self.surface.convert("RGB").save(path)


NEWS = [("Patch 0.23: The Sunken Vaults", "12/14/2025 3:05 PM"),
        ("Closed testing weekend annou...", "12/10/2025 6:00 PM"),
        ("Developer diary: arcane forges", "12/02/2025 11:30 AM"),
        ("Server maintenance on Thursday", "11/27/2025 9:00 AM"),
        ("Winter festival returns", "11/20/2025 4:45 PM"),
        ("Known issues and workarounds", "11/12/2025 1:15 PM"),
        ("Patch 0.22.12 notes", "11/05/2025 8:20 PM"),
        ("Community screenshot contest", "10/30/2025 2:00 PM"),
        ("Launcher v21 is out", "10/21/2025 10:10 AM")]


def login(page):
    page.background("GameBackground.png", (0, 0, W, H), size=(W, H))
    page.fill((0, 0, 0, 0xBB))
    x, y = 170, 250
    draw = ImageDraw.Draw(page.surface)
    page.text((x, y), "Email", 16)
    draw.rounded_rectangle([x, y + 32, x + 589, y + 72], 8, fill=(255, 255, 255, 255))
    page.text((x + 19, y + 43), "player@example.com", 16, (15, 15, 15, 255))
    page.text((x, y + 80), "Password", 16)
    draw.rounded_rectangle([x, y + 112, x + 589, y + 152], 8, fill=(255, 255, 255, 255))
    page.text((x + 19, y + 123), "\u2022" * 10, 16, (15, 15, 15, 255))
    draw.rectangle([x, y + 166, x + 13, y + 179], fill=(255, 255, 255, 255))
    page.text((x + 22, y + 163), "Remember Password", 16)
    page.text((x + 315, y + 200), "Wrong e-mail or password.", 16, (255, 60, 60, 255), anchor="ma")
    page.big_button(x + 171, y + 226, "Login")
    notice = ("PLEASE NOTE: By registering for, downloading, or logging into Quorvale, you acknowledge your "
              "understanding that this game is in early development and not in Early Access, or other form "
              "indicative of the game being in a ready-for-release state.")
    words, lines, line = notice.split(), [], ""
    for word in words:
        if font(12).getlength(line + " " + word) > 620:
            lines.append(line)
            line = word
        else:
            line = (line + " " + word).strip()
    lines.append(line)
    for i, text in enumerate(lines):
        page.text((x + 315, y + 322 + 16 * i), text, 12, anchor="ma")
    page.text((x + 315, y + 380), "Launcher v21", 16, anchor="ma")


def main_screen(page, percent=None, pressed=False, dropdown_open=0):
    page.background("LauncherBackground.png", (0, 0, W, H))
    page.small_button(W - 30 - 100, 10, "Logout")
    page.news(NEWS)
    rows = ("Quorvale - Closed Testing", "Quorvale - Staging", "Quorvale - Development")[:dropdown_open]
    page.dropdown(40, 145, "Quorvale", rows)
    if percent is None:
        page.big_button(30, H - 25 - 88, "Play", pressed)
        page.big_button(W - 30 - 288, H - 25 - 88, "Repair")
    else:
        page.big_button(30, H - 25 - 88, "Cancel", pressed)
        m1 = "Downloading: 412.3 MB / 1114.5 MB (8.4 MB/s)" if percent < 100 else "Download complete."
        m2 = "Assembling: 118 / 532 files (2 minutes remaining)" if percent < 100 else "Assembly complete. "
        page.progress_bar(W - 30 - 610, H - 40 - 60, percent, m1, m2)


def game_running(page):
    page.background("GameBackground.png", (0, 0, W, H), size=(W, H))
    page.fill((0, 0, 0, 0xBB))
    page.text((W / 2, H / 2), "Game is running", 16, anchor="mm")


def overlay(page):
    main_screen(page)
    page.fill((0, 0, 0, int(0.9 * 255)))
    page.text((W / 2, 200), "Updating Launcher", 28, bold=True, anchor="ma")
    page.text((W / 2, 268), "Downloading update...", 16, (0xcc, 0xcc, 0xcc, 255), anchor="ma")
    page.progress_bar((W - 610) / 2, 330, 15, "1.5 MB / 10.0 MB (512.0 KB/s)", " (17 seconds remaining)")
    page.small_button((W - 100) // 2, 470, "Quit")
    page.text((W / 2, 540), "The launcher must be updated before you can continue.", 12, (0x88, 0x88, 0x88, 255),
              anchor="ma")


def bars(page):
    """Every layer of the bar at a range of percentages, on the main background."""
    page.background("LauncherBackground.png", (0, 0, W, H))
    page.fill((0, 0, 0, 120))
    for i, percent in enumerate((0, 1, 5, 20, 37, 50, 75, 99, 100)):
        page.progress_bar(180, 40 + 72 * i, percent, f"{percent} %")


SCREENS = {
    "login": login,
    "main": main_screen,
    "main-pressed-dropdown": lambda p: main_screen(p, pressed=True, dropdown_open=3),
    "main-dropdown-1": lambda p: main_screen(p, dropdown_open=1),
    "main-0": lambda p: main_screen(p, 0),
    "main-37": lambda p: main_screen(p, 37),
    "main-100": lambda p: main_screen(p, 100),
    "game-running": game_running,
    "update-overlay": overlay,
    "bars": bars,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", default=os.path.join(ROOT, "ui", "public"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "art-preview"))
    parser.add_argument("screens", nargs="*", default=list(SCREENS))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name in args.screens:
        page = Page(args.images)
        SCREENS[name](page)
        page.save(os.path.join(args.out, name + ".png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
