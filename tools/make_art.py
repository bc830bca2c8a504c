#!/usr/bin/python3
"""Paints every image of the launcher page into ui/public: the two backgrounds,
the button plaques, the edition chooser, the news frame, the progress bar's
layers and the favicon. One look throughout: a moonlit night in deep blues and
violets, gold metalwork, arcane cyan light.

Everything is drawn here from fixed seeds, with no network and no clock, so a
run always gives the same pictures. The output is committed; run this again
after changing it, and `--check` tells whether the committed files are still
what this script paints.

    /usr/bin/python3 tools/make_art.py            # write ui/public/*.png and the favicon
    /usr/bin/python3 tools/make_art.py --out DIR  # write elsewhere
    /usr/bin/python3 tools/make_art.py --check    # compare with the committed files

Needs Debian's python3-numpy, python3-pil, python3-cairo and fonts-linuxlibertine."""
import argparse
import math
import os
import sys
import tempfile

import cairo
import numpy as np
from PIL import Image, ImageDraw, ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PUBLIC = os.path.join(ROOT, "ui", "public")
WORDMARK_FONT = "/usr/share/fonts/opentype/linux-libertine/LinLibertine_RB.otf"
FAVICON = "quorvale.svg"


# ---------------------------------------------------------------- colour and pixels

def rgb(hex_text):
    return np.array([int(hex_text[i:i + 2], 16) for i in (1, 3, 5)], np.float64) / 255


def ramp(t, stops):
    """Maps values in [0, 1] through a colour gradient given as (position, "#rrggbb")."""
    positions = [p for p, _ in stops]
    colours = np.array([rgb(c) for _, c in stops])
    return np.stack([np.interp(t, positions, colours[:, i]) for i in range(3)], axis=-1)


def smoothstep(edge0, edge1, x):
    t = np.clip((x - edge0) / (edge1 - edge0), 0.0, 1.0)
    return t * t * (3 - 2 * t)


def mix(a, b, t):
    """Blends a to b; a plane of weights blends colours pixel by pixel."""
    t = np.asarray(t, np.float64)
    if t.ndim >= 2 and (np.ndim(a) in (1, t.ndim + 1) or np.ndim(b) in (1, t.ndim + 1)):
        t = t[..., None]
    return a * (1 - t) + b * t


def screen(base, light):
    return 1 - (1 - base) * (1 - np.clip(light, 0, 1))


def _box(a, r, axis, mode):
    pad = [(0, 0)] * a.ndim
    pad[axis] = (r + 1, r)
    padded = np.pad(a, pad, mode=mode)
    summed = np.cumsum(padded, axis=axis)
    n = a.shape[axis]
    hi = np.take(summed, np.arange(2 * r + 1, 2 * r + 1 + n), axis=axis)
    lo = np.take(summed, np.arange(0, n), axis=axis)
    return (hi - lo) / (2 * r + 1)


def blur(a, sigma, mode="edge", axes=(0, 1)):
    """Three box passes: close enough to a Gaussian of the given sigma, and fast."""
    if sigma <= 0:
        return a
    r = max(1, int(round((math.sqrt(4 * sigma * sigma + 1) - 1) / 2)))
    out = a.astype(np.float64)
    for axis in axes:
        for _ in range(3):
            out = _box(out, r, axis, mode)
    return out


class Canvas:
    """Straight-alpha RGBA in floats; `paint` puts a colour over what is there."""

    def __init__(self, w, h, colour=None, alpha=0.0):
        self.w, self.h = w, h
        self.rgb = np.zeros((h, w, 3))
        if colour is not None:
            self.rgb[:] = colour
        self.a = np.full((h, w), float(alpha))
        self.opaque = alpha >= 1  # a background: nothing behind it shows, so alpha need not be kept

    def paint(self, colour, alpha):
        alpha = np.clip(alpha, 0, 1)
        if self.opaque:
            self.rgb += (colour - self.rgb) * alpha[..., None]
            return
        colour = np.broadcast_to(colour, self.rgb.shape)
        out_a = alpha + self.a * (1 - alpha)
        safe = np.where(out_a > 0, out_a, 1)[..., None]
        self.rgb = (colour * alpha[..., None] + self.rgb * (self.a * (1 - alpha))[..., None]) / safe
        self.a = out_a

    def glow(self, colour, strength):
        """Adds light: brightens what is there and makes the light itself visible."""
        strength = np.clip(strength, 0, 1)
        lit = screen(self.rgb, colour * strength[..., None])
        if self.opaque:
            self.rgb[...] = lit
            return
        self.rgb = mix(self.rgb, lit, self.a)
        self.paint(colour, strength * (1 - self.a))

    def rows(self, top, bottom, left=0, right=None):
        """A part of an opaque canvas, painted in place: work only where a
        layer shows, or where a later layer does not cover it anyway."""
        right = self.w if right is None else right
        part = Canvas.__new__(Canvas)
        part.w, part.h = right - left, bottom - top
        part.rgb, part.a = self.rgb[top:bottom, left:right], self.a[top:bottom, left:right]
        part.opaque = True
        return part

    def image(self, with_alpha):
        rgb8 = np.clip(np.round(self.rgb * 255), 0, 255).astype(np.uint8)
        if not with_alpha:
            return Image.fromarray(rgb8, "RGB")
        a8 = np.clip(np.round(self.a * 255), 0, 255).astype(np.uint8)
        rgb8[a8 == 0] = 0
        return Image.fromarray(np.dstack([rgb8, a8]), "RGBA")


# ---------------------------------------------------------------- noise

def value_noise(rng, h, w, cells_y, cells_x, rows=slice(None), cols=slice(None)):
    """Smooth noise over an h × w picture; `rows` and `cols` pick the part to
    evaluate (the same values the whole picture would have there)."""
    grid = rng.random((cells_y + 2, cells_x + 2))
    ys = (np.arange(h) * (cells_y / h))[rows]
    xs = (np.arange(w) * (cells_x / w))[cols]
    y0, x0 = ys.astype(int), xs.astype(int)
    fy = smoothstep(0, 1, ys - y0)[:, None]
    fx = smoothstep(0, 1, xs - x0)[None, :]
    across = grid[:, x0] * (1 - fx) + grid[:, x0 + 1] * fx
    return across[y0] * (1 - fy) + across[y0 + 1] * fy


def fbm(rng, h, w, cells_y, cells_x, octaves=5, gain=0.5, rows=slice(None), cols=slice(None)):
    total = 0.0
    amp, norm = 1.0, 0.0
    for _ in range(octaves):
        total = total + amp * value_noise(rng, h, w, max(1, cells_y), max(1, cells_x), rows, cols)
        norm += amp
        amp *= gain
        cells_y, cells_x = cells_y * 2, cells_x * 2
    return total / norm


def fbm_at(rng, u, v, octaves=4, gain=0.5):
    """Fractal value noise at arbitrary points (u, v), in cells of the first octave."""
    total = np.zeros(np.broadcast(u, v).shape)
    amp, norm, scale = 1.0, 0.0, 1.0
    for _ in range(octaves):
        grid = rng.random((64, 64))
        x, y = u * scale, v * scale
        x0, y0 = np.floor(x), np.floor(y)
        fx, fy = smoothstep(0, 1, x - x0), smoothstep(0, 1, y - y0)
        i0, j0 = x0.astype(int) % 64, y0.astype(int) % 64
        i1, j1 = (i0 + 1) % 64, (j0 + 1) % 64
        top = grid[j0, i0] * (1 - fx) + grid[j0, i1] * fx
        bottom = grid[j1, i0] * (1 - fx) + grid[j1, i1] * fx
        total += amp * (top * (1 - fy) + bottom * fy)
        norm += amp
        amp *= gain
        scale *= 2
    return total / norm


def fbm_line(rng, n, cells, octaves=6, gain=0.5):
    return fbm(rng, 1, n, 1, cells, octaves, gain)[0]


# ---------------------------------------------------------------- vector shapes

def shape_mask(w, h, draw):
    """Coverage (0..1) of whatever `draw` fills on a cairo context of w × h."""
    surface = cairo.ImageSurface(cairo.FORMAT_A8, w, h)
    ctx = cairo.Context(surface)
    ctx.set_source_rgba(0, 0, 0, 1)
    draw(ctx)
    surface.flush()
    data = np.frombuffer(surface.get_data(), np.uint8).reshape(h, surface.get_stride())[:, :w]
    return data.astype(np.float64) / 255


