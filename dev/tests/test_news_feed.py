"""The news feed stand-in: a well-formed RSS 2.0 feed whose items carry what
the news panel reads, and each failure mode in the form that leads the page
to its message."""

import email.utils
import http.client
import unittest
import xml.etree.ElementTree as ET

from standin_process import HANG_GUARD, StandinProcess, fetch


def feed_items(body):
    return [{child.tag: child.text for child in item} for item in ET.fromstring(body).iter("item")]


class Feed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.feed = StandinProcess("news_feed.py").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.feed.stop()

    def setUp(self):
        self.feed.control("feed", mode="ok", delay="0")

    def get_feed(self):
        return fetch(self.feed.url + "/updates?format=rss")

    def test_items_carry_a_title_a_link_and_an_rfc_2822_date(self):
        status, headers, body = self.get_feed()
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/rss+xml; charset=utf-8")
        items = feed_items(body)
        self.assertGreaterEqual(len(items), 5)
        for item in items:
            self.assertTrue(item["title"])
            self.assertTrue(item["link"].startswith("https://quorvale.test/"), item)
            self.assertIsNotNone(email.utils.parsedate_to_datetime(item["pubDate"]), item)
        self.assertIn("Hotfix 1.0.2 \u2014 Frost & Fire balance", [item["title"] for item in items])

    def test_markup_in_an_edge_title_arrives_as_text(self):
        self.feed.control("feed", mode="edge")
        titles = [item.get("title") for item in feed_items(self.get_feed()[2])]
        self.assertIn("<b>Bold</b> claims & <img src=x onerror=alert(1)>", titles)

    def test_failure_modes(self):
        def no_items(status, body):
            self.assertEqual(status, 200)
            self.assertEqual(feed_items(body), [])

        def error_page(status, body):
            self.assertEqual(status, 500)
            self.assertIn(b"<html>", body)

        def not_xml(status, body):
            self.assertEqual(status, 200)
            self.assertRaises(ET.ParseError, ET.fromstring, body)

        for mode, check in (("empty", no_items), ("500", error_page), ("not-xml", not_xml)):
            with self.subTest(mode=mode):
                self.feed.control("feed", mode=mode)
                status, _, body = self.get_feed()
                check(status, body)

    def test_drop_closes_the_connection_without_a_byte_of_reply(self):
        self.feed.control("feed", mode="drop")
        connection = http.client.HTTPConnection("127.0.0.1", self.feed.port, timeout=HANG_GUARD)
        connection.request("GET", "/updates?format=rss")
        with self.assertRaises(http.client.RemoteDisconnected):
            connection.getresponse()
        connection.close()
        self.feed.control("feed", mode="ok")
        self.assertEqual(self.get_feed()[0], 200, "the server lives on")

    def test_bad_settings_are_refused_and_change_nothing(self):
        for query, text in (("mode=rss", "mode 'rss' is not one of ok, edge, empty, 500, not-xml, drop"),
                            ("delay=soon", "delay 'soon' is not a number of seconds"),
                            ("delay=-1", "delay must lie between 0 and 600 seconds"),
                            ("colour=red", "unknown setting colour")):
            status, _, body = fetch(f"{self.feed.url}/control/feed?{query}", method="POST")
            self.assertEqual(status, 400, query)
            self.assertIn(text, body.decode())
        status = self.feed.status()
        self.assertEqual((status["mode"], status["delay"]), ("ok", 0.0))


if __name__ == "__main__":
    unittest.main()
