#!/usr/bin/env python3
"""News feed stand-in: the game web site's RSS 2.0 feed, which the launcher
fetches through fetch_rss and the page lists in its news panel.

  GET /updates?format=rss    the feed (any path outside /control/ serves it)

Modes, switched at start (--mode) or on request, kept until changed:
  ok       a handful of news and patch-note items (the default)
  edge     items a hostile or sloppy feed sends: markup in a title, no link,
           no title, no date, a date that is no date, 30 and 31 character
           titles, a repeated link, a javascript: link
  empty    a valid feed without items          -> "No news available"
  500      an HTML error page with status 500  -> "No news available"
  not-xml  status 200, a body that is not XML  -> "No news available"
  drop     the connection closes without reply -> fetch_rss fails,
                                                  "Unable to load news"
  --delay / delay=SECONDS holds every reply that long ("Loading...").

  POST /control/feed?mode=edge&delay=2
  GET  /control/status       mode, delay, feed requests

  python3 dev/news_feed.py [--port 8091] [--mode MODE] [--delay SECONDS] [--quiet]
"""

import sys
import threading
import xml.etree.ElementTree as ET

from standin_http import ControlError, StandinHandler, main

NAME = "news feed"
DEFAULT_PORT = 8091
FEED_PATH = "/updates?format=rss"
MODES = ("ok", "edge", "empty", "500", "not-xml", "drop")
SITE = "https://quorvale.test"

# (title, link path, pubDate, category); None leaves the element out.
NEWS = [
    ("Patch 1.1.0: The Ashen Coast", "/news/patch-1-1-0", "Sun, 14 Dec 2025 15:05:00 GMT", "Patch Notes"),
    ("Winter Festival returns to the Vale", "/news/winter-festival", "Thu, 11 Dec 2025 18:00:00 GMT", "News"),
    ("Server maintenance on 9 December", "/news/maintenance-dec-9", "Mon, 08 Dec 2025 09:30:00 +0100", "News"),
    ("Developer diary: building the Highlands", "/news/dev-diary-highlands", "Fri, 05 Dec 2025 12:00:00 GMT",
     "News"),
    ("Hotfix 1.0.2 \u2014 Frost & Fire balance", "/news/hotfix-1-0-2", "Tue, 02 Dec 2025 16:45:00 GMT",
     "Patch Notes"),
    ("Closed testing sign-ups are open", "/news/closed-testing", "Wed, 26 Nov 2025 10:00:00 GMT", "News"),
    ("Patch 1.0.0: Quorvale launches", "/news/launch", "Mon, 17 Nov 2025 17:00:00 GMT", "Patch Notes"),
]

EDGE = [
    ("<b>Bold</b> claims & <img src=x onerror=alert(1)>", "/news/markup-in-title",
     "Sat, 13 Dec 2025 08:00:00 GMT", "News"),
    ("An item without a link", None, "Fri, 12 Dec 2025 08:00:00 GMT", "News"),
    (None, "/news/no-title", "Thu, 11 Dec 2025 08:00:00 GMT", "News"),
    ("An item without a date", "/news/no-date", None, "News"),
    ("A date that is no date", "/news/odd-date", "sometime next week", "News"),
    ("Thirty characters, exactly ok!", "/news/thirty", "Wed, 10 Dec 2025 08:00:00 GMT", "News"),
    ("Thirty-one characters, one over", "/news/thirty-one", "Tue, 09 Dec 2025 08:00:00 GMT", "News"),
    ("The same link, once", "/news/same-link", "Mon, 08 Dec 2025 08:00:00 GMT", "News"),
    ("The same link, twice", "/news/same-link", "Sun, 07 Dec 2025 08:00:00 GMT", "News"),
    ("A link that runs script", "javascript:alert(1)", "Sat, 06 Dec 2025 08:00:00 GMT", "News"),
]

ERROR_PAGE = b"""<!DOCTYPE html>
<html><head><title>500 Internal Server Error</title></head>
<body><h1>Internal Server Error</h1><p>The news service is unavailable.</p></body></html>
"""
NOT_XML = b"{\"error\": \"feed generator crashed\"} <- not a feed, not XML\n"


def rss_document(items):
    """The feed as UTF-8 bytes; ElementTree escapes every text."""
    rss = ET.Element("rss", version="2.0")
    channel = ET.SubElement(rss, "channel")
    for tag, text in (("title", "Quorvale - News"), ("link", SITE + "/updates"),
                      ("description", "News and patch notes of Quorvale"), ("language", "en"),
                      ("lastBuildDate", "Sun, 14 Dec 2025 15:10:00 GMT")):
        ET.SubElement(channel, tag).text = text
    for title, link, date, category in items:
        item = ET.SubElement(channel, "item")
        url = None if link is None else (link if ":" in link else SITE + link)
        for tag, text in (("title", title), ("link", url), ("pubDate", date), ("category", category)):
            if text is not None:
                ET.SubElement(item, tag).text = text
        if url is not None:
            ET.SubElement(item, "guid", isPermaLink="true").text = url
        if title is not None:
            ET.SubElement(item, "description").text = f"{title}. Read the whole story on the Quorvale site."
    return ET.tostring(rss, encoding="utf-8", xml_declaration=True) + b"\n"


class FeedState:
    def __init__(self):
        self.lock = threading.Lock()
        self.mode = "ok"
        self.delay = 0.0
        self.requests = 0

    def set(self, mode=None, delay=None):
        if mode is not None and mode not in MODES:
            raise ControlError(f"mode {mode!r} is not one of {', '.join(MODES)}")
        if delay is not None:
            try:
                delay = float(delay)
            except ValueError:
                raise ControlError(f"delay {delay!r} is not a number of seconds") from None
            if not 0 <= delay <= 600:
                raise ControlError("delay must lie between 0 and 600 seconds")
        with self.lock:
            self.mode = mode if mode is not None else self.mode
            self.delay = delay if delay is not None else self.delay


class FeedHandler(StandinHandler):
    def status(self):
        state = self.server.state
        with state.lock:
            return {"mode": state.mode, "delay": state.delay, "requests": state.requests}

    def control_feed(self, query):
        unknown = set(query) - {"mode", "delay"}
        if unknown:
            raise ControlError(f"unknown setting {', '.join(sorted(unknown))}; known: mode, delay")
        self.server.state.set(query.get("mode"), query.get("delay"))

    def get(self, path, query):
        state = self.server.state
        with state.lock:
            state.requests += 1
            mode, delay = state.mode, state.delay
        if delay and self.server.stopping.wait(delay):
            return self.drop_connection()
        if mode == "drop":
            return self.drop_connection()
        if mode == "500":
            return self.send_bytes(500, ERROR_PAGE, "text/html; charset=utf-8")
        if mode == "not-xml":
            return self.send_bytes(200, NOT_XML, "application/rss+xml; charset=utf-8")
        items = {"ok": NEWS, "edge": EDGE, "empty": []}[mode]
        self.send_bytes(200, rss_document(items), "application/rss+xml; charset=utf-8")


def add_arguments(parser):
    parser.add_argument("--mode", default="ok", choices=MODES)
    parser.add_argument("--delay", default="0", help="seconds every reply waits")


def make_state(options):
    state = FeedState()
    state.set(options.mode, options.delay)
    return state, f"(feed at {FEED_PATH}, mode {state.mode})"


if __name__ == "__main__":
    sys.exit(main(NAME, __doc__, DEFAULT_PORT, FeedHandler, add_arguments, make_state))