def polygon(points):
    def draw(ctx):
        ctx.move_to(*points[0])
        for p in points[1:]:
            ctx.line_to(*p)
        ctx.close_path()
        ctx.fill()
    return draw


def hexagon_points(x0, y0, x1, y1, point):
    """An elongated plaque whose short sides come to a point `point` px deep."""
    cy = (y0 + y1) / 2
    return [(x0, cy), (x0 + point, y0), (x1 - point, y0), (x1, cy), (x1 - point, y1), (x0 + point, y1)]


def chamfer_points(x0, y0, x1, y1, cut):
    return [(x0 + cut, y0), (x1 - cut, y0), (x1, y0 + cut), (x1, y1 - cut),
            (x1 - cut, y1), (x0 + cut, y1), (x0, y1 - cut), (x0, y0 + cut)]


def diamond_points(cx, cy, rx, ry):
    return [(cx, cy - ry), (cx + rx, cy), (cx, cy + ry), (cx - rx, cy)]


def shift_down(a, n):
    """Moves a plane down by n px (fractions interpolate), filling the top with zeros."""
    whole = int(math.floor(n))
    frac = n - whole
    out = np.zeros_like(a)
    if whole < a.shape[0]:
        out[whole:] = a[:a.shape[0] - whole]
    if frac:
        below = np.zeros_like(a)
        below[1:] = out[:-1]
        out = out * (1 - frac) + below * frac
    return out


def ring(mask_outer, mask_inner):
    return np.clip(mask_outer - mask_inner, 0, 1)


# ---------------------------------------------------------------- materials

GOLD = [(0.0, "#1c1006"), (0.22, "#4f3411"), (0.45, "#94692a"), (0.66, "#d2a852"),
        (0.82, "#f1d891"), (0.94, "#fff3c8"), (1.0, "#ffffff")]
DARK_GOLD = [(0.0, "#120a04"), (0.3, "#3a260d"), (0.55, "#76531f"), (0.75, "#b18a42"),
             (0.9, "#d9bd78"), (1.0, "#f4e6bb")]
ENAMEL = [(0.0, "#080a1a"), (0.5, "#131a3a"), (1.0, "#24305e")]
ARCANE = rgb("#63e6ff")
EMBER = rgb("#ffb552")
LIGHT = np.array([-0.38, -0.78, 0.5])
LIGHT = LIGHT / np.linalg.norm(LIGHT)


def lighting(height, relief, light=LIGHT):
    """Diffuse and specular terms of a height field lit from `light` (the upper left unless told)."""
    gy, gx = np.gradient(height * relief)
    norm = np.sqrt(gx * gx + gy * gy + 1)
    nx, ny, nz = -gx / norm, -gy / norm, 1 / norm
    diffuse = nx * light[0] + ny * light[1] + nz * light[2]
    half = light + np.array([0, 0, 1.0])
    half = half / np.linalg.norm(half)
    specular = np.clip(nx * half[0] + ny * half[1] + nz * half[2], 0, 1) ** 40
    return diffuse, specular


