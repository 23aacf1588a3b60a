"""Webhooks against receivers in the test's own namespace: the real
morvellan-server posts each event an administrator chose (a moderator's ban,
an automatic ban, a new appeal, a case crossing a weight) once; a failing
receiver is tried again after growing waits and its failure shows in the
panel; a receiver that does not answer never delays the requests that made
the events. Each webhook has its own queue with a budget per kind of event,
so a flood of appeals neither drops nor holds back a moderator's ban, and a
receiver's Retry-After is honoured. Receivers on loopback, link-local,
private and unique-local addresses are refused unless WebhookAllowPrivate=1,
whatever the spelling of their address; the server's own listeners always.

Runs in namespaces of its own (sandbox): the extra addresses are on its own
loopback interface and the names in its own /etc/hosts. Every wait and
every flood is bounded.
"""

import concurrent.futures
import http.server
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import sandbox
from serverrun import ADD_ACTION, NO_EVIDENCE, PanelClient, Server, add_body, ini_text
from waits import SERVER_WAIT

sandbox.enter()

ROOT_PASSWORD = "the webhook admin's password"


class Receiver:
    """An HTTP server that records each POST's JSON, on `address` (IPv4 or
    IPv6; port 0: the system's choice). `answers` (a list of statuses, or
    of (status, headers)) is used up first, then 200; while `hold` is set
    the handler waits for it to clear (bounded). `connections` counts every
    connection accepted, POST or not."""

    def __init__(self, address="127.0.0.1", port=0):
        self.posts = []
        self.times = []
        self.statuses = []
        self.answers = []
        self.entered = 0
        self.connections = 0
        self.hold = threading.Event()
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with receiver.lock:
                    receiver.entered += 1
                    receiver.arrived.notify_all()
                deadline = time.monotonic() + SERVER_WAIT
                while receiver.hold.is_set() and time.monotonic() < deadline:
                    time.sleep(0.05)
                with receiver.lock:
                    receiver.posts.append((self.path, json.loads(body)))
                    receiver.times.append(time.monotonic())
                    answer = receiver.answers.pop(0) if receiver.answers else 200
                    status, headers = answer if isinstance(answer, tuple) else (answer, {})
                    receiver.statuses.append(status)
                    receiver.arrived.notify_all()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in address else socket.AF_INET

            def verify_request(self, request, client_address):
                with receiver.lock:
                    receiver.connections += 1
                return True

        self.httpd = Server((address, port), Handler)
        self.address = address
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, host=None):
        host = host or (f"[{self.address}]" if ":" in self.address else self.address)
        return f"http://{host}:{self.port}{path}"

    def wait(self, count, timeout=SERVER_WAIT):
        """The posts once there are `count` (or what came in `timeout`)."""
        with self.lock:
            self.arrived.wait_for(lambda: len(self.posts) >= count, timeout)
            return list(self.posts)

    def wait_entered(self, count, timeout=SERVER_WAIT):
        """Whether `count` POSTs reached the handler (held or not) in time."""
        with self.lock:
            return self.arrived.wait_for(lambda: self.entered >= count, timeout)

    def stop(self):
        self.hold.clear()
        self.httpd.shutdown()
        self.httpd.server_close()


def add_webhook(panel, url, **events):
    fields = {"url": url, "weight": "2"}
    fields.update({name: "1" for name, on in events.items() if on})
    panel.submit("/webhooks", "/webhooks/add", **fields)


def moderator_ban(panel, player):
    panel.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating", reason="",
                 duration="7d")


class WithReceiver(unittest.TestCase):
    """A server with the settings INI and its administrator logged in, and
    a receiver on loopback: a private address, so allowed by the settings."""

    INI = {}

    def setUp(self):
        self.receiver = Receiver()
        self.server = Server(ini_text(WebhookAllowPrivate=1, **NO_EVIDENCE, **self.INI))
        self.root = PanelClient(self.server)
        self.root.first_administrator(self.server.setup_url(), "root", ROOT_PASSWORD)

    def tearDown(self):
        self.receiver.stop()
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.errors)

    def add_webhook(self, path, **events):
        add_webhook(self.root, self.receiver.url(path), **events)


class Webhooks(WithReceiver):
    INI = {"AutoBanReporters": 2}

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


# Appeals from many networks, each a /24 of its own (127.A.B.1), so that no
# limit per address or network stands between the flood and the webhook.
FLOOD_APPEALS = 200
FLOOD_PLAYER = 76561198000003000


