"""What an operator watches: the health check on both listeners, the
metrics page read by Prometheus's own text-format parser (its counters
moving with the traffic), and the console's line for each start, stop,
ban, lift and decision."""

import time
import unittest

import sandbox
from serverrun import (ADD_ACTION, GET_ACTION, NO_EVIDENCE, PanelClient, Server, add_body,
                       ban_list_body, debian_module, ini_text)
from waits import SERVER_WAIT

sandbox.enter()

parser = debian_module("prometheus_client.parser")

PLAYER = 76561197960287930
OTHER = 76561197960287931


def samples(server):
    """{(name, sorted label pairs): value} from the panel's /metrics."""
    status, headers, body = server.request("GET", "/metrics", panel=True)
    if status != 200:
        raise AssertionError(f"/metrics answered {status}: {body!r}")
    if not headers["content-type"].startswith("text/plain; version=0.0.4"):
        raise AssertionError("not the text format: " + headers["content-type"])
    found = {}
    for family in parser.text_string_to_metric_families(body.decode()):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def value(found, name, **labels):
    return found.get((name, tuple(sorted(labels.items()))), 0.0)


class OperationsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(ini_text(MaxConnectionsPerAddress=4, **NO_EVIDENCE))
        self.addCleanup(self.server.stop)

    def wait_until_none_open(self):
        deadline = time.monotonic() + SERVER_WAIT
        while True:
            found = samples(self.server)
            if value(found, "morvellan_http_connections_open", listener="public") == 0 or \
                    time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def test_health_on_both_listeners_and_metrics_on_the_panels_only(self):
        for panel in (False, True):
            status, headers, body = self.server.request("GET", "/healthz", panel=panel)
            self.assertEqual((status, body), (200, b"ok\n"), panel)
            self.assertEqual(headers["cache-control"], "no-store")
            status, _, _ = self.server.request("POST", "/healthz", panel=panel)
            self.assertEqual(status, 405, panel)
        status, _, _ = self.server.request("GET", "/metrics")
        self.assertEqual(status, 404, "the public listener keeps its figures to itself")

    def test_counters_move_with_the_traffic(self):
        before = samples(self.server)
        for _ in range(5):
            self.assertEqual(self.server.soap(GET_ACTION, ban_list_body([PLAYER]))[0], 200)
        self.assertEqual(self.server.soap(ADD_ACTION, add_body(OTHER, PLAYER))[0], 200)
        self.assertEqual(self.server.soap(ADD_ACTION, add_body(PLAYER, PLAYER))[0], 200)
        self.assertEqual(self.server.request("GET", "/no/such/page")[0], 404)
        with self.server.connect() as raw:
            raw.sendall(b"NOT HTTP\r\n\r\n")
            self.assertIn(b" 400 ", raw.recv(4096))
        # Over its address's share: four held open, the fifth closed at once
        # (once the server has seen the earlier ones go).
        self.wait_until_none_open()
        held = [self.server.connect() for _ in range(4)]
        try:
            refused = self.server.connect()
            refused.settimeout(SERVER_WAIT)
            try:
                self.assertEqual(refused.recv(1), b"", "the fifth connection is closed")
            except ConnectionResetError:
                pass
            refused.close()
        finally:
            for connection in held:
                connection.close()
        after = self.wait_until_none_open()

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        public = {"listener": "public"}
        self.assertEqual(moved("morvellan_http_requests_total", route="GetBanList", status="200",
                               **public), 5)
        self.assertEqual(moved("morvellan_http_request_duration_seconds_count",
                               route="GetBanList", **public), 5)
        self.assertEqual(moved("morvellan_http_request_duration_seconds_bucket",
                               route="GetBanList", le="+Inf", **public), 5)
        self.assertEqual(moved("morvellan_http_requests_total", route="AddInfraction",
                               status="200", **public), 2)
        self.assertEqual(moved("morvellan_http_requests_total", route="other", status="404",
                               **public), 1)
        self.assertEqual(moved("morvellan_http_requests_total", route="malformed", status="400",
                               **public), 1)
        self.assertEqual(moved("morvellan_reports_total", counted="yes", outcome="counted"), 1)
        self.assertEqual(moved("morvellan_reports_total", counted="no", outcome="self-report"), 1)
        self.assertEqual(moved("morvellan_http_connections_refused_total", reason="address",
                               **public), 1)
        self.assertEqual(value(after, "morvellan_http_connections_open", **public), 0)
        self.assertGreaterEqual(moved("morvellan_http_connections_accepted_total", **public), 12)
        self.assertEqual(value(after, "morvellan_database_errors_total"), 0)
        self.assertEqual(moved("morvellan_automatic_bans_total"), 0)

    def test_the_work_waiting_for_moderators(self):
        # Read from the database at most every ten seconds: this is the
        # first reading.
        self.server.report(OTHER, PLAYER)
        found = samples(self.server)
        self.assertEqual(value(found, "morvellan_database_up"), 1)
        self.assertEqual(value(found, "morvellan_open_cases"), 1)
        self.assertEqual(value(found, "morvellan_open_appeals"), 0)

    def test_the_console_tells_of_each_ban_lift_and_decision(self):
        panel = PanelClient(self.server)
        panel.first_administrator(self.server.setup_url(), "root", "a long enough password")
        self.server.report(OTHER, PLAYER)
        panel.submit(f"/player/{PLAYER}", f"/player/{PLAYER}/ban", preset="Cheating",
                     duration="permanent")
        self.server.wait_for(rf"Ban (\d+) placed on player {PLAYER} by root, permanently: "
                             r"Cheating\.")
        panel.submit(f"/player/{PLAYER}", f"/player/{PLAYER}/unban", reason="appeal upheld")
        self.server.wait_for(rf"Ban \d+ on player {PLAYER} lifted by root: appeal upheld\.")
        panel.submit(f"/player/{PLAYER}", f"/player/{PLAYER}/confirm", duration="none")
        self.server.wait_for(rf"Case of player {PLAYER} confirmed by root: 1 report\.")
        self.assertEqual(self.server.stop(), 0)
        lines = self.server.output.splitlines()
        self.assertTrue(lines[0].startswith("Morvellan server "), lines[:3])
        self.assertEqual(lines[-2:], ["Stopping.", "Stopped."])


if __name__ == "__main__":
    unittest.main()