def metal(mask, rng, roundness=1.4, relief=6.0, stops=GOLD, brightness=0.0, grain=0.05):
    """Polished metal colour for a shape: rounded edges from a blurred mask."""
    h, w = mask.shape
    height = blur(mask, roundness, mode="constant")
    diffuse, specular = lighting(height, relief)
    streak = value_noise(rng, h, w, max(1, h // 6), max(1, w // 40)) - 0.5
    t = np.clip(0.28 + 0.72 * diffuse + brightness + grain * streak, 0, 1)
    colour = ramp(t, stops)
    return np.clip(colour + 0.55 * specular[..., None], 0, 1)


def gem(canvas, rng, cx, cy, r, colour=ARCANE, glow=0.6):
    """A faceted round gem in a gold setting, with its light spilling around it."""
    w, h = canvas.w, canvas.h
    setting = shape_mask(w, h, lambda c: (c.arc(cx, cy, r + 1.6, 0, 2 * math.pi), c.fill()))
    stone = shape_mask(w, h, lambda c: (c.arc(cx, cy, r, 0, 2 * math.pi), c.fill()))
    yy, xx = np.mgrid[0:h, 0:w]
    d = np.hypot(xx - cx, yy - cy)
    if glow > 0:
        halo = np.exp(-np.maximum(d - r, 0) / max(1.5, r * 0.9)) * glow
        canvas.glow(colour, halo * (1 - setting))
    canvas.paint(metal(setting, rng, roundness=0.8, relief=5), setting)
    depth = np.clip(d / max(r, 0.5), 0, 1)
    facet = np.clip(1 - np.hypot(xx - (cx - r * 0.35), yy - (cy - r * 0.4)) / (r * 0.55 + 0.3), 0, 1)
    body = mix(colour, colour * 0.25, depth ** 1.6)
    body = screen(body, np.ones(3) * (facet ** 2)[..., None] * 0.9)
    canvas.paint(body, stone)


# ---------------------------------------------------------------- plaques and buttons

def plaque(canvas, rng, x0, y0, x1, y1, point, pressed):
    """Gold-rimmed enamel plaque with pointed ends and a gem in each end."""
    w, h = canvas.w, canvas.h
    outer = shape_mask(w, h, polygon(hexagon_points(x0, y0, x1, y1, point)))
    inset = 5.0
    inner = shape_mask(w, h, polygon(hexagon_points(x0 + inset * 1.4, y0 + inset, x1 - inset * 1.4, y1 - inset,
                                                    point - inset * 0.35)))
    line_o = shape_mask(w, h, polygon(hexagon_points(x0 + 9.5, y0 + 7.5, x1 - 9.5, y1 - 7.5, point - 2.6)))
    line_i = shape_mask(w, h, polygon(hexagon_points(x0 + 11.0, y0 + 9.0, x1 - 11.0, y1 - 9.0, point - 3.2)))

    shadow = shift_down(blur(outer, 1.8, mode="constant"), 1.5) * edge_fade(w, h, 2.5)
    canvas.paint(np.zeros(3), shadow * (0.6 if not pressed else 0.35))

    canvas.paint(metal(outer, rng, roundness=1.6, relief=7, stops=DARK_GOLD if pressed else GOLD,
                       brightness=-0.06 if pressed else 0.0), outer)

    yy, xx = np.mgrid[0:h, 0:w]
    v = np.clip((yy - y0) / (y1 - y0), 0, 1)
    cx = (x0 + x1) / 2
    texture = fbm(rng, h, w, 3, 24, octaves=4) - 0.5
    if pressed:
        shade = 0.12 + 0.55 * v + 0.10 * texture
    else:
        shade = 0.72 - 0.55 * v + 0.10 * texture
        centre = np.exp(-(((xx - cx) / (0.36 * (x1 - x0))) ** 2) - (((yy - (y0 + y1) / 2) / (0.5 * (y1 - y0))) ** 2))
        shade += 0.18 * centre
    enamel = ramp(np.clip(shade, 0, 1), ENAMEL)
    canvas.paint(enamel, inner)

    inner_shadow = np.clip(inner - shift_down(blur(inner, 2.2 if pressed else 1.2, mode="constant"), 2), 0, 1)
    canvas.paint(np.zeros(3), inner_shadow * (0.9 if pressed else 0.45))
    if pressed:
        # pressed plaques light up from inside along their rim
        charge = np.clip(inner - blur(inner, 3.0, mode="constant"), 0, 1) * 2.0
        canvas.glow(ARCANE, np.clip(charge, 0, 1) * inner * 0.35)
    else:
        gloss = inner * smoothstep(0.45, 0.1, v) * 0.16
        canvas.glow(np.array([0.75, 0.85, 1.0]), gloss)

    thin = ring(line_o, line_i)
    canvas.paint(metal(thin, rng, roundness=0.5, relief=3, stops=DARK_GOLD, brightness=0.08), thin * 0.85)

    gy = (y0 + y1) / 2
    r = (y1 - y0) * 0.11
    for gx in (x0 + point * 0.78 + 3, x1 - point * 0.78 - 3):
        gem(canvas, rng, gx, gy, r, glow=0.85 if pressed else 0.45)
    return outer


def button(w, h, plaque_w, plaque_h, pressed, glow, seed):
    rng = np.random.default_rng(seed)
    canvas = Canvas(w, h)
    x0 = (w - plaque_w) / 2
    y0 = (h - plaque_h) / 2 + (1.0 if pressed else 0.0)
    if glow > 0:
        halo_shape = shape_mask(w, h, polygon(hexagon_points(x0, y0, x0 + plaque_w, y0 + plaque_h, 15)))
        halo = blur(halo_shape, 4.5, mode="constant") * glow
        fade = edge_fade(w, h, 3.0)
        canvas.glow(ARCANE, halo * fade)
    plaque(canvas, rng, x0, y0, x0 + plaque_w, y0 + plaque_h, 15, pressed)
    return canvas


def edge_fade(w, h, margin):
    yy, xx = np.mgrid[0:h, 0:w]
    d = np.minimum(np.minimum(xx + 0.5, w - xx - 0.5), np.minimum(yy + 0.5, h - yy - 0.5))
    return smoothstep(0.5, margin, d)


PLAQUE_W, PLAQUE_H = 264, 61


def draw_download():
    return button(272, 71, PLAQUE_W, PLAQUE_H, pressed=False, glow=0.0, seed=11)


def draw_download_pressed2():
    return button(291, 91, PLAQUE_W, PLAQUE_H, pressed=True, glow=0.75, seed=12)


def draw_download_pressed1():
    return button(288, 88, PLAQUE_W, PLAQUE_H, pressed=True, glow=0.45, seed=13)


# ---------------------------------------------------------------- edition chooser and news frame

def rounded_rect(x0, y0, x1, y1, r):
    def draw(ctx):
        ctx.new_sub_path()
        ctx.arc(x1 - r, y0 + r, r, -math.pi / 2, 0)
        ctx.arc(x1 - r, y1 - r, r, 0, math.pi / 2)
        ctx.arc(x0 + r, y1 - r, r, math.pi / 2, math.pi)
        ctx.arc(x0 + r, y0 + r, r, math.pi, 3 * math.pi / 2)
        ctx.close_path()
        ctx.fill()
    return draw


def enamel_panel(canvas, rng, mask, top_shade, bottom_shade, y0, y1, alpha=1.0):
    h, w = canvas.h, canvas.w
    yy = np.arange(h)[:, None]
    v = np.clip((yy - y0) / max(1, y1 - y0), 0, 1)
    texture = fbm(rng, h, w, max(2, h // 18), max(2, w // 30), octaves=4) - 0.5
    shade = top_shade + (bottom_shade - top_shade) * v + 0.12 * texture
    canvas.paint(ramp(np.clip(shade, 0, 1), ENAMEL), mask * alpha)


def draw_dropdown_bg():
    """The chooser's header: label at x 40 in white, the arrow in a round
    socket at the left."""
    w, h = 260, 35
    rng = np.random.default_rng(51)
    canvas = Canvas(w, h)
    outer = shape_mask(w, h, polygon(chamfer_points(0.5, 0.5, w - 0.5, h - 0.5, 7)))
    inner = shape_mask(w, h, polygon(chamfer_points(3.5, 3.5, w - 3.5, h - 3.5, 5.5)))
    canvas.paint(metal(outer, rng, roundness=1.0, relief=5), outer)
    enamel_panel(canvas, rng, inner, 0.62, 0.12, 3, h - 3)
    canvas.paint(np.zeros(3), np.clip(inner - shift_down(blur(inner, 1.2, mode="constant"), 1.5), 0, 1) * 0.5)
    socket = shape_mask(w, h, lambda c: (c.arc(18, 17.5, 12.5, 0, 2 * math.pi), c.fill()))
    hole = shape_mask(w, h, lambda c: (c.arc(18, 17.5, 10, 0, 2 * math.pi), c.fill()))
    canvas.paint(np.zeros(3), blur(socket, 1.2, mode="constant") * 0.5)
    canvas.paint(metal(ring(socket, hole), rng, roundness=0.8, relief=5), ring(socket, hole))
    canvas.paint(rgb("#070a1c"), hole)
    divider = shape_mask(w, h, lambda c: (c.rectangle(33.2, 7, 1.2, h - 14), c.fill()))
    canvas.paint(metal(divider, rng, roundness=0.4, relief=2, stops=DARK_GOLD, brightness=0.1), divider * 0.8)
    return canvas


def draw_arrow():
    """An upward chevron: the chooser's list opens above it."""
    w, h = 18, 18
    rng = np.random.default_rng(52)
    canvas = Canvas(w, h)
    points = [(9, 3.2), (15.2, 11.4), (12.2, 11.4), (9, 7.4), (5.8, 11.4), (2.8, 11.4)]
    bar = [(2.8, 13.0), (15.2, 13.0), (15.2, 14.8), (2.8, 14.8)]
    chevron = np.maximum(shape_mask(w, h, polygon(points)), shape_mask(w, h, polygon(bar)))
    canvas.glow(ARCANE, blur(chevron, 1.6, mode="constant") * 0.55)
    canvas.paint(metal(chevron, rng, roundness=0.5, relief=3, brightness=0.12), chevron)
    return canvas


DROP_ROW_TOP, DROP_ROW_H = 10, 24


def draw_drop_up():
    """The chooser's open list, drawn at its own size and cut to the list's
    box: 260 wide, 10 + 24 px per row high (34, 58 or 82). Each row ends on a
    gold rule, so whichever height shows, the last rule is the list's bottom
    edge; a small diamond marks each row left of its text (which starts at
    x 40)."""
    w, h = 265, 91
    panel_w = 260
    rng = np.random.default_rng(53)
    canvas = Canvas(w, h)
    outer = shape_mask(w, h, polygon(chamfer_points(0.5, 0.5, panel_w - 0.5, h + 8, 6)))
    inner = shape_mask(w, h, polygon(chamfer_points(3, 3, panel_w - 3, h + 8, 4.5)))
    canvas.paint(metal(outer, rng, roundness=0.8, relief=4, stops=DARK_GOLD, brightness=0.05), outer)
    enamel_panel(canvas, rng, inner, 0.5, 0.3, 3, h, alpha=0.97)
    canvas.paint(np.zeros(3), np.clip(inner - shift_down(blur(inner, 1.5, mode="constant"), 1.5), 0, 1) * 0.45)
    for row in range(3):
        bottom = DROP_ROW_TOP + DROP_ROW_H * (row + 1)
        rule = shape_mask(w, h, lambda c, b=bottom: (c.rectangle(1, b - 3, panel_w - 2, 2.6), c.fill()))
        canvas.paint(np.zeros(3), shift_down(blur(rule, 0.8, mode="constant"), 1) * 0.5)
        canvas.paint(metal(rule, rng, roundness=0.6, relief=3, stops=DARK_GOLD, brightness=0.08), rule)
        centre = bottom - DROP_ROW_H / 2
        mark = shape_mask(w, h, polygon(diamond_points(24, centre - 1, 4, 4)))
        canvas.paint(metal(mark, rng, roundness=0.5, relief=3, brightness=0.05), mark * 0.9)
    return canvas


def scroll(ctx, x, y, sx, sy, size):
    """A small filigree curl: an arc that winds into a spiral, mirrored by sx, sy."""
    ctx.save()
    ctx.translate(x, y)
    ctx.scale(sx, sy)
    ctx.set_line_width(1.6)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.move_to(0, 0)
    ctx.curve_to(size * 0.5, -size * 0.05, size * 0.95, size * 0.15, size * 0.95, size * 0.5)
    ctx.curve_to(size * 0.95, size * 0.8, size * 0.6, size * 0.9, size * 0.45, size * 0.7)
    ctx.curve_to(size * 0.35, size * 0.55, size * 0.5, size * 0.42, size * 0.62, size * 0.5)
    ctx.stroke()
    ctx.restore()


def draw_notes():
    """The news frame. Tabs are written at y 31 to 53 (x 68 and 202) and the
    list fills x 38 to 308, y 88 to 488, in light colours on the dark panel.
    The rim starts 8 px down, clear of the Logout button above the frame."""
    w, h = 346, 526
    top = 8
    rng = np.random.default_rng(54)
    canvas = Canvas(w, h)
    outer = shape_mask(w, h, polygon(chamfer_points(3, top + 3, w - 3, h - 3, 16)))
    inner = shape_mask(w, h, polygon(chamfer_points(10, top + 10, w - 10, h - 10, 12)))
    canvas.paint(np.zeros(3), blur(outer, 2.0, mode="constant") * 0.6 * edge_fade(w, h, 3))
    canvas.paint(metal(outer, rng, roundness=1.5, relief=6), outer)

    yy, xx = np.mgrid[0:h, 0:w]
    enamel_panel(canvas, rng, inner, 0.42, 0.08, top + 10, h - 10, alpha=0.93)
    canvas.glow(rgb("#3b4a8c"), inner * smoothstep(72, 66, yy) * 0.16)
    edge = np.clip(inner - blur(inner, 6, mode="constant"), 0, 1) * 2.2
    canvas.paint(np.zeros(3), np.clip(edge, 0, 1) * 0.5)

    line_o = shape_mask(w, h, polygon(chamfer_points(15.5, top + 15.5, w - 15.5, h - 15.5, 9.5)))
    line_i = shape_mask(w, h, polygon(chamfer_points(17, top + 17, w - 17, h - 17, 8.9)))
    thin = ring(line_o, line_i)
    canvas.paint(metal(thin, rng, roundness=0.5, relief=3, stops=DARK_GOLD, brightness=0.1), thin * 0.8)

    corners = ((20, top + 20, 1, 1), (w - 20, top + 20, -1, 1), (20, h - 20, 1, -1), (w - 20, h - 20, -1, -1))

    def curls(ctx):
        for cx, cy, sx, sy in corners:
            for turn in (False, True):
                ctx.save()
                ctx.translate(cx, cy)
                ctx.scale(sx, sy)
                if turn:
                    ctx.rotate(math.pi / 2)
                    ctx.scale(1, -1)
                scroll(ctx, 5, 0, 1, 1, 13)
                ctx.restore()
    filigree = shape_mask(w, h, curls)
    canvas.paint(metal(filigree, rng, roundness=0.5, relief=3, brightness=0.05), filigree * 0.9)

    divider = shape_mask(w, h, lambda c: (c.rectangle(30, 74.3, w - 60, 1.4), c.fill()))
    divider = divider * smoothstep(135, 20, np.abs(xx - w / 2)) ** 0.6
    canvas.paint(metal(divider, rng, roundness=0.5, relief=3, brightness=0.1), divider)
    for y in (75, h - 14):
        jewel = shape_mask(w, h, polygon(diamond_points(w / 2, y, 9, 5.5)))
        canvas.paint(metal(jewel, rng, roundness=0.7, relief=5, brightness=0.05), jewel)
    gem(canvas, rng, w / 2, top + 6.5, 3.6, glow=0.5)
    for cx, cy in ((8.5, top + 8.5), (w - 8.5, top + 8.5), (8.5, h - 8.5), (w - 8.5, h - 8.5)):
        boss = shape_mask(w, h, polygon(diamond_points(cx, cy, 8.5, 8.5)))
        canvas.paint(np.zeros(3), blur(boss, 1.2, mode="constant") * 0.6)
        canvas.paint(metal(boss, rng, roundness=1.0, relief=5), boss)
        gem(canvas, rng, cx, cy, 3.4, glow=0.35)
    return canvas


# ---------------------------------------------------------------- progress bar
# The bar is a stack: fill (drawn 600 px wide, clipped to the percentage), a
# highlight that travels with the percentage inside the fill, the frame over
# both, then a glassy shine over the whole length and a texture over the
# filled length. Everything over the fill stays faint, since it repeats and is
# cut at any width.

FILL = [(0.0, "#050f2e"), (0.3, "#0c3c8a"), (0.55, "#1784d2"), (0.75, "#3cc8f2"),
        (0.9, "#9af1ff"), (1.0, "#f0feff")]


def draw_bar():
    w, h = 575, 50
    rng = np.random.default_rng(21)
    yy, xx = np.mgrid[0:h, 0:w]
    v = (yy + 0.5) / h
    core = np.exp(-((v - 0.52) / 0.26) ** 2)
    tube = 0.22 + 0.62 * core - 0.18 * smoothstep(0.7, 1.0, v)
    flow = fbm(rng, h, w, 2, 14, octaves=4) - 0.5
    wisps = fbm(rng, h, w, 5, 70, octaves=3) - 0.5
    bright = tube + 0.22 * flow * core + 0.12 * wisps * (0.3 + core)
    lip = np.exp(-((v - 0.16) / 0.05) ** 2) * 0.22
    canvas = Canvas(w, h, ramp(np.clip(bright + lip, 0, 1), FILL), 1.0)
    motes = np.zeros((h, w))
    count = 140
    ys = rng.normal(0.52 * h, 0.16 * h, count).clip(3, h - 4).astype(int)
    xs = rng.integers(0, w, count)
    motes[ys, xs] = rng.random(count) ** 2 * 4
    canvas.glow(np.array([0.85, 1.0, 1.0]), np.clip(blur(motes, 0.8, mode="constant"), 0, 0.8))
    return canvas


def draw_bar_progress_animate():
    w, h = 231, 50
    yy, xx = np.mgrid[0:h, 0:w]
    cx, cy = 158.0, 21.0
    sx = np.where(xx < cx, 75.0, 30.0)
    body = np.exp(-((xx - cx) / sx) ** 2 - ((yy - cy) / 9.0) ** 2)
    core = np.exp(-((xx - 176) / 14.0) ** 2 - ((yy - cy) / 5.0) ** 2)
    alpha = (0.42 * body + 0.45 * core) * edge_fade(w, h, 6)
    canvas = Canvas(w, h, rgb("#dafcff"))
    canvas.a = np.clip(alpha, 0, 1)
    return canvas


def draw_bar_texture_animate():
    w, h = 655, 101
    rng = np.random.default_rng(23)
    yy, xx = np.mgrid[0:h, 0:w]
    stripes = smoothstep(0.2, 0.95, np.sin(2 * np.pi * (xx + yy * 0.85) / 34.0)) * 0.07
    shimmer = (fbm(rng, h, w, 4, 40, octaves=3) - 0.5) * 0.08
    motes = np.zeros((h, w))
    count = 120
    motes[rng.integers(12, 56, count), rng.integers(0, w, count)] = rng.random(count) ** 1.5 * 6
    sparks = np.clip(blur(motes, 0.7, mode="constant"), 0, 0.7)
    envelope = smoothstep(10, 15, yy) * smoothstep(58, 52, yy) * smoothstep(3, 18, xx) * smoothstep(652, 630, xx)
    canvas = Canvas(w, h, rgb("#e9fdff"))
    canvas.a = np.clip(stripes + np.clip(shimmer, 0, 1) + sparks, 0, 1) * envelope
    return canvas


def draw_shine():
    w, h = 600, 50
    yy, xx = np.mgrid[0:h, 0:w]
    y = yy + 0.5
    band = 0.2 * np.exp(-((y - 17) / 4.5) ** 2) + 0.22 * np.exp(-((y - 12.5) / 1.1) ** 2)
    low = 0.05 * np.exp(-((y - 43) / 2.5) ** 2)
    across = (1 - 0.35 * xx / w) * smoothstep(0, 24, xx) * smoothstep(w, w - 24, xx)
    envelope = smoothstep(9, 11.5, y) * smoothstep(47, 44, y)
    canvas = Canvas(w, h, np.ones(3))
    canvas.a = np.clip((band + low) * across * envelope, 0, 1)
    return canvas


def draw_bar_frame():
    """Gold rim with a medallion at each end. Its top stays below y 4, since the
    bar's second text line ends just above it; the window shows the fill from
    y 10 to 52."""
    w, h = 610, 60
    rng = np.random.default_rng(24)
    canvas = Canvas(w, h)
    outer = shape_mask(w, h, rounded_rect(3, 4.5, w - 3, h - 1.5, 10))
    window = shape_mask(w, h, rounded_rect(10, 10.5, w - 10, h - 8, 6))
    cap_points = [(0.5, 31), (12, 4), (26, 4), (31.5, 31), (26, 58.5), (12, 58.5)]
    caps = np.maximum(shape_mask(w, h, polygon(cap_points)),
                      shape_mask(w, h, polygon([(w - x, y) for x, y in cap_points])))
    rim = ring(outer, window)

    shadow = shift_down(blur(np.maximum(rim, caps), 1.6, mode="constant"), 1) * (1 - window)
    canvas.paint(np.zeros(3), shadow * 0.5)
    recess = window * np.clip(shift_down(blur(1 - window, 2.4), 2.0) * 1.3, 0, 1)
    canvas.paint(np.array([0.0, 0.02, 0.06]), recess * 0.75)
    canvas.paint(metal(rim, rng, roundness=1.3, relief=6), rim)
    groove = ring(shape_mask(w, h, rounded_rect(6, 7.3, w - 6, h - 4.3, 8.5)),
                  shape_mask(w, h, rounded_rect(7, 8.3, w - 7, h - 5.3, 7.5)))
    canvas.paint(rgb("#3a2509"), groove * 0.5)
    for x in (w * 0.25, w * 0.5, w * 0.75):
        for y in (7.5, h - 4.8):
            stud = shape_mask(w, h, polygon(diamond_points(x, y, 5.5, 3.0)))
            canvas.paint(metal(stud, rng, roundness=0.7, relief=5, brightness=0.08), stud)

    canvas.paint(np.zeros(3), np.clip(blur(caps, 1.5, mode="constant") * 1.4, 0, 1) * 0.55 * (1 - caps))
    canvas.paint(metal(caps, rng, roundness=3.0, relief=9), caps)
    for cx in (16, w - 16):
        setting = ring(shape_mask(w, h, lambda c, cx=cx: (c.arc(cx, 31, 10, 0, 2 * math.pi), c.fill())),
                       shape_mask(w, h, lambda c, cx=cx: (c.arc(cx, 31, 8.6, 0, 2 * math.pi), c.fill())))
        canvas.paint(rgb("#2a1a06"), setting * 0.6)
        gem(canvas, rng, cx, 31, 5.6, glow=0.5)
    return canvas


def draw_bar_end_glow():
    w, h = 37, 58
    yy, xx = np.mgrid[0:h, 0:w]
    alpha = np.exp(-((xx + 0.5 - w / 2) / 7.0) ** 2 - ((yy + 0.5 - h / 2) / 20.0) ** 2)
    core = np.exp(-((xx + 0.5 - w / 2) / 2.2) ** 2 - ((yy + 0.5 - h / 2) / 16.0) ** 2)
    canvas = Canvas(w, h, mix(ARCANE, np.ones(3), core))
    canvas.a = np.clip(0.75 * alpha + 0.25 * core, 0, 1) * edge_fade(w, h, 4)
    return canvas


# ---------------------------------------------------------------- landscapes
# Both backgrounds are the same moonlit country: a night sky with stars and a
# large moon, ranges of mountains fading into violet haze, a castle of pale
# towers with lit windows on a crag, mist in the valleys and a dark foreground.

SKY = [(0.0, "#03051a"), (0.3, "#0a1034"), (0.58, "#19205a"), (0.8, "#2f2f6c"), (0.93, "#4a4282"),
       (1.0, "#5f4f8c")]
MOONLIGHT = rgb("#c8d2ff")
HAZE = rgb("#5d5a92")


def paint_sky(canvas, rng, horizon, moon):
    h, w = canvas.h, canvas.w
    yy, xx = np.mgrid[0:h, 0:w]
    v = np.clip(yy / horizon, 0, 1)
    canvas.rgb[...] = ramp(v, SKY)
    mx, my, mr = moon
    d = np.hypot(xx - mx, yy - my)
    near_moon = np.exp(-np.maximum(d - mr, 0) / (mr * 3.5))

    ribbon = fbm(rng, h, w, 3, 2, octaves=5)
    aurora = smoothstep(0.55, 0.75, ribbon) * smoothstep(0.75, 0.2, v) * smoothstep(0.0, 0.18, v)
    canvas.glow(rgb("#2fb7c9"), aurora * 0.12 * (0.6 + 0.4 * fbm(rng, h, w, 1, 12, octaves=3)))

    clouds = fbm(rng, h, w, 5, 4, octaves=6)
    streaks = fbm(rng, h, w, 14, 3, octaves=4)
    band = smoothstep(0.05, 0.4, v) * smoothstep(1.02, 0.75, v)
    cover = smoothstep(0.48, 0.78, 0.65 * clouds + 0.35 * streaks) * band
    shade = ramp(np.clip(0.25 + 0.75 * near_moon + 0.3 * (clouds - 0.5), 0, 1),
                 [(0, "#141a44"), (0.45, "#3b3f7a"), (0.8, "#8c8fc4"), (1, "#d6dcff")])
    canvas.paint(shade, cover * 0.75)

    stars = np.zeros((h, w))
    count = int(1400 * w * h / (970 * 700))
    sy = (rng.random(count) ** 1.25 * horizon).astype(int)
    sx = rng.integers(0, w, count)
    stars[sy, sx] += rng.random(count) ** 5 * 2.6 + 0.12
    hide = (1 - cover * 0.85) * smoothstep(1.0, 0.6, v) * (1 - smoothstep(0.0, 0.6, near_moon))
    halo_of_stars = blur(stars, 0.45, mode="constant")
    points = np.clip(halo_of_stars * 2.2, 0, 1) + halo_of_stars * 1.2
    warm = value_noise(rng, h, w, 40, 60)
    tint = mix(rgb("#cfe0ff"), rgb("#fff0d0"), smoothstep(0.6, 0.9, warm))
    canvas.glow(tint, np.clip(points * hide, 0, 1))
    bright = np.argsort(stars.ravel())[-7:]
    flares = np.zeros((h, w))
    reach = 40
    for index in bright:
        by, bx = divmod(int(index), w)
        y0, y1, x0, x1 = max(0, by - reach), min(h, by + reach), max(0, bx - reach), min(w, bx + reach)
        fy, fx = yy[y0:y1, x0:x1] - by, xx[y0:y1, x0:x1] - bx
        cross = (np.exp(-np.abs(fx) / 9.0) * np.exp(-(fy / 0.7) ** 2)
                 + np.exp(-np.abs(fy) / 9.0) * np.exp(-(fx / 0.7) ** 2))
        flares[y0:y1, x0:x1] += cross * 0.55 * hide[by, bx]
    canvas.glow(tint, flares)

    halo = 0.5 * np.exp(-np.maximum(d - mr, 0) / (mr * 0.45)) + 0.3 * np.exp(-np.maximum(d - mr, 0) / (mr * 2.6))
    canvas.glow(MOONLIGHT, halo * 0.85)
    top, bottom = max(0, int(my - mr - 2)), min(h, int(my + mr + 3))
    left, right = max(0, int(mx - mr - 2)), min(w, int(mx + mr + 3))
    d = d[top:bottom, left:right]
    disc = np.clip(mr - d + 0.5, 0, 1)
    maria = fbm(rng, h, w, max(2, h // int(mr * 0.9)), max(2, w // int(mr * 0.9)), octaves=4,
                rows=slice(top, bottom), cols=slice(left, right))
    limb = np.sqrt(np.clip(1 - (d / mr) ** 2, 0, 1))
    brightness = 0.35 + 0.65 * limb ** 0.5 - 0.55 * smoothstep(0.5, 0.75, maria)
    face = mix(rgb("#aab3d6"), rgb("#f6f7ff"), np.clip(brightness, 0, 1))
    canvas.rows(top, bottom, left, right).paint(face, disc)
    return near_moon


def ridge_line(rng, w, base, amp, cells, peaks, sharp=0.6, octaves=7):
    """Heights of a mountain range across the picture: noise with sharpened
    crests, plus the peaks the composition asks for (x, height, half width)."""
    n = fbm_line(rng, w, cells, octaves)
    crest = 1 - np.abs(2 * n - 1)
    shaped = (1 - sharp) * n + sharp * crest
    y = base - amp * (shaped - 0.5) * 2
    xs = np.arange(w)
    for px, height, half in peaks:
        bump = np.clip(1 - np.abs(xs - px) / half, 0, 1)
        y = y - height * bump ** 1.6
    return y


def paint_range(canvas, rng, ridge, top, bottom, span, moon_x, rim=0.35, relief=0.35, scale=1.0, snow=0,
                last=None):
    """One range of mountains under a ridge line, down to row `last`: faces
    towards the moon lit, rock relief from ridged noise, a moonlit rim along
    the crest."""
    h, w = canvas.h, canvas.w
    last = h if last is None else min(h, last)
    first = max(0, int(np.floor(ridge.min())) - 1)
    rows = last - first
    yy = np.arange(first, last)[:, None]
    xs = np.arange(w)
    depth = yy - ridge[None, :]
    cover = np.clip(depth + 0.5, 0, 1)
    side = np.tanh((moon_x - xs) / (150.0 * scale))
    slope = np.gradient(blur(ridge[None, :], 3.0 * scale, axes=(1,))[0])
    facing_crest = np.tanh(slope * 1.4 * side)[None, :]
    # Further down a face the light changes more gently: blur across with depth.
    facing_low = blur(facing_crest, 30.0 * scale, axes=(1,))
    facing = mix(facing_crest, facing_low, smoothstep(0, span * 0.5, depth))
    fall = np.exp(-np.maximum(depth, 0) / (span * 0.35))
    colour = mix(top, bottom, smoothstep(0, span, depth))

    # Gullies run down the fall line: noise sampled along lines that lean
    # with the flank, long down the slope and narrow across it.
    flank = np.clip(blur(np.gradient(ridge)[None, :], 20.0 * scale, axes=(1,)) * 1.1, -0.9, 0.9)
    along = np.maximum(depth, 0)
    n = fbm_at(rng, (xs[None, :] - along * flank) / (20 * scale), along / (55 * scale), octaves=4)
    rock = (1 - np.abs(2 * n - 1)) ** 2
    towards = np.sign(moon_x - w / 2) or 1
    light = np.array([0.62 * towards, -0.5, 0.6])
    light = light / np.linalg.norm(light)
    diffuse, _ = lighting(rock, 5.0 / scale, light)
    lit_rock = diffuse - light[2]
    shade = 1 + 0.3 * facing * fall + relief * lit_rock * (0.3 + 0.7 * fall)
    colour = colour * np.clip(shade, 0.2, 2.0)[..., None]
    if snow:
        cap = smoothstep(snow + 25 * scale, snow - 10 * scale, yy) * smoothstep(-0.05, 0.25, lit_rock + 0.2 * facing)
        cap = cap * (0.55 + 0.45 * fall)
        colour = mix(colour, rgb("#9ea8d8") * (0.8 + 0.2 * fall)[..., None], cap * 0.7)
    crest = np.exp(-np.maximum(depth, 0) / (2.0 * scale)) * rim * np.clip(0.3 + facing, 0, 1.3)
    colour = screen(colour, MOONLIGHT * crest[..., None])
    target = canvas.rgb[first:last]
    target += (np.clip(colour, 0, 1) - target) * cover[..., None]


def castle_foot(dx):
    """How far below the keep's floor the castle's buildings stand, in castle
    units, at dx from its middle: the outer works step down the rock."""
    return np.maximum(np.abs(dx) - 60, 0) * 0.5


def crag(w, x, top, s, drop, steep, teeth, rng):
    """The ridge line of the rock the castle stands on: it follows the castle's
    stepped foot, then breaks off in cliffs that ease into a slope. Drawn in
    front of the castle, it hides the foundations."""
    units = np.abs(np.arange(w) - x) / s
    beyond = np.maximum(units - 150, 0) * s
    jag = (fbm_line(rng, w, max(4, w // 10), 5) - 0.5) * 2
    ledges = np.floor(fbm_line(rng, w, max(4, w // 40), 3) * 6) * 9 * smoothstep(0, 40, beyond)
    profile = top + castle_foot(units) * s + drop * (1 - np.exp(-beyond * steep / drop)) + 0.45 * beyond
    return profile + jag * (teeth + 0.2 * np.minimum(beyond, 120)) + ledges


def paint_mist(canvas, rng, y0, y1, strength, colour=HAZE):
    """A drifting band of mist between rows y0 and y1."""
    w = canvas.w
    y0, y1 = max(0, int(y0)), min(canvas.h, int(y1))
    yy = np.arange(y0, y1)[:, None]
    band = smoothstep(y0, (y0 + y1) / 2, yy) * smoothstep(y1, (y0 + y1) / 2, yy)
    drift = fbm(rng, y1 - y0, w, max(1, round(6 * (y1 - y0) / 700)), 5, octaves=5)
    canvas.rows(y0, y1).paint(colour, band * strength * smoothstep(0.25, 0.8, drift))


CASTLE_TOWERS = [
    # centre offset, width, height, roof height (0: a crenellated top), in castle units
    (-122, 14, 56, 0), (-98, 20, 90, 34), (-70, 16, 122, 0), (-42, 24, 140, 52), (-19, 9, 150, 26),
    (0, 34, 198, 94), (19, 9, 158, 26), (38, 18, 150, 0), (58, 22, 172, 64), (86, 18, 106, 40),
    (112, 26, 70, 0), (136, 12, 52, 24),
]
CASTLE_WALLS = [(-132, 142, 40), (-110, 122, 64), (-52, 66, 98)]


def castle(ctx, x, base, s, windows):
    """A gothic castle of slender towers around a tall keep, its outer works
    stepping down the rock. Draws the silhouette, or with `windows` set only
    its lit windows."""
    def floor(dx):
        return base + float(castle_foot(dx)) * s

    if not windows:
        def battlements(left, right, top):
            step = 7 * s
            cx = left
            while cx < right - step * 0.5:
                ctx.rectangle(cx, top - 4.5 * s, step * 0.55, 4.6 * s)
                cx += step
        for left, right, height in CASTLE_WALLS:
            for seg in range(left, right, 14):
                end = min(seg + 14, right)
                top = floor((seg + end) / 2) - height * s
                ctx.rectangle(x + seg * s, top, (end - seg) * s + 0.5, (height + 80) * s)
                battlements(x + seg * s, x + end * s, top)
        for dx, tw, th, roof in CASTLE_TOWERS:
            left = x + (dx - tw / 2) * s
            top = floor(dx) - th * s
            ctx.rectangle(left, top, tw * s, (th + 80) * s)
            if roof:
                ctx.move_to(left - 2.5 * s, top + 1)
                ctx.line_to(x + dx * s, top - roof * s)
                ctx.line_to(left + tw * s + 2.5 * s, top + 1)
                ctx.close_path()
                ctx.rectangle(x + dx * s - 0.6 * s, top - (roof + 12) * s, 1.2 * s, 14 * s)
            else:
                ctx.rectangle(left - 2 * s, top - 2 * s, (tw + 4) * s, 4 * s)
                battlements(left - 2 * s, left + (tw + 4) * s, top - 2 * s)
        ctx.fill()
        return
    rng = np.random.default_rng(77)
    for dx, tw, th, roof in CASTLE_TOWERS:
        for row in range(int(th // 24)):
            for col in ((-0.24, 0.24) if tw > 20 else (0.0,)):
                if rng.random() < 0.68:
                    continue
                wx = x + (dx + col * tw) * s
                wy = floor(dx) - th * s + (12 + row * 24) * s
                ctx.rectangle(wx - 1.2 * s, wy, 2.4 * s, 6 * s)
                ctx.arc(wx, wy, 1.2 * s, math.pi, 2 * math.pi)
    for left, right, height in CASTLE_WALLS:
        for k in range(int((right - left) // 15)):
            if rng.random() < 0.8:
                continue
            wx = left + 8 + k * 15
            ctx.rectangle(x + wx * s, floor(wx) - (height - 12) * s, 2.2 * s, 4.5 * s)
    ctx.fill()


def paint_castle(canvas, rng, x, base, s, body, foot, moon_x):
    top, bottom = max(0, int(base - 330 * s)), min(canvas.h, int(base + 130 * s))
    left, right = max(0, int(x - 165 * s)), min(canvas.w, int(x + 165 * s))
    part = canvas.rows(top, bottom, left, right)
    h, w = part.h, part.w
    cx, cy = x - left, base - top

    silhouette = shape_mask(w, h, lambda c: castle(c, cx, cy, s, False))
    shift = max(1, int(round(1.3 * s)))
    offset = np.zeros_like(silhouette)
    if moon_x > x:
        offset[:, :-shift] = silhouette[:, shift:]
    else:
        offset[:, shift:] = silhouette[:, :-shift]
    rim = np.clip(silhouette - offset, 0, 1)
    yy = np.arange(h)[:, None]
    stone = fbm(rng, h, w, max(2, int(h / (5 * s))), max(2, int(w / (9 * s))), octaves=2) - 0.5
    sideways = np.clip((np.arange(w)[None, :] - cx) / (140 * s) * np.sign(moon_x - x), -1, 1)
    colour = body * (1 + 0.25 * stone + 0.18 * sideways)[..., None]
    colour = mix(colour, foot, smoothstep(cy - 40 * s, cy + 10 * s, yy))
    part.paint(colour, silhouette)
    part.glow(MOONLIGHT, rim * 0.5 * smoothstep(cy + 10 * s, cy - 120 * s, yy))
    lit = shape_mask(w, h, lambda c: castle(c, cx, cy, s, True)) * silhouette
    part.glow(EMBER, np.clip(blur(lit, 3.0 * s, mode="constant") * 1.8, 0, 0.55))
    part.paint(mix(EMBER, rgb("#fff1c4"), 0.45), lit)


def pine_points(x, base, height, width, rng):
    tiers = max(5, int(height / 9))
    left, right = [], []
    for k in range(tiers):
        t = k / tiers
        y = base - height * t
        half = width * (1 - t) ** 1.1 * (0.85 + 0.3 * rng.random())
        droop = height / tiers * 0.55
        left += [(x - half, y), (x - half * 0.4, y - droop)]
        right += [(x + half * (0.85 + 0.3 * rng.random()), y), (x + half * 0.4, y - droop)]
    foot = [(x - width * 0.08, base + 4)], [(x + width * 0.08, base + 4)]
    return foot[0] + left + [(x, base - height * 1.04)] + right[::-1] + foot[1]


def paint_trees(canvas, rng, trees, colour):
    """Pine silhouettes: (x, base, height) each."""
    h, w = canvas.h, canvas.w

    def draw(ctx):
        for x, base, height in trees:
            points = pine_points(x, base, height, height * 0.28, rng)
            ctx.move_to(*points[0])
            for p in points[1:]:
                ctx.line_to(*p)
            ctx.close_path()
        ctx.fill()
    canvas.paint(colour, shape_mask(w, h, draw))


def reflect(canvas, rng, water, strength=0.6):
    """Mirrors everything above the waterline into a calm, rippled lake."""
    h, w = canvas.h, canvas.w
    yy, xx = np.mgrid[water:h, 0:w]
    dist = yy - water
    ripple = (value_noise(rng, h - water, w, (h - water) // 3, 5) - 0.5)
    src_y = np.clip(water - 1 - dist + ripple * (2 + dist * 0.05), 0, water - 1).astype(int)
    src_x = np.clip(xx + (ripple * (3 + dist * 0.04)).astype(int), 0, w - 1)
    mirrored = canvas.rgb[src_y, src_x]
    mirrored = blur(mirrored, 1.2, axes=(1,))
    deep = rgb("#070a1e")
    fade = smoothstep(0, (h - water) * 1.4, dist)
    canvas.rgb[water:] = mix(mirrored * strength, deep, np.clip(0.25 + 0.6 * fade, 0, 1))
    return yy, xx


def glitter(canvas, rng, water, moon_x, width, strength):
    """The moon's broken reflection on the lake."""
    h, w = canvas.h, canvas.w
    yy, xx = np.mgrid[water:h, 0:w]
    dist = yy - water
    spread = width * (0.6 + dist / (h - water) * 1.6)
    band = np.exp(-((xx - moon_x) / spread) ** 2)
    sparkle = smoothstep(0.58, 0.85, fbm(rng, h - water, w, (h - water) // 3, w // 14, octaves=2))
    canvas.rows(water, h).glow(MOONLIGHT, band * sparkle * strength + band * 0.08 * strength)


def finish(canvas, rng, vignette=0.35, bloom=0.35, exposure=1.0):
    h, w = canvas.h, canvas.w
    canvas.rgb = np.clip(canvas.rgb * exposure, 0, 1) ** 0.9 if exposure != 1.0 else canvas.rgb
    lum = canvas.rgb @ np.array([0.3, 0.55, 0.15])
    glow = blur(canvas.rgb * smoothstep(0.55, 1.0, lum)[..., None], max(4, w / 150))
    canvas.rgb = screen(canvas.rgb, glow * bloom)
    yy, xx = np.mgrid[0:h, 0:w]
    r = np.hypot((xx - w / 2) / (w / 2), (yy - h / 2) / (h / 2))
    canvas.rgb = canvas.rgb * (1 - vignette * smoothstep(0.6, 1.5, r))[..., None]
    grain = (rng.random((h, w)) - 0.5) * (1.6 / 255)
    canvas.rgb = np.clip(canvas.rgb + grain[..., None], 0, 1)


def draw_game_background():
    """The sign-in and game-running screens' picture, seen through a dark
    veil: the castle on the left third, the moon on the right, calm lake and
    mist in the middle where the form and the status text sit."""
    w, h = 1500, 1085
    rng = np.random.default_rng(31)
    canvas = Canvas(w, h, alpha=1.0)
    moon = (1085, 235, 70)
    water = 770
    paint_sky(canvas.rows(0, water), rng, water, moon)
    far = ridge_line(rng, w, 655, 45, 5, [(90, 170, 260), (990, 110, 220), (1310, 230, 300)])
    paint_range(canvas, rng, far, rgb("#34375f"), rgb("#3e3f70"), 150, moon[0], rim=0.3, relief=0.3, scale=1.5,
                snow=520, last=water)
    paint_mist(canvas, rng, 610, 760, 0.5)
    mid = ridge_line(rng, w, 738, 36, 7, [(20, 200, 260), (820, 70, 200), (1190, 120, 220), (1440, 300, 330)],
                     sharp=0.7)
    paint_range(canvas, rng, mid, rgb("#1c1e46"), rgb("#262858"), 170, moon[0], rim=0.5, scale=1.5, last=water)
    paint_castle(canvas, rng, 450, 575, 1.25, rgb("#1d1e46"), rgb("#1c1e46"), moon[0])
    rock = crag(w, 450, 581, 1.25, 190, 3.0, 6, rng)
    paint_range(canvas, rng, rock, rgb("#191a3e"), rgb("#1d1f4c"), 190, moon[0], rim=0.55, scale=1.5,
                last=water)
    paint_mist(canvas, rng, 690, 800, 0.45)
    near = ridge_line(rng, w, 784, 10, 9, [(1500, 220, 400)], sharp=0.4)
    paint_range(canvas, rng, near, rgb("#111332"), rgb("#161940"), 120, moon[0], rim=0.2, scale=1.5,
                last=water)
    reflect(canvas, rng, water)
    glitter(canvas, rng, water, moon[0], 36, 0.55)
    paint_mist(canvas, rng, water - 30, water + 40, 0.3, rgb("#6b68a0"))
    shore = ridge_line(rng, w, 1045, 20, 8, [(0, 240, 430), (1500, 270, 470)], sharp=0.3)
    paint_range(canvas, rng, shore, rgb("#07091a"), rgb("#04050d"), 90, moon[0], rim=0.0, scale=1.5)
    trees = [(40, 905, 215), (95, 935, 170), (150, 915, 125), (10, 865, 255), (205, 960, 90),
             (1460, 885, 245), (1400, 910, 205), (1345, 935, 150), (1300, 965, 110), (1500, 855, 265)]
    paint_trees(canvas, rng, trees, rgb("#03040b"))
    finish(canvas, rng, exposure=1.12)
    return canvas


def wordmark(text, size, tracking, seed):
    """The game's name in engraved gold, on its own transparent layer."""
    rng = np.random.default_rng(seed)
    face = ImageFont.truetype(WORDMARK_FONT, size)
    widths = [face.getlength(ch) for ch in text]
    pad = int(size * 0.4)
    w = int(sum(widths) + tracking * (len(text) - 1)) + 2 * pad
    h = int(size * 1.25) + 2 * pad
    mask_image = Image.new("L", (w, h), 0)
    draw = ImageDraw.Draw(mask_image)
    x = pad
    for ch, cw in zip(text, widths):
        draw.text((x, pad), ch, font=face, fill=255)
        x += cw + tracking
    mask = np.asarray(mask_image, np.float64) / 255
    layer = Canvas(w, h)
    layer.glow(rgb("#ffcf73"), blur(mask, size * 0.22, mode="constant") * 0.35)
    outline = np.clip(blur(mask, 1.4, mode="constant") * 3.0, 0, 1)
    layer.paint(rgb("#0b0718"), shift_down(outline, 1.5) * 0.85)
    layer.paint(metal(mask, rng, roundness=1.1, relief=4.5, brightness=0.04), mask)
    return layer


def place(canvas, layer, x, y):
    """Puts a transparent layer onto an opaque picture at (x, y)."""
    region = canvas.rgb[y:y + layer.h, x:x + layer.w]
    a = layer.a[:region.shape[0], :region.shape[1], None]
    region += (layer.rgb[:region.shape[0], :region.shape[1]] - region) * a


def flourish(canvas, rng, cx, y, half):
    """A thin gold rule that fades at both ends, with a diamond in the middle."""
    h, w = canvas.h, canvas.w
    line = shape_mask(w, h, lambda c: (c.rectangle(cx - half, y - 0.7, 2 * half, 1.4), c.fill()))
    xs = np.arange(w)[None, :]
    line = line * smoothstep(half, half * 0.3, np.abs(xs - cx))
    jewel = shape_mask(w, h, polygon(diamond_points(cx, y, 7, 5)))
    canvas.paint(metal(np.maximum(line, jewel), rng, roundness=0.6, relief=4), np.maximum(line, jewel))


def draw_launcher_background():
    w, h = 970, 700
    rng = np.random.default_rng(41)
    canvas = Canvas(w, h, alpha=1.0)
    moon = (338, 196, 50)
    horizon = 480
    paint_sky(canvas, rng, horizon, moon)
    far = ridge_line(rng, w, 425, 30, 5, [(70, 90, 170), (620, 130, 200), (860, 160, 220)])
    paint_range(canvas, rng, far, rgb("#34375f"), rgb("#3e3f70"), 110, moon[0], rim=0.3, relief=0.3, snow=300)
    paint_mist(canvas, rng, 390, 490, 0.5)
    mid = ridge_line(rng, w, 478, 26, 7, [(10, 150, 170), (760, 120, 220), (950, 160, 200)], sharp=0.7)
    paint_range(canvas, rng, mid, rgb("#1c1e46"), rgb("#262858"), 130, moon[0], rim=0.5)
    paint_castle(canvas, rng, 322, 385, 0.82, rgb("#1d1e46"), rgb("#1c1e46"), moon[0])
    rock = crag(w, 322, 390, 0.82, 120, 3.0, 4, rng)
    paint_range(canvas, rng, rock, rgb("#191a3e"), rgb("#1d1f4c"), 130, moon[0], rim=0.55)
    paint_mist(canvas, rng, 445, 545, 0.55)
    near = ridge_line(rng, w, 552, 16, 8, [(0, 120, 280), (560, 18, 160), (990, 80, 300)], sharp=0.4)
    paint_range(canvas, rng, near, rgb("#111332"), rgb("#0c0e28"), 110, moon[0], rim=0.3)
    paint_mist(canvas, rng, 525, 610, 0.22, rgb("#3c3a6a"))
    ledge = ridge_line(rng, w, 612, 8, 6, [(0, 80, 250), (990, 45, 260)], sharp=0.3)
    paint_range(canvas, rng, ledge, rgb("#080a1c"), rgb("#04050e"), 70, moon[0], rim=0.1)
    trees = [(12, 565, 190), (44, 590, 130), (-10, 545, 230), (958, 565, 150), (934, 590, 110)]
    paint_trees(canvas, rng, trees, rgb("#03040b"))
    finish(canvas, rng)
    mark = wordmark("QUORVALE", 46, 8, 42)
    place(canvas, mark, 28, 14)
    flourish(canvas, rng, 28 + mark.w / 2, 14 + mark.h - 24, mark.w / 2 - 36)
    return canvas


# ---------------------------------------------------------------- favicon
# The packaging icon's mark (tools/make_icons.py) in vector form, so the tab
# icon and the application icon are one picture, with the page's gold.

def favicon_svg():
    return """<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <defs>
    <linearGradient id="night" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#3d6fb6"/>
      <stop offset="1" stop-color="#1b2a44"/>
    </linearGradient>
    <linearGradient id="gold" gradientUnits="userSpaceOnUse" x1="0" y1="6" x2="0" y2="26">
      <stop offset="0" stop-color="#fff3c8"/>
      <stop offset="0.45" stop-color="#f3d27a"/>
      <stop offset="1" stop-color="#b0812f"/>
    </linearGradient>
  </defs>
  <rect x="1" y="1" width="30" height="30" rx="7" fill="url(#night)"/>
  <rect x="1.6" y="1.6" width="28.8" height="28.8" rx="6.4" fill="none" stroke="#f3d27a" stroke-opacity="0.35"/>
  <g fill="none" stroke="#0b1226" stroke-opacity="0.55" stroke-width="4.4" stroke-linecap="round">
    <circle cx="15.5" cy="15.3" r="7.5"/>
    <path d="M18.5 18.8 L24 24.3"/>
  </g>
  <g fill="none" stroke="url(#gold)" stroke-linecap="round">
    <circle cx="15.5" cy="15" r="7.5" stroke-width="3"/>
    <path d="M18.5 18.5 L24 24" stroke-width="3.2"/>
  </g>
  <circle cx="24.5" cy="7.5" r="1.2" fill="#63e6ff"/>
</svg>
"""


# ---------------------------------------------------------------- the table

ASSETS = [
    # name, size, with alpha, painter
    ("GameBackground.png", (1500, 1085), False, draw_game_background),
    ("LauncherBackground.png", (970, 700), False, draw_launcher_background),
    ("Download.png", (272, 71), True, draw_download),
    ("DownloadPressed2.png", (291, 91), True, draw_download_pressed2),
    ("DownloadPressed1.png", (288, 88), True, draw_download_pressed1),
    ("DropdownBG.png", (260, 35), True, draw_dropdown_bg),
    ("Arrow.png", (18, 18), True, draw_arrow),
    ("DropUp.png", (265, 91), True, draw_drop_up),
    ("Notes.png", (346, 526), True, draw_notes),
    ("Bar.png", (575, 50), True, draw_bar),
    ("BarFrame.png", (610, 60), True, draw_bar_frame),
    ("BarProgressAnimate.png", (231, 50), True, draw_bar_progress_animate),
    ("BarTextureAnimate.png", (655, 101), True, draw_bar_texture_animate),
    ("Shine.png", (600, 50), True, draw_shine),
    ("BarEndGlow.png", (37, 58), True, draw_bar_end_glow),
]


def render_all(out_dir, only=None, quick=False):
    """Paints the table into out_dir; `quick` spares the slow, smallest PNG
    compression when only the pixels matter."""
    os.makedirs(out_dir, exist_ok=True)
    for name, size, with_alpha, painter in ASSETS:
        if only and name not in only:
            continue
        canvas = painter()
        assert (canvas.w, canvas.h) == size, name
        options = {"compress_level": 1} if quick else {"optimize": True}
        canvas.image(with_alpha).save(os.path.join(out_dir, name), **options)
    if not only or FAVICON in only:
        with open(os.path.join(out_dir, FAVICON), "w", encoding="utf-8") as f:
            f.write(favicon_svg())


# Floating-point maths may round differently on another CPU (numpy picks its
# vector code at run time), so pixels may differ by a step or two, and a few
# may differ more where a threshold flips; an edit of the art changes far more.
TOLERANCE = 3
STRAY_SHARE = 0.002


def differences(committed_dir, fresh_dir):
    """What differs between the committed images and a fresh rendering."""
    problems = []
    for name, size, with_alpha, _ in ASSETS:
        path = os.path.join(committed_dir, name)
        if not os.path.exists(path):
            problems.append(f"{name}: missing")
            continue
        committed = Image.open(path)
        mode = "RGBA" if with_alpha else "RGB"
        if committed.size != size or committed.mode != mode:
            problems.append(f"{name}: {committed.size[0]} x {committed.size[1]} {committed.mode}, "
                            f"should be {size[0]} x {size[1]} {mode}")
            continue
        fresh = np.asarray(Image.open(os.path.join(fresh_dir, name)), np.int16)
        delta = np.abs(np.asarray(committed, np.int16) - fresh).max(axis=-1)
        stray = np.count_nonzero(delta > TOLERANCE) / delta.size
        if stray > STRAY_SHARE:
            problems.append(f"{name}: {stray:.2%} of its pixels differ from what the script paints")
    with open(os.path.join(committed_dir, FAVICON), encoding="utf-8") as f:
        if f.read() != favicon_svg():
            problems.append(f"{FAVICON}: differs from what the script writes")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=PUBLIC, help="folder to write into (default: ui/public)")
    parser.add_argument("--only", nargs="*", help="paint only these files")
    parser.add_argument("--check", action="store_true",
                        help="paint into a temporary folder and compare with the files in --out")
    args = parser.parse_args()
    if not args.check:
        render_all(args.out, args.only)
        return 0
    with tempfile.TemporaryDirectory() as fresh:
        render_all(fresh, quick=True)
        problems = differences(args.out, fresh)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("run /usr/bin/python3 tools/make_art.py and commit its output", file=sys.stderr)
        return 1
    print(f"{len(ASSETS) + 1} files match what tools/make_art.py paints")
    return 0


if __name__ == "__main__":
    sys.exit(main())