def flood_source(i):
    return f"127.{20 + i // 250}.{i % 250}.1"


class Floods(WithReceiver):
    """What strangers can make the server send, and what a receiver can
    ask of it."""

    def appeal(self, i):
        visitor = PanelClient(self.server, source=flood_source(i), panel=False)
        page = visitor.submit(f"/ban/{FLOOD_PLAYER + i}", "/appeal", text=f"Appeal number {i}")
        return "Your appeal is received" in page

    def test_a_flood_of_appeals_neither_drops_nor_holds_back_a_ban(self):
        # The banned players to appeal for, in one import (which tells no
        # webhook), then one webhook for both kinds.
        now_ms = int(time.time() * 1000)
        rows = "".join(f",{FLOOD_PLAYER + i},Cheating,root,{now_ms},,,,\r\n"
                       for i in range(FLOOD_APPEALS))
        self.root.submit("/import", "/import", data="id,player,reason,placed_by,placed_at,"
                         "expires_at,lifted_by,lifted_at,lift_reason\r\n" + rows)
        self.server.wait_for(rf"root imported {FLOOD_APPEALS} bans\.")
        self.add_webhook("/mods", appeal=True, ban=True)
        # The first appeal is held at the receiver, so the rest queue up
        # behind it, as behind a slow chat service.
        self.receiver.hold.set()
        self.assertTrue(self.appeal(0))
        self.assertTrue(self.receiver.wait_entered(1))
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            filed = list(pool.map(self.appeal, range(1, FLOOD_APPEALS), timeout=SERVER_WAIT * 2))
        self.assertTrue(all(filed), "every appeal of the flood was filed")
        banned = 76561198000002999
        # A slow build files the flood more slowly than the sender's time
        # limit, so a few appeals may have gone out (and been held) before
        # the ban is placed; the ban must come right after those.
        with self.receiver.lock:
            sent_before_ban = self.receiver.entered
        moderator_ban(self.root, banned)
        self.receiver.hold.clear()
        posts = []
        deadline = time.monotonic() + SERVER_WAIT
        while time.monotonic() < deadline and not any(
                body["event"] == "moderator-ban" for _, body in posts):
            posts = self.receiver.wait(len(posts) + 1, timeout=deadline - time.monotonic())
        events = [body["event"] for _, body in posts]
        self.assertIn("moderator-ban", events, f"the ban after {len(events)} posts")
        self.assertLessEqual(sent_before_ban, 20, "the held receiver kept the flood queued")
        self.assertLessEqual(events.index("moderator-ban"), sent_before_ban + 1,
                             "the ban goes after the appeals being sent, not after the flood")
        ban = next(body for _, body in posts if body["event"] == "moderator-ban")
        self.assertIn(f"root banned player {banned}", ban["content"])
        # The flood goes one by one only for its first few; the rest are
        # counted for one message when the fold's window (10 minutes) ends.
        time.sleep(1)
        appeals = [body for _, body in self.receiver.wait(FLOOD_APPEALS, timeout=0)
                   if body["event"] == "new-appeal"]
        # Distinct deliveries: one held past the sender's time limit is
        # tried again and arrives twice.
        self.assertLessEqual(len({body["id"] for body in appeals}), 5, "appeals folded")
        self.assertTrue(all("count" not in body for body in appeals))

    def test_a_receivers_retry_after_is_honoured(self):
        self.add_webhook("/busy", ban=True)
        too_many = (429, {"Retry-After": "2"})
        self.receiver.answers = [too_many] * 3
        players = [76561198000004001 + i for i in range(4)]
        for player in players:
            moderator_ban(self.root, player)
        posts = self.receiver.wait(3 + len(players), timeout=SERVER_WAIT + 10)
        with self.receiver.lock:
            times = list(self.receiver.times)
            statuses = list(self.receiver.statuses)
        # No try within 2 s of an answer of 429 with Retry-After: 2 (the
        # server reads the answer after the receiver wrote it down).
        for answered, status in zip(times, statuses):
            if status == 429:
                early = [t for t in times if answered < t < answered + 2.0]
                self.assertEqual(early, [], "tried again before the Retry-After")
        # ... and then every ban arrives, once each.
        delivered = sorted(body["player"] for (_, body), status in zip(posts, statuses)
                           if status == 200)
        self.assertEqual(delivered, sorted(str(p) for p in players))


