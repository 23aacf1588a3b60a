"""Two-factor log-in, first in a real browser: headless Chromium through
chromedriver against the real morvellan-server process on loopback, with
the codes an authenticator app would show computed by pyotp from the
secret the enrolment page prints.

A moderator enrols (the QR code, read back by zbarimg from the browser's
own rendering, is the address shown for manual entry), logs out, logs in
with password and code; wrong codes lock the address out exactly as wrong
passwords do; a recovery code logs in once. An administrator's
requirement sends an account without a second factor to its enrolment.

Then without a browser, through the panel's forms as PanelClient posts
them, from many IPv6 /64s of one /48 behind the trusted proxy
(X-Forwarded-For from TrustProxy): wrong codes pause the account's codes
whatever address they came from, so a fresh /64 with the password and the
right code is refused during the pause, the pause is said on the console
and to a webhook once, and the owner logs in once it is over. An
enrolment begun by someone who had the session is gone after a password
reset, and its secret's codes log nobody in.

Runs in namespaces of its own (sandbox). Every wait is bounded; nothing
asserts on timing.
"""

import http.server
import json
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import chromium
import sandbox
from serverrun import NO_EVIDENCE, PanelClient, Server, debian_module, ini_text
from waits import SERVER_WAIT

sandbox.enter()

try:
    pyotp = debian_module("pyotp")
    PYOTP = ""
except ImportError as e:
    PYOTP = str(e)

if not chromium.missing_browser():
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

ZBARIMG = shutil.which("zbarimg")
PASSWORDS = {"root": "the first admin's password", "mia": "mia's own password",
             "ned": "ned's own password"}
# The panel's answer to every failed log-in, a wrong code as a wrong password.
REFUSAL = "Wrong name or password, or the account is locked for a while."


def missing_browser():
    if PYOTP:
        return "python3-pyotp is missing (" + PYOTP + ")"
    return chromium.missing_browser()


