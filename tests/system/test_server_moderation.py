"""The panel's everyday moderation in a real browser (headless Chromium
against the real morvellan-server on loopback): bans searched and one
changed from its page, reasons and durations an administrator sets showing
in the ban forms, the audit log filtered, the statistics drawn, times in the
moderator's zone, and every panel and public page at 390 px wide, in the
light and the dark scheme, with nothing wider than the screen.

Runs in namespaces of its own (sandbox). Every wait is bounded.
"""

import unittest

import sandbox
from chromium import PanelBrowserTest, missing_browser
from serverrun import ADD_ACTION, NO_EVIDENCE, add_body, ini_text
from waits import SERVER_WAIT

sandbox.enter()

if not missing_browser():
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import Select, WebDriverWait

PHONE_WIDTH = 390
# Every element's right edge, and the page's own scroll width, past the
# screen's: what makes a page scroll sideways.
WIDER_THAN_SCREEN = """
const width = document.documentElement.clientWidth;
const wide = [];
for (const e of document.querySelectorAll('body *')) {
  const r = e.getBoundingClientRect();
  if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5)) {
    wide.push(e.tagName + (e.id ? '#' + e.id : '') + ' ' + Math.round(r.left) + '..' +
              Math.round(r.right));
  }
}
if (document.documentElement.scrollWidth > width) {
  wide.push('page ' + document.documentElement.scrollWidth);
}
return [width, wide.slice(0, 10)];
"""


