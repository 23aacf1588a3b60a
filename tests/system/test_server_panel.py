"""The moderators' panel and the public ban pages in a real browser:
headless Chromium driven through chromedriver, against the real
morvellan-server process on loopback.

The set-up link makes the first administrator, who logs in; reports sent as
the tool sends them make a case that is confirmed into a ban and lifted; a
player's appeal on the public page is answered in the panel, and his page
says only that it lifted the ban; a form posted
without its CSRF token is refused; names and reasons holding <script> are
shown as text and add no script element.

Runs in namespaces of its own (sandbox): the browser sees only its own
loopback, so nothing it does reaches another host. Every wait is bounded.
"""

import http.client
import json
import unittest
import urllib.parse

import sandbox
from chromium import PanelBrowserTest, missing_browser
from serverrun import ADD_ACTION, NO_EVIDENCE, add_body, ini_text
from waits import SERVER_WAIT

sandbox.enter()

if not missing_browser():
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

HOSTILE = "<script>document.title='owned'</script>"


class PanelInChromium(PanelBrowserTest):
    """One server and one browser for the class; the first administrator is
    made through the set-up link before any test."""

    WHAT = "HEADLESS CHROMIUM PANEL TESTS"
    INI = ini_text(**NO_EVIDENCE)

    def report(self, reporter, reported):
        status, _, body = self.server.soap(ADD_ACTION, add_body(reporter, reported))
        self.assertEqual(status, 200, body)

    def api(self, player):
        status, headers, body = self.server.request("GET", f"/api/v1/bans?ids={player}")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        (item,) = json.loads(body)
        self.assertEqual(item["id"], str(player))
        return item

    def no_script_ran(self):
        d = self.driver
        self.assertEqual(d.find_elements(By.TAG_NAME, "script"), [])
        self.assertNotEqual(d.title, "owned")

    def submit(self, form_id, button_id):
        self.click_through(self.driver.find_element(By.ID, button_id))
        return self.wait_for("notice")

    # ---- tests ----

    def test_case_confirmed_into_a_ban_then_lifted(self):
        player = 76561198000000101
        self.report(76561198000000001, player)
        self.report(76561198000000002, player)
        d = self.driver
        d.get(self.panel("/"))
        d.find_element(By.CSS_SELECTOR, f'#cases a[href="/player/{player}"]').click()
        form = self.wait_for("confirm")
        Select(form.find_element(By.NAME, "preset")).select_by_visible_text("Cheating")
        self.fill(form, "reason", "aimbot")
        Select(form.find_element(By.NAME, "duration")).select_by_visible_text("30 days")
        notice = self.submit("confirm", "confirm-button")
        self.assertIn("confirmed", notice.text)
        rows = d.find_elements(By.CSS_SELECTOR, "#reports tr")
        self.assertEqual(len(rows), 3)  # the header and two reports
        for row in rows[1:]:
            self.assertIn("confirmed", row.text.lower())
        self.assertIn("Cheating: aimbot", d.find_element(By.ID, "unban").text)

        item = self.api(player)
        self.assertTrue(item["banned"])
        self.assertIsInstance(item["expires"], int)
        d.get(self.public(f"/ban/{player}"))
        self.assertEqual(d.find_element(By.ID, "reason").text, "Cheating: aimbot")

        d.get(self.panel(f"/player/{player}"))
        self.fill(self.wait_for("unban"), "reason", "it was a good player after all")
        notice = self.submit("unban", "unban-button")
        self.assertIn("lifted", notice.text)
        self.assertFalse(self.api(player)["banned"])
        self.assertIn("it was a good player after all", d.find_element(By.ID, "bans").text)

    def test_public_appeal_answered_in_the_panel(self):
        player = 76561198000000202
        d = self.driver
        d.get(self.panel(f"/player/{player}"))
        form = self.wait_for("ban")
        Select(form.find_element(By.NAME, "preset")).select_by_visible_text("Abusive chat")
        Select(form.find_element(By.NAME, "duration")).select_by_visible_text("permanent")
        self.submit("ban", "ban-button")
        self.assertTrue(self.api(player)["banned"])

        d.get(self.public(f"/ban/{player}"))
        self.assertEqual(d.find_element(By.ID, "expires").text, "permanent")
        d.find_element(By.ID, "appeal-text").send_keys("I only quoted the other team.")
        notice = self.submit("appeal", "appeal-button")
        self.assertIn("appeal is received", notice.text)
        self.assertEqual(d.find_elements(By.ID, "appeal"), [])  # one open appeal per address

        d.get(self.panel("/appeals"))
        appeal = None
        for form in d.find_elements(By.CSS_SELECTOR, "form.appeal"):
            if f"Player {player}" in form.text:
                appeal = form
        self.assertIsNotNone(appeal, d.page_source)
        self.assertIn("I only quoted the other team.", appeal.text)
        appeal.find_element(By.NAME, "answer").send_keys("Fair enough, lifted.")
        appeal.find_element(By.NAME, "lift").click()
        appeal.find_element(By.CSS_SELECTOR, "button").click()
        self.assertIn("answered", self.wait_for("notice").text)
        self.assertFalse(self.api(player)["banned"])
        # The player's page says the appeal lifted the ban; what was written
        # either way stays in the panel.
        d.get(self.public(f"/ban/{player}"))
        state = d.find_element(By.ID, "appeals").text
        self.assertIn("the ban was lifted", state)
        self.assertNotIn("Fair enough", state)
        self.assertNotIn("I only quoted", d.find_element(By.TAG_NAME, "main").text)

    def test_form_without_its_csrf_token_is_refused(self):
        player = 76561198000000303
        d = self.driver
        d.get(self.panel(f"/player/{player}"))
        token = self.wait_for("note").find_element(By.NAME, "csrf").get_attribute("value")
        session = d.get_cookie("mvsession")
        self.assertIsNotNone(session)
        self.assertTrue(session["httpOnly"])
        self.assertEqual(session.get("sameSite"), "Strict")
        cookie = "mvsession=" + session["value"]
        path = f"/player/{player}/note"

        def post(fields):
            body = urllib.parse.urlencode(fields)
            connection = http.client.HTTPConnection(self.server.host, self.server.panel_port,
                                                    timeout=SERVER_WAIT)
            try:
                connection.request("POST", path, body=body, headers={
                    "Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie})
                reply = connection.getresponse()
                reply.read()
                return reply.status
            finally:
                connection.close()

        for fields in ({"text": "no token"},
                       {"text": "wrong token", "csrf": "0" * 64},
                       {"text": "short token", "csrf": token[:-1]}):
            with self.subTest(fields=fields["text"]):
                self.assertEqual(post(fields), 403)
        d.get(self.panel(f"/player/{player}"))
        shown = d.find_element(By.TAG_NAME, "main").text
        for text in ("no token", "wrong token", "short token"):
            self.assertNotIn(text, shown)
        # The same request with the session's token goes through.
        self.assertEqual(post({"text": "with the token", "csrf": token}), 303)
        d.get(self.panel(f"/player/{player}"))
        self.assertIn("with the token", d.find_element(By.TAG_NAME, "main").text)

    def test_script_in_names_and_reasons_is_shown_as_text(self):
        d = self.driver
        d.get(self.panel("/accounts"))
        form = self.wait_for("create")
        self.fill(form, "name", HOSTILE)
        self.fill(form, "password", "a long enough password")
        self.submit("create", "create-button")
        self.no_script_ran()
        names = [cell.text for cell in d.find_elements(By.CSS_SELECTOR, "#accounts td.name")]
        self.assertIn(HOSTILE, names)

        player = 76561198000000404
        d.get(self.panel(f"/player/{player}"))
        form = self.wait_for("ban")
        Select(form.find_element(By.NAME, "preset")).select_by_visible_text("Other")
        self.fill(form, "reason", HOSTILE)
        self.submit("ban", "ban-button")
        self.no_script_ran()
        self.assertIn(HOSTILE, d.find_element(By.ID, "bans").text)
        for page in (self.public(f"/ban/{player}"), self.public(f"/bans?q={player}"),
                     self.panel("/audit")):
            with self.subTest(page=page):
                d.get(page)
                self.no_script_ran()
                self.assertIn(HOSTILE, d.find_element(By.TAG_NAME, "main").text)


if __name__ == "__main__":
    unittest.main()
