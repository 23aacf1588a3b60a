"""Webhooks against a receiver on loopback: the real morvellan-server posts
each event an administrator chose (a moderator's ban, an automatic ban, a new
appeal, a case crossing a weight) once; a failing receiver is tried again
after growing waits and its failure shows in the panel; a receiver that does
not answer never delays the requests that made the events.

Runs in namespaces of its own (sandbox). Every wait is bounded.
"""

import http.server
import json
import threading
import time
import unittest

import sandbox
from serverrun import ADD_ACTION, NO_EVIDENCE, PanelClient, Server, add_body, ini_text
from waits import SERVER_WAIT

sandbox.enter()

ROOT_PASSWORD = "the webhook admin's password"


class Receiver:
    """An HTTP server on loopback that records each POST's JSON. `answers`
    (a list of statuses) is used up first, then 200; while `hold` is set the
    handler waits for it to clear (bounded)."""

    def __init__(self):
        self.posts = []
        self.times = []
        self.answers = []
        self.hold = threading.Event()
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                deadline = time.monotonic() + SERVER_WAIT
                while receiver.hold.is_set() and time.monotonic() < deadline:
                    time.sleep(0.05)
                with receiver.lock:
                    receiver.posts.append((self.path, json.loads(body)))
                    receiver.times.append(time.monotonic())
                    status = receiver.answers.pop(0) if receiver.answers else 200
                    receiver.arrived.notify_all()
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait(self, count, timeout=SERVER_WAIT):
        """The posts once there are `count` (or what came in `timeout`)."""
        with self.lock:
            self.arrived.wait_for(lambda: len(self.posts) >= count, timeout)
            return list(self.posts)

    def stop(self):
        self.hold.clear()
        self.httpd.shutdown()
        self.httpd.server_close()


class Webhooks(unittest.TestCase):
    def setUp(self):
        self.receiver = Receiver()
        self.server = Server(ini_text(AutoBanReporters=2, **NO_EVIDENCE))
        self.root = PanelClient(self.server)
        self.root.first_administrator(self.server.setup_url(), "root", ROOT_PASSWORD)

    def tearDown(self):
        self.receiver.stop()
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.errors)

    def add_webhook(self, path, **events):
        fields = {"url": self.receiver.url(path), "weight": "2"}
        fields.update({name: "1" for name, on in events.items() if on})
        self.root.submit("/webhooks", "/webhooks/add", **fields)

    def report(self, reporter, reported):
        status, _, body = self.server.soap(ADD_ACTION, add_body(reporter, reported))
        self.assertEqual(status, 200, body)

    def test_each_chosen_event_arrives_once(self):
        self.add_webhook("/all", case=True, automatic=True, appeal=True, ban=True)
        self.add_webhook("/appeals", appeal=True)
        player = 76561198000002001
        self.root.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating",
                         reason="", duration="7d")
        visitor = PanelClient(self.server, panel=False)
        visitor.submit(f"/ban/{player}", "/appeal", text="It was not me")
        # Two reporters: the weight crosses 2 and the reports ban.
        for reporter in (76561198000002011, 76561198000002012):
            self.report(reporter, 76561198000002002)
        posts = self.receiver.wait(5)
        time.sleep(1)  # anything sent twice would come now
        posts = self.receiver.wait(6, timeout=0)
        events = sorted((path, body["event"]) for path, body in posts)
        self.assertEqual(events, [("/all", "automatic-ban"), ("/all", "case-weight"),
                                  ("/all", "moderator-ban"), ("/all", "new-appeal"),
                                  ("/appeals", "new-appeal")])
        ban = next(body for path, body in posts if body["event"] == "moderator-ban")
        self.assertEqual(ban["content"], ban["text"])
        self.assertIn(f"root banned player {player}", ban["content"])
        self.assertEqual(ban["embeds"][0]["fields"][0], {"name": "Player", "value": str(player),
                                                          "inline": True})
        self.assertEqual(len({body["id"] for _, body in posts}), len(posts))

    def test_a_failing_receiver_is_tried_again_later_and_shown(self):
        self.add_webhook("/flaky", ban=True)
        self.receiver.answers = [500, 503]
        player = 76561198000002101
        self.root.submit(f"/player/{player}", f"/player/{player}/ban", preset="Griefing",
                         reason="", duration="1d")
        posts = self.receiver.wait(3, timeout=SERVER_WAIT + 10)
        self.assertEqual([body["event"] for _, body in posts], ["moderator-ban"] * 3)
        self.assertEqual(len({body["id"] for _, body in posts}), 1, "one event, three tries")
        gaps = [b - a for a, b in zip(self.receiver.times, self.receiver.times[1:])]
        self.assertGreaterEqual(gaps[0], 0.9)
        self.assertGreater(gaps[1], gaps[0], "the waits grow")
        # The success is written after the receiver answered: look again
        # for a while. (Giving up, after the last of the tries minutes
        # apart, is the notifier's unit test.)
        deadline = time.monotonic() + SERVER_WAIT
        page = self.root.get("/webhooks")
        while 'data-label="Last delivered">never<' in page and time.monotonic() < deadline:
            time.sleep(0.1)
            page = self.root.get("/webhooks")
        self.assertNotIn('data-label="Last delivered">never<', page)
        self.assertIn('data-label="Failures">0<', page)
        self.assertIn(f"127.0.0.1:{self.receiver.port}/\u2026", page)
        self.assertNotIn("/flaky", page, "the path is masked")

    def test_a_held_receiver_never_delays_a_request(self):
        self.add_webhook("/held", case=True, automatic=True, appeal=True, ban=True)
        self.receiver.hold.set()
        player = 76561198000002201
        self.root.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating",
                         reason="", duration="7d")
        # The receiver holds the first delivery; every request still answers
        # while it does.
        for reporter in range(76561198000002211, 76561198000002216):
            self.report(reporter, 76561198000002202)
        self.assertIn("<h1>Cases</h1>", self.root.get("/"))
        self.assertEqual(self.receiver.posts, [], "the receiver was still holding")
        self.receiver.hold.clear()
        posts = self.receiver.wait(3)
        self.assertEqual(posts[0][1]["event"], "moderator-ban")


if __name__ == "__main__":
    unittest.main()