class ModerationInChromium(PanelBrowserTest):
    WHAT = "HEADLESS CHROMIUM MODERATION TESTS"
    INI = ini_text(CommunityName="Night Owls", **NO_EVIDENCE)

    def open(self, path, element_id):
        self.driver.get(self.panel(path))
        return self.wait_for(element_id)

    def submit_form(self, form_id, **fields):
        form = self.driver.find_element(By.ID, form_id)
        for name, value in fields.items():
            field = form.find_element(By.NAME, name)
            if field.tag_name == "select":
                Select(field).select_by_visible_text(value)
            else:
                self.fill(form, name, value)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        # The next page's elements, not this one's: a notice or a table
        # this page has too would otherwise be found before it goes.
        WebDriverWait(self.driver, SERVER_WAIT).until(EC.staleness_of(form))

    def ban(self, player, preset, duration, details=""):
        self.open(f"/player/{player}", "ban")
        self.submit_form("ban", preset=preset, duration=duration, reason=details)
        self.assertEqual(self.wait_for("notice").text, "The ban is placed.")

    def listed_bans(self):
        return [a.text for a in self.driver.find_elements(By.CSS_SELECTOR, "#ban-list a[href^='/ban/']")]

    def test_bans_are_searched_and_one_is_changed_from_its_page(self):
        self.ban(76561198000001001, "Cheating", "7 days", "aimbot")
        self.ban(76561198000001002, "Abusive chat", "1 day")
        self.open("/bans", "ban-search")
        self.submit_form("ban-search", reason="AIMBOT")
        self.wait_for("ban-list")
        (found,) = self.listed_bans()
        self.driver.find_element(By.LINK_TEXT, found).click()
        self.wait_for("history")
        self.assertIn("reason: Cheating: aimbot", self.driver.find_element(By.ID, "history").text)
        self.driver.find_element(By.PARTIAL_LINK_TEXT, "Change or lift it").click()
        self.wait_for("change")
        self.submit_form("change", duration="permanent")
        self.assertEqual(self.wait_for("notice").text, "The ban is changed.")
        self.driver.get(self.panel("/" + found.replace("#", "ban/")))
        history = self.wait_for("history").text
        self.assertIn("expiresAt:", history)
        self.assertIn("\u2192 permanent", history)
        self.open("/bans?state=active&moderator=root", "ban-list")
        self.assertEqual(len(self.listed_bans()), 2)

    def test_reasons_and_durations_set_by_an_administrator_reach_the_ban_forms(self):
        self.open("/settings", "reason-add")
        self.submit_form("reason-add", reason="Exploits")
        self.assertEqual(self.wait_for("notice").text, "The setting is saved.")
        self.submit_form("duration-add", count="3", unit="hours")
        self.assertEqual(self.wait_for("notice").text, "The setting is saved.")
        self.open("/player/76561198000001101", "ban")
        form = self.driver.find_element(By.ID, "ban")
        reasons = [o.text for o in Select(form.find_element(By.NAME, "preset")).options]
        durations = [o.text for o in Select(form.find_element(By.NAME, "duration")).options]
        self.assertIn("Exploits", reasons)
        self.assertEqual(reasons[-1], "Other")
        self.assertIn("3 hours", durations)
        self.ban(76561198000001101, "Exploits", "3 hours")
        self.open("/audit?action=reason-add", "audit")
        self.assertIn("Exploits", self.driver.find_element(By.ID, "audit").text)

    def test_the_audit_log_filters_by_moderator_action_and_player(self):
        self.ban(76561198000001201, "Griefing", "1 day")
        self.open("/audit", "audit-filter")
        self.submit_form("audit-filter", actor="root", action="ban", player="76561198000001201")
        table = self.wait_for("audit")
        rows = table.find_elements(By.CSS_SELECTOR, "tbody tr")
        self.assertEqual(len(rows), 1, table.text)
        self.assertIn("reason: Griefing", rows[0].text)
        self.submit_form("audit-filter", actor="nobody")
        self.wait_for("no-entries")

    def test_statistics_draw_their_charts(self):
        status, _, body = self.server.soap(ADD_ACTION, add_body(76561198000001301,
                                                                 76561198000001302))
        self.assertEqual(status, 200, body)
        self.open("/statistics", "reports-chart")
        for chart in ("reports-chart", "bans-chart", "appeals-chart", "queue-chart"):
            svg = self.driver.find_element(By.ID, chart)
            self.assertGreater(svg.size["width"], 100, chart)
            self.assertGreater(svg.size["height"], 30, chart)
        bars = self.driver.find_elements(By.CSS_SELECTOR, "#reports-chart rect")
        self.assertGreaterEqual(len(bars), 1)
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "script"), [])

    def test_times_follow_the_moderators_zone(self):
        self.open("/me", "zone")
        self.submit_form("zone", zone="Asia/Tokyo")
        self.assertEqual(self.wait_for("notice").text, "Your time zone is saved.")
        self.ban(76561198000001401, "Cheating", "1 day")
        self.open("/bans?player=76561198000001401", "ban-list")
        self.assertIn("JST", self.driver.find_element(By.ID, "ban-list").text)
        self.open("/me", "zone")
        self.submit_form("zone", zone="UTC")
        self.wait_for("notice")

    def test_every_page_fits_a_phone_in_both_schemes(self):
        player = 76561198000001501
        self.ban(player, "Cheating", "7 days", "a rather long explanation " * 8)
        ban_id = self.listed_ban_id(player)
        panel_pages = ["/", "/bans", f"/ban/{ban_id}", f"/player/{player}", "/appeals",
                       "/audit", "/statistics", "/me", "/accounts", "/import", "/settings",
                       "/nowhere"]
        public_pages = ["/bans", f"/ban/{player}", "/nowhere"]
        d = self.driver
        try:
            d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": PHONE_WIDTH, "height": 844, "deviceScaleFactor": 1, "mobile": True})
            for scheme in ("light", "dark"):
                d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                pages = ([self.panel(p) for p in panel_pages] +
                         [self.public(p) for p in public_pages])
                for url in pages:
                    with self.subTest(scheme=scheme, page=url):
                        d.get(url)
                        WebDriverWait(d, SERVER_WAIT).until(
                            EC.presence_of_element_located((By.TAG_NAME, "main")))
                        width, wide = d.execute_script(WIDER_THAN_SCREEN)
                        self.assertEqual(width, PHONE_WIDTH)
                        self.assertEqual(wide, [])
                        self.assertIn("Night Owls", d.title)
                        background = d.execute_script(
                            "return getComputedStyle(document.body).backgroundColor")
                        dark = background in ("rgb(22, 24, 28)",)
                        self.assertEqual(dark, scheme == "dark", background)
        finally:
            d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def listed_ban_id(self, player):
        self.open(f"/bans?player={player}", "ban-list")
        (text,) = self.listed_bans()
        return text.lstrip("#")


if __name__ == "__main__":
    unittest.main()
