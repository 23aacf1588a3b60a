"""Two-factor log-in in a real browser: headless Chromium through
chromedriver against the real morvellan-server process on loopback, with
the codes an authenticator app would show computed by pyotp from the
secret the enrolment page prints.

A moderator enrols (the QR code, read back by zbarimg from the browser's
own rendering, is the address shown for manual entry), logs out, logs in
with password and code; wrong codes lock the address out exactly as wrong
passwords do; a recovery code logs in once. An administrator's
requirement sends an account without a second factor to its enrolment.

Runs in namespaces of its own (sandbox). Every wait is bounded; nothing
asserts on timing.
"""

import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import chromium
import sandbox
from serverrun import NO_EVIDENCE, Server, debian_module, ini_text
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
        code = cls.server.stop()
        cls.profile.cleanup()
        if code != 0:
            raise AssertionError(f"the server ended with {code}:\n{cls.server.errors}")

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


if __name__ == "__main__":
    unittest.main()
