"""The account service stand-in: the page's three requests answered as the
real service would, the CORS answers the launcher's page origin needs, and
replies that tests set while it runs."""

import json
import re
import subprocess
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request

from standin_process import DEV, HANG_GUARD, StandinProcess

PAGE = "quorvale://localhost"
DEMO = {"email": "demo@quorvale.test", "password": "quorvale-demo", "token": "demo-7f3a9c2e51b84d06"}
TESTER_TOKEN = "tester-0b5d8e61f2a94c37"


class AccountService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = StandinProcess("account_service.py").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.service.control("reset")

    def call(self, method, path, body=None, headers=None):
        """(status, headers, body as JSON or text) of a request from the page's origin."""
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        request = urllib.request.Request(self.service.url + path, data=data, method=method,
                                         headers={"Origin": PAGE, **(headers or {})})
        try:
            with urllib.request.urlopen(request, timeout=HANG_GUARD) as reply:
                status, reply_headers, raw = reply.status, reply.headers, reply.read()
        except urllib.error.HTTPError as error:
            status, reply_headers, raw = error.code, error.headers, error.read()
        text = raw.decode()
        return status, reply_headers, json.loads(text) if reply_headers.get_content_type() == "application/json" else text

    def sign_in(self, email, password, version=21, content_type="application/json"):
        body = {"email": email, "password": password, "version": version}
        return self.call("POST", "/api/account/login", body, {"Content-Type": content_type})

    def test_sign_in(self):
        for what, email, password, version, content_type, status, reply in [
            ("the demo account", DEMO["email"], DEMO["password"], 21, "application/json",
             200, {"status": 0, "token": DEMO["token"]}),
            ("the address in other letter case", "Demo@Quorvale.TEST", DEMO["password"], 21, "application/json",
             200, {"status": 0, "token": DEMO["token"]}),
            ("a wrong password", DEMO["email"], "wrong", 21, "application/json",
             200, {"status": 1, "error": "Invalid email or password."}),
            ("a suspended account", "suspended@quorvale.test", "quorvale-demo", 21, "application/json",
             200, {"status": 1, "error": "This account is suspended. Contact support."}),
            ("an old launcher", DEMO["email"], DEMO["password"], 20, "application/json",
             200, {"status": 1, "error": "This launcher is out of date. Please download the latest version."}),
            ("the version as text", DEMO["email"], DEMO["password"], "21", "application/json",
             400, {"status": 2, "error": "Malformed sign-in request."}),
            ("a form body", DEMO["email"], DEMO["password"], 21, "application/x-www-form-urlencoded",
             415, {"status": 2, "error": "Expected a JSON body."}),
        ]:
            with self.subTest(what):
                self.assertEqual(self.sign_in(email, password, version, content_type)[::2], (status, reply))

    def test_token_check_and_edition_list(self):
        me = lambda token: self.call("GET", "/api/account/me", headers={"authorization": token})[::2]
        versions = lambda token: self.call("GET", "/api/game/versions?" + urllib.parse.urlencode({"token": token}))
        self.assertEqual(me(DEMO["token"]), (200, {"status": 0, "email": DEMO["email"]}))
        self.assertEqual(me("Bearer " + DEMO["token"]), (200, {"status": 1, "error": "Invalid or expired token."}))
        self.assertEqual(me(""), (200, {"status": 1, "error": "Invalid or expired token."}))

        status, _, reply = versions(DEMO["token"])
        self.assertEqual(status, 200)
        self.assertEqual([e["slug"] for e in reply["versions"]], ["qvl", "qvl_fnf", "qvl_stg", "qvl_dev"])
        self.assertEqual(sorted(reply["versions"][0]), ["chunks_url", "manifest_url", "slug", "version"])
        self.assertEqual([e["slug"] for e in versions(TESTER_TOKEN)[2]["versions"]], ["qvl", "qvl_fnf"])
        self.assertEqual(versions("nobody")[0], 401)

    def test_cors_answers_the_page_origin_only(self):
        status, headers, _ = self.call("OPTIONS", "/api/account/login", headers={
            "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], PAGE)
        self.assertEqual(headers["Access-Control-Allow-Methods"], "GET, POST, OPTIONS")
        self.assertEqual(headers["Access-Control-Allow-Headers"], "authorization, content-type, accept")
        self.assertEqual(self.sign_in(DEMO["email"], DEMO["password"])[1]["Access-Control-Allow-Origin"], PAGE)
        other = self.call("GET", "/api/account/me", headers={"Origin": "https://elsewhere.test", "authorization": "x"})
        self.assertIsNone(other[1]["Access-Control-Allow-Origin"])

    def test_replies_set_by_a_test_stay_until_reset_and_the_requests_are_recorded(self):
        self.service.control("reply", route="login", status="401", json=urllib.parse.quote('{"status":1}'))
        self.service.control("reply", route="me", body="")
        self.assertEqual(self.sign_in(DEMO["email"], DEMO["password"])[::2], (401, {"status": 1}))
        self.assertEqual(self.sign_in(DEMO["email"], DEMO["password"])[0], 401)
        self.assertEqual(self.call("GET", "/api/account/me", headers={"authorization": DEMO["token"]})[::2], (200, ""))

        requests = self.service.status()["requests"]
        self.assertEqual([r["route"] for r in requests], ["login", "login", "me"])
        self.assertEqual(json.loads(requests[0]["body"]), {"email": DEMO["email"], "password": DEMO["password"],
                                                           "version": 21})
        self.assertEqual(requests[2]["token"], DEMO["token"])

        self.service.control("reply", route="login")
        self.assertEqual(self.sign_in(DEMO["email"], DEMO["password"])[0], 200)
        self.service.control("reset")
        self.assertEqual(self.service.status(), {"replies": {}, "editions": {}, "requests": []})

    def test_a_released_version_is_listed_to_every_account_that_sees_the_edition_until_reset(self):
        listed = lambda token: {e["slug"]: e["version"] for e in
                                self.call("GET", "/api/game/versions?" + urllib.parse.urlencode({"token": token}))[2]["versions"]}
        before = listed(DEMO["token"])
        self.service.control("edition", slug="qvl", version="1.1.0")
        self.assertEqual(listed(DEMO["token"]), {**before, "qvl": "1.1.0"})
        self.assertEqual(listed(TESTER_TOKEN), {"qvl": "1.1.0", "qvl_fnf": before["qvl_fnf"]})
        self.assertEqual(self.service.status()["editions"], {"qvl": "1.1.0"})
        self.service.control("reset")
        self.assertEqual(listed(DEMO["token"]), before)

    def test_a_bad_control_request_is_refused(self):
        for name, query in [("reply", {"route": "logout"}), ("reply", {"route": "me", "status": "soon"}),
                            ("reply", {"route": "me", "colour": "red"}),
                            ("edition", {"slug": "qvl_nope", "version": "1.1.0"}), ("edition", {"slug": "qvl"})]:
            with self.subTest(name=name, query=query):
                with self.assertRaisesRegex(AssertionError, ": 400 "):
                    self.service.control(name, **query)


class AccountServiceLog(unittest.TestCase):
    def test_request_lines_leave_out_the_query_and_its_token(self):
        # Started without --quiet, which the shared helper always gives.
        service = subprocess.Popen([sys.executable, str(DEV / "account_service.py"), "--port", "0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            port = re.search(r"127\.0\.0\.1:(\d+)", service.stdout.readline()).group(1)
            query = urllib.parse.urlencode({"token": DEMO["token"]})
            urllib.request.urlopen(f"http://127.0.0.1:{port}/api/game/versions?{query}", timeout=HANG_GUARD).read()
        finally:
            service.terminate()
            _, err = service.communicate(timeout=HANG_GUARD)
        self.assertIn('"GET /api/game/versions?... HTTP/1.1" 200', err)
        self.assertNotIn(DEMO["token"], err)


if __name__ == "__main__":
    unittest.main()
