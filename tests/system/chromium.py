"""Headless Chromium for the browser tests, driven through chromedriver
(Debian's chromium, chromium-driver and python3-selenium).

`missing_browser()` says what is missing, or "" when a test can run;
`start_chromium(profile)` starts one browser with its own profile folder.
The caller enters its sandbox first, so the browser sees only the test's
own loopback.
"""

import os
import shutil
import sys
import tempfile
import unittest

from serverrun import Server, debian_module
from waits import SERVER_WAIT

try:
    debian_module("selenium")
except ImportError:
    pass  # said by missing_browser()

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
    SELENIUM = ""
except ImportError as e:
    SELENIUM = str(e)

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
PASSWORD = "the first admin's password"


def missing_browser():
    if SELENIUM:
        return "python3-selenium is missing (" + SELENIUM + ")"
    for path in (CHROMEDRIVER, CHROMIUM):
        if not os.access(path, os.X_OK):
            return path + " is missing"
    return ""


def skip_message(what):
    return ("\n*** " + what + " SKIPPED: " + missing_browser() +
            " (install chromium, chromium-driver and python3-selenium) ***\n")


def start_chromium(profile):
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(SERVER_WAIT)
    return driver


class PanelBrowserTest(unittest.TestCase):
    """One server (settings file `INI`) and one browser for the class; the
    first administrator, "root", is made through the set-up link and logged
    in before any test. `WHAT` names the tests when they are skipped."""

    WHAT = "HEADLESS CHROMIUM TESTS"
    INI = ""

    @classmethod
    def setUpClass(cls):
        if missing_browser():
            message = skip_message(cls.WHAT)
            print(message, file=sys.stderr)
            raise unittest.SkipTest(message)
        cls.server = Server(cls.INI)
        cls.profile = tempfile.TemporaryDirectory(prefix="morvellan-chromium-")
        try:
            cls.driver = start_chromium(cls.profile.name)
            cls.make_first_administrator()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver is not None:
            driver.quit()
            cls.driver = None
        server = getattr(cls, "server", None)
        if server is not None:
            server.stop()
        cls.profile.cleanup()

    # ---- helpers ----

    @classmethod
    def panel(cls, path):
        return f"http://{cls.server.host}:{cls.server.panel_port}{path}"

    @classmethod
    def public(cls, path):
        return f"http://{cls.server.host}:{cls.server.port}{path}"

    @classmethod
    def wait_for(cls, element_id):
        return WebDriverWait(cls.driver, SERVER_WAIT).until(
            EC.presence_of_element_located((By.ID, element_id)))

    @classmethod
    def click_through(cls, element):
        """Clicks `element` and waits until the page it leads to is loaded:
        until the old page is gone, an element looked for could still be
        found on it. A mark on the old page's window tells them apart; the
        browser may fail a question asked while it changes pages, which
        only means "not yet"."""
        cls.driver.execute_script("window.oldPage = true")
        element.click()
        WebDriverWait(cls.driver, SERVER_WAIT, ignored_exceptions=(WebDriverException,)).until(
            lambda d: d.execute_script(
                "return !window.oldPage && document.readyState === 'complete'"))

    @classmethod
    def fill(cls, form, name, text):
        field = form.find_element(By.NAME, name)
        field.clear()
        field.send_keys(text)

    @classmethod
    def make_first_administrator(cls):
        d = cls.driver
        d.get(cls.server.setup_url())
        cls.wait_for("create")
        d.find_element(By.ID, "name").send_keys("root")
        d.find_element(By.ID, "password").send_keys(PASSWORD)
        d.find_element(By.ID, "create").click()
        notice = cls.wait_for("notice")  # back on the log-in page
        assert "administrator account is ready" in notice.text, notice.text
        cls.log_in("root", PASSWORD)

    @classmethod
    def log_in(cls, name, password):
        d = cls.driver
        d.get(cls.panel("/login"))
        d.find_element(By.ID, "name").send_keys(name)
        d.find_element(By.ID, "password").send_keys(password)
        d.find_element(By.ID, "login").click()
        WebDriverWait(d, SERVER_WAIT).until(EC.url_to_be(cls.panel("/")))