class TwoFactorInChromium(unittest.TestCase):
    """One server and one browser for the class; "root" is made through the
    set-up link before any test. Two failures lock an address."""

    @classmethod
    def setUpClass(cls):
        problem = missing_browser()
        if problem:
            message = ("\n*** TWO-FACTOR BROWSER TESTS SKIPPED: " + problem +
                       " (install chromium, chromium-driver, python3-selenium, python3-pyotp)"
                       " ***\n")
            print(message, file=sys.stderr)
            raise unittest.SkipTest(message)
        cls.server = Server(ini_text(MaxLoginFailures=2, **NO_EVIDENCE))
        cls.profile = tempfile.TemporaryDirectory(prefix="morvellan-chromium-")
        cls.secrets = {}     # account -> base32 secret
        cls.last_step = {}   # account -> the newest code step used
        try:
            cls.driver = chromium.start_chromium(cls.profile.name)
            # Tall enough that the QR code is whole on screen below the
            # notices, for its screenshot.
            cls.driver.set_window_size(1200, 1600)
            d = cls.driver
            d.get(cls.server.setup_url())
            cls.wait_for("create")
            d.find_element(By.ID, "name").send_keys("root")
            d.find_element(By.ID, "password").send_keys(PASSWORDS["root"])
            d.find_element(By.ID, "create").click()
            cls.wait_for("notice")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver is not None:
            driver.quit()
            cls.driver = None
        try:
            cls.server.stop_cleanly()
        finally:
            cls.profile.cleanup()

    # ---- helpers ----

    @classmethod
    def panel(cls, path):
        return f"http://{cls.server.host}:{cls.server.panel_port}{path}"

    @classmethod
    def wait_for(cls, element_id):
        return WebDriverWait(cls.driver, SERVER_WAIT).until(
            EC.presence_of_element_located((By.ID, element_id)))

    def fresh_code(self, name):
        """A code the server takes now: of a step within one of the
        current one and after the newest step used (a code is taken once).
        Waits for the next step only when every step in reach is used."""
        totp = pyotp.TOTP(self.secrets[name])
        deadline = time.monotonic() + 2 * 30 + 5
        while time.monotonic() < deadline:
            now = int(time.time())
            for step in (now // 30 - 1, now // 30, now // 30 + 1):
                if step > self.last_step.get(name, -1) and abs(step * 30 + 15 - now) < 40:
                    self.last_step[name] = step
                    return totp.at(step * 30)
            time.sleep(1)
        self.fail("no fresh code step came")

    def password_step(self, name, password=None):
        d = self.driver
        d.get(self.panel("/login"))
        d.find_element(By.ID, "name").send_keys(name)
        d.find_element(By.ID, "password").send_keys(password or PASSWORDS[name])
        d.find_element(By.ID, "login").click()
        WebDriverWait(d, SERVER_WAIT).until(
            lambda drv: "/login" not in drv.current_url or drv.find_elements(By.ID, "error")
            or drv.current_url.endswith("/login/code"))

    def code_step(self, code):
        d = self.driver
        self.wait_for("code").send_keys(code)
        d.find_element(By.ID, "verify").click()
        WebDriverWait(d, SERVER_WAIT).until(
            lambda drv: not drv.current_url.endswith("/login/code")
            or drv.find_elements(By.ID, "error"))

    def log_in(self, name):
        """Logs in with password and, when the account has one, a fresh
        code."""
        self.password_step(name)
        if self.driver.current_url.endswith("/login/code"):
            self.code_step(self.fresh_code(name))
        self.assertFalse(self.driver.current_url.endswith("/login/code"))

    def log_out(self):
        d = self.driver
        d.get(self.panel("/two-factor"))
        d.find_element(By.CSS_SELECTOR, 'header form[action="/logout"] button').click()
        self.wait_for("notice")

    def error_text(self):
        return self.driver.find_element(By.ID, "error").text

    def enrol(self, name):
        """Enrols the signed-in account from the page's secret; returns the
        recovery codes shown."""
        d = self.driver
        d.get(self.panel("/two-factor"))
        secret = self.wait_for("secret").text.replace(" ", "")
        uri = d.find_element(By.ID, "uri").text
        self.assertIn(f"otpauth://totp/Morvellan:{name}?secret={secret}&issuer=Morvellan", uri)
        if ZBARIMG:
            with tempfile.NamedTemporaryFile(suffix=".png") as shot:
                qr = d.find_element(By.ID, "qr")
                d.execute_script("arguments[0].scrollIntoView()", qr)
                shot.write(qr.screenshot_as_png)
                shot.flush()
                read = subprocess.run([ZBARIMG, "--raw", "-q", shot.name], capture_output=True,
                                      text=True, timeout=SERVER_WAIT, check=False)
            self.assertEqual(read.stdout.strip(), uri, read.stderr)
        else:
            print("\n*** zbarimg missing: the QR code was not read back ***", file=sys.stderr)
        self.secrets[name] = secret
        d.find_element(By.ID, "enable-code").send_keys(self.fresh_code(name))
        d.find_element(By.ID, "enable-button").click()
        codes = self.wait_for("recovery-codes").find_elements(By.TAG_NAME, "code")
        self.assertEqual(len(codes), 10)
        return [c.text for c in codes]

    # ---- tests ----

    def test_enrol_then_code_lock_out_and_recovery(self):
        d = self.driver
        self.log_in("root")
        d.get(self.panel("/accounts"))
        d.find_element(By.ID, "new-name").send_keys("mia")
        d.find_element(By.ID, "new-password").send_keys(PASSWORDS["mia"])
        d.find_element(By.ID, "create-button").click()
        self.wait_for("notice")
        self.log_out()

        self.log_in("mia")
        recovery = self.enrol("mia")
        self.log_out()

        # The password alone leads to the code page, with no session yet.
        self.password_step("mia")
        self.assertTrue(d.current_url.endswith("/login/code"))
        d.get(self.panel("/"))
        self.assertTrue(d.current_url.endswith("/login"))
        self.log_in("mia")
        self.assertEqual(d.current_url, self.panel("/"))
        self.log_out()

        # A wrong code is refused with a wrong password's words, and counts
        # like one: two lock this address, even for the right password.
        self.password_step("mia", "not mia's password")
        wrong_password = self.error_text()
        self.assertEqual(wrong_password, REFUSAL)
        self.password_step("mia")
        self.code_step("000000")
        self.assertEqual(self.error_text(), wrong_password)
        self.password_step("mia")
        self.assertEqual(self.error_text(), REFUSAL)
        self.assertFalse(d.current_url.endswith("/login/code"))

        self.log_in("root")
        d.get(self.panel("/accounts"))
        d.find_element(
            By.XPATH, '//tr[td[@class="name" and text()="mia"]]'
                      '//form[@action="/accounts/unlock"]//button').click()
        self.assertIn("unlocked", self.wait_for("notice").text)
        self.log_out()

        # A recovery code logs in once.
        self.password_step("mia")
        self.code_step(recovery[0])
        self.assertEqual(d.current_url, self.panel("/"))
        self.log_out()
        self.password_step("mia")
        self.code_step(recovery[0])
        self.assertEqual(self.error_text(), REFUSAL)

    def test_requirement_sends_to_enrolment(self):
        d = self.driver
        self.log_in("root")
        d.get(self.panel("/accounts"))
        d.find_element(By.ID, "new-name").send_keys("ned")
        d.find_element(By.ID, "new-password").send_keys(PASSWORDS["ned"])
        d.find_element(By.ID, "create-button").click()
        self.wait_for("notice")
        box = d.find_element(By.ID, "require-two-factor")
        if not box.is_selected():
            box.click()
        d.find_element(By.ID, "require-button").click()
        # The accounts page's own notice is there until the answer lands.
        WebDriverWait(d, SERVER_WAIT).until(EC.url_contains("msg=required"))
        self.assertIn("requirement", self.wait_for("notice").text)
        if "root" not in self.secrets:
            d.get(self.panel("/"))
            self.assertTrue(d.current_url.endswith("/two-factor"))
            self.enrol("root")
        self.log_out()

        self.log_in("ned")
        for page in ("/", "/appeals", "/audit"):
            d.get(self.panel(page))
            self.assertTrue(d.current_url.endswith("/two-factor"), page)
        self.wait_for("forced")
        self.enrol("ned")
        d.get(self.panel("/appeals"))
        self.assertEqual(d.current_url, self.panel("/appeals"))
        self.log_out()


# ---- without a browser, through the proxy ----

PROXY = "127.0.0.1"
SECRET = re.compile(r'<code id="secret">([A-Z2-7 ]+)</code>')
ON_CODE_PAGE = 'action="/login/code"'
SIGNED_IN = 'action="/logout"'
PAUSED_LINE = "second factor failing for mia"


def slash64(n):
    """A client's address in the n-th /64 of one /48."""
    return f"2001:db8:4800:{n:x}::1"


class Codes:
    """The codes an app shows for each secret, each step given out once
    (the server takes a code once), and codes none of the steps in reach
    make, for the wrong ones."""

    def __init__(self):
        self.last_step = {}

    def right(self, secret):
        totp = pyotp.TOTP(secret)
        deadline = time.monotonic() + 2 * 30 + 5
        while time.monotonic() < deadline:
            now = int(time.time())
            for step in (now // 30 - 1, now // 30, now // 30 + 1):
                if step > self.last_step.get(secret, -1) and abs(step * 30 + 15 - now) < 40:
                    self.last_step[secret] = step
                    return totp.at(step * 30)
            time.sleep(1)
        raise AssertionError("no fresh code step came")

    @staticmethod
    def wrong(secret, n):
        totp = pyotp.TOTP(secret)
        now = int(time.time())
        near = {totp.at(now + 30 * k) for k in range(-3, 4)}
        code = n % 1000000
        while f"{code:06d}" in near:
            code = (code + 1) % 1000000
        return f"{code:06d}"


class Client(PanelClient):
    """A PanelClient whose every request comes through the proxy for
    `address` (None: straight from loopback, not through the proxy)."""

    def __init__(self, server, address=None):
        super().__init__(server)
        if address is not None:
            self.opener.addheaders.append(("X-Forwarded-For", address))

    def password(self, name, password):
        return self.try_submit("/login", "/login", name=name, password=password)

    def code(self, code):
        return self.try_submit("/login/code", "/login/code", code=code)


class Hook:
    """A webhook receiver on loopback that keeps each POST's JSON."""

    def __init__(self):
        self.posts = []
        self.arrived = threading.Condition()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with hook.arrived:
                    hook.posts.append(json.loads(body))
                    hook.arrived.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/hook"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def wait(self, count, timeout=SERVER_WAIT):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.posts) >= count, timeout)
            return list(self.posts)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BehindTheProxy(unittest.TestCase):
    """A server behind a trusted proxy per test, its first pause of codes
    PAUSE_SECONDS; "root" administers, "mia" has a second factor, both made
    and enrolled straight from loopback. Tests are in the classes below."""

    PAUSE_SECONDS = 60

    def setUp(self):
        if PYOTP:
            self.skipTest("python3-pyotp is missing (" + PYOTP + ")")
        # The webhook receiver listens on loopback, which a webhook may
        # reach only with the setting on.
        self.server = Server(ini_text(TrustProxy=PROXY,
                                      SecondFactorPauseSeconds=self.PAUSE_SECONDS,
                                      WebhookAllowPrivate=1, **NO_EVIDENCE))
        self.codes = Codes()
        self.root = Client(self.server)
        self.root.first_administrator(self.server.setup_url(), "root",
                                      PASSWORDS["root"])
        self.root.submit("/accounts", "/accounts/create", name="mia",
                         password=PASSWORDS["mia"], role="moderator")
        mia = Client(self.server)
        mia.submit("/login", "/login", name="mia", password=PASSWORDS["mia"])
        self.secret = self.enrol(mia)

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.errors)

    def enrol(self, client):
        """Enrols the client's account with the secret its page shows."""
        page = client.get("/two-factor")
        secret = SECRET.search(page).group(1).replace(" ", "")
        page = client.submit_from(page, "/two-factor/enable", code=self.codes.right(secret))
        self.assertIn('id="recovery-codes"', page)
        return secret

    def log_in(self, address, name="mia", password=None, secret=None):
        """Password and a right code from `address`; the page it ends on."""
        client = Client(self.server, address)
        _, page = client.password(name, password or PASSWORDS[name])
        self.assertIn(ON_CODE_PAGE, page)
        _, page = client.code(self.codes.right(secret or self.secret))
        return client, page

    def guess_from_many_networks(self, networks, codes_each):
        """The attacker: the password known, wrong codes from `networks`
        /64s, each its own pending log-in."""
        for n in range(networks):
            client = Client(self.server, slash64(n))
            status, page = client.password("mia", PASSWORDS["mia"])
            self.assertIn(ON_CODE_PAGE, page, status)
            for k in range(codes_each):
                status, page = client.code(Codes.wrong(self.secret, n * 100 + k))
                self.assertEqual(status, 401)
                self.assertIn(REFUSAL, page)



class WrongCodesBehindTheProxy(BehindTheProxy):
    """The longest first pause, so that it lasts the whole test however
    slow the machine."""

    PAUSE_SECONDS = 3600

    def test_wrong_codes_from_many_networks_pause_every_network(self):
        hook = Hook()
        self.addCleanup(hook.stop)
        self.root.submit("/webhooks", "/webhooks/add", url=hook.url, twofactor="1")
        # 12 /64s of one /48, three wrong codes each: far under the lock of
        # each address, and five of them are enough for the account.
        self.guess_from_many_networks(12, 3)
        # A fresh /64, the password and the right code: refused while the
        # pause lasts.
        client, page = self.log_in(slash64(0xffff))
        self.assertNotIn(SIGNED_IN, page)
        self.assertIn(REFUSAL, page)
        self.assertEqual(client.get("/").count(SIGNED_IN), 0)
        # Said once for the pause, not once a wrong code.
        posts = [p for p in hook.wait(1) if p["event"] == "second-factor-failing"]
        self.assertEqual(len(posts), 1, posts)
        self.assertIn(PAUSED_LINE, posts[0]["text"])
        self.assertEqual(posts[0]["embeds"][0]["fields"][0],
                         {"name": "Account", "value": "mia", "inline": True})
        self.server.wait_for(re.escape(PAUSED_LINE))
        self.assertEqual(self.server.output.count(PAUSED_LINE), 1, self.server.output)
        # An administrator sees the pause and may end it.
        self.assertIn("codes paused after wrong ones", self.root.get("/accounts"))
        self.root.submit("/accounts", "/accounts/unlock", name="mia")
        _, page = self.log_in(slash64(0xfffe))
        self.assertIn(SIGNED_IN, page)

    def test_enrolment_planted_before_a_password_reset_is_gone(self):
        self.root.submit("/accounts", "/accounts/create", name="ned",
                         password=PASSWORDS["ned"], role="moderator")
        # Someone with ned's password, or his cookie, opens the enrolment.
        intruder = Client(self.server, slash64(0x66))
        intruder.submit("/login", "/login", name="ned", password=PASSWORDS["ned"])
        planted = SECRET.search(intruder.get("/two-factor")).group(1).replace(" ", "")
        accounts = self.root.get("/accounts")
        self.assertRegex(accounts, r'<td class="name"[^>]*>ned</td>.*?enrolment pending')
        # The administrators reset his password.
        new_password = "ned's new password, after the reset"
        self.root.submit("/accounts", "/accounts/password", name="ned", password=new_password)
        self.assertNotIn("enrolment pending", self.root.get("/accounts"))
        # Ned enrols: his page shows a secret of its own.
        ned = Client(self.server, slash64(0x77))
        ned.submit("/login", "/login", name="ned", password=new_password)
        own = self.enrol(ned)
        self.assertNotEqual(own, planted)
        # The new password and the planted secret's code: not in.
        _, page = self.log_in(slash64(0x66), "ned", new_password, planted)
        self.assertNotIn(SIGNED_IN, page)
        self.assertIn(REFUSAL, page)
        _, page = self.log_in(slash64(0x78), "ned", new_password, own)
        self.assertIn(SIGNED_IN, page)


class OwnerAfterThePause(BehindTheProxy):
    """The owner's side, with the shortest first pause: once it is over,
    his password and code let him in from wherever he is."""

    PAUSE_SECONDS = 1

    def test_owner_logs_in_once_the_pause_is_over(self):
        self.guess_from_many_networks(3, 2)
        self.server.wait_for(re.escape(PAUSED_LINE))
        client = Client(self.server, slash64(0xabc))
        _, page = client.password("mia", PASSWORDS["mia"])
        self.assertIn(ON_CODE_PAGE, page)
        # Tried again until the pause is over, each a right code: one
        # refused in the pause is not checked, so it neither counts nor
        # spends its step.
        deadline = time.monotonic() + SERVER_WAIT
        code, code_at = self.codes.right(self.secret), time.monotonic()
        while True:
            _, page = client.code(code)
            if SIGNED_IN in page or time.monotonic() > deadline:
                break
            time.sleep(1)
            if time.monotonic() - code_at > 20:  # before it leaves the server's reach
                code, code_at = self.codes.right(self.secret), time.monotonic()
        self.assertIn(SIGNED_IN, page)


if __name__ == "__main__":
    unittest.main()