# Addresses for the receivers inside the network (on the sandbox's own
# loopback interface), and names for some of them in its own /etc/hosts.
INSIDE_ADDRESSES = ["169.254.169.254", "10.20.30.40", "192.168.77.1", "fd00::5"]
HOSTS = "127.0.0.1 localhost\n::1 localhost\n169.254.169.254 metadata.test\n"


def use_hosts_file(text):
    """Puts `text` over /etc/hosts, in the sandbox's mount namespace only;
    returns the temporary folder holding it."""
    folder = tempfile.TemporaryDirectory(prefix="morvellan-hosts-")
    path = os.path.join(folder.name, "hosts")
    with open(path, "w") as hosts:
        hosts.write(text)
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)
    return folder


@unittest.skipUnless(sandbox.inside(), "needs the sandbox's own addresses and /etc/hosts")
class Addresses(unittest.TestCase):
    """Webhooks that point into the server's network: loopback (by every
    spelling), link-local (the cloud's metadata address), private,
    unique-local, a name for one of them, the server's own listener."""

    @classmethod
    def setUpClass(cls):
        for address in INSIDE_ADDRESSES:
            sandbox.add_loopback_address(address + ("/128" if ":" in address else "/32"))
        cls.hosts = use_hosts_file(HOSTS)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", "/etc/hosts"], check=True)
        cls.hosts.cleanup()

    def setUp(self):
        self.loopback = Receiver("127.0.0.1")
        self.receivers = [self.loopback, Receiver("::1", self.loopback.port)]
        self.receivers += [Receiver(address) for address in INSIDE_ADDRESSES]
        self.servers = []

    def tearDown(self):
        for receiver in self.receivers:
            receiver.stop()
        for server in self.servers:
            code = server.stop()
            self.assertEqual(code, 0, server.errors)

    def urls(self, server):
        """Each receiver's address, and the loopback one's other spellings;
        last, the server's own public listener."""
        urls = [receiver.url("/hook") for receiver in self.receivers]
        urls += [self.loopback.url("/hook", host) for host in
                 ("localhost", "0x7f000001", "2130706433", "127.1", "[::ffff:127.0.0.1]")]
        urls.append(self.receivers[2].url("/hook", "metadata.test"))
        urls.append(f"http://127.0.0.1:{server.port}/hook")
        return urls

    def start(self, **keys):
        """A server whose webhooks point at every address above; a ban
        goes to all of them. Returns the server and its webhooks' count."""
        server = Server(ini_text(**keys))
        self.servers.append(server)
        panel = PanelClient(server)
        panel.first_administrator(server.setup_url(), "root", ROOT_PASSWORD)
        urls = self.urls(server)
        for url in urls:
            add_webhook(panel, url, ban=True)
        moderator_ban(panel, 76561198000005001)
        return server, len(urls)

    def refused(self, server, count):
        """The webhooks the console says were refused, once each have been."""
        deadline = time.monotonic() + SERVER_WAIT
        refused = set()
        while len(refused) < count and time.monotonic() < deadline:
            refused = set(re.findall(r"Webhook (\d+): not sent to \S+, which a webhook may not "
                                     r"reach", server.output))
            time.sleep(0.1)
        return refused

    def test_addresses_inside_the_network_are_refused_before_connecting(self):
        server, count = self.start()
        refused = self.refused(server, count)
        for receiver in self.receivers:
            self.assertEqual(receiver.connections, 0, receiver.address)
        self.assertEqual(len(refused), count, server.output)
        self.assertIn("WebhookAllowPrivate=1 allows a receiver on the community's own network",
                      server.output)

    def test_with_private_receivers_allowed_only_the_servers_own_listener_is_refused(self):
        server, _ = self.start(WebhookAllowPrivate=1)
        # Every receiver gets its ban: the loopback ones (127.0.0.1, ::1,
        # and five other spellings, "localhost" going to either) and the
        # metadata address by its number and by its name.
        expected = [(self.receivers[:2], 2 + 5), (self.receivers[2:3], 2)]
        expected += [([receiver], 1) for receiver in self.receivers[3:]]
        for group, posts in expected:
            deadline = time.monotonic() + SERVER_WAIT
            while (sum(len(r.posts) for r in group) < posts
                   and time.monotonic() < deadline):
                time.sleep(0.1)
            self.assertEqual(sum(len(r.posts) for r in group), posts,
                             [r.address for r in group])
        self.assertEqual(len(self.refused(server, 1)), 1, "the server's own listener")
        self.assertIn("not sent to 127.0.0.1, which a webhook may not reach.\n", server.output)


if __name__ == "__main__":
    unittest.main()
