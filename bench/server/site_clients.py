"""Browsers for the community server's pages, for server_bench.py: readers
paging the public ban list by its links, log-in attempts with wrong
passwords that stay within the panel's limits, and a moderator placing bans
through the panel's forms. Standard library only; loopback only.

Each client keeps its connection alive and binds its own source address
when given one (any 127.x address is local on Linux), so that the server's
per-address limits see distinct clients, as they would on the internet.
"""

import html
import http.client
import re
import threading
import time
import urllib.parse

CSRF = re.compile(r'name="csrf" value="([0-9a-f]+)"')
ANCHOR = re.compile(r'<a\s[^>]*href="([^"]*)"[^>]*>(.*?)</a>', re.S | re.I)
# Whatever the link is called today: the list's way to the next, older page.
NEXT_WORDS = ("older", "next")


class Browser:
    def __init__(self, port, source=None, timeout=15):
        self.port = port
        self.source = source
        self.timeout = timeout
        self.cookies = {}
        self.connection = None

    def _connect(self):
        self.connection = http.client.HTTPConnection(
            "127.0.0.1", self.port, timeout=self.timeout,
            source_address=(self.source, 0) if self.source else None)

    def close(self):
        if self.connection:
            self.connection.close()
            self.connection = None

    def request(self, method, path, form=None, origin=True):
        """(status, headers, body text). One retry on a fresh connection:
        the server may close a kept-alive one between two requests."""
        body = urllib.parse.urlencode(form) if form is not None else None
        headers = {"Host": f"127.0.0.1:{self.port}"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            if origin:
                headers["Origin"] = f"http://127.0.0.1:{self.port}"
        for attempt in (0, 1):
            if self.connection is None:
                self._connect()
            try:
                self.connection.request(method, path, body=body, headers=headers)
                reply = self.connection.getresponse()
                text = reply.read().decode("utf-8", "replace")
                break
            except (OSError, http.client.HTTPException):
                self.close()
                if attempt:
                    raise
        for name, value in reply.getheaders():
            if name.lower() == "set-cookie":
                pair = value.split(";", 1)[0]
                key, _, cookie = pair.partition("=")
                if cookie:
                    self.cookies[key.strip()] = cookie.strip()
                else:
                    self.cookies.pop(key.strip(), None)
        if reply.getheader("Connection", "").lower() == "close":
            self.close()
        return reply.status, reply.getheaders(), text


def csrf_of(page):
    found = CSRF.search(page)
    return found.group(1) if found else ""


def next_link(page):
    """The list's link to the next page, or None on the last one."""
    for href, label in ANCHOR.findall(page):
        words = re.sub(r"<[^>]*>", "", label).strip().lower()
        if any(words.startswith(w) for w in NEXT_WORDS) or 'rel="next"' in href:
            return html.unescape(href)
    return None


def setup_administrator(port, token, name, password):
    browser = Browser(port)
    status, _, page = browser.request("GET", "/setup?token=" + token)
    if status != 200:
        raise RuntimeError(f"set-up page answered {status}")
    status, _, page = browser.request("POST", "/setup", {
        "token": token, "csrf": csrf_of(page), "name": name, "password": password})
    browser.close()
    if status != 303:
        raise RuntimeError(f"set-up answered {status}: {page[:300]}")


def log_in(browser, name, password):
    """The log-in POST's status: 303 on success, 401 for a wrong password,
    429 past the per-address limit."""
    status, _, page = browser.request("GET", "/login")
    if status != 200:
        return status
    status, _, _ = browser.request("POST", "/login", {
        "csrf": csrf_of(page), "name": name, "password": password})
    return status


def ban_form(page, player):
    """The fields of the player page's ban form, with its first reason
    and first duration."""
    start = page.find(f'action="/player/{player}/ban"')
    if start < 0:
        return None
    form = page[start:page.find("</form>", start)]
    preset = re.search(r'<select name="preset">\s*<option(?: value="([^"]*)")?[^>]*>([^<]*)', form)
    duration = re.search(r'<select name="duration">\s*<option value="([^"]*)"', form)
    if not preset or not duration:
        return None
    return {"csrf": csrf_of(form), "preset": html.unescape(preset.group(1) or preset.group(2)),
            "reason": "", "duration": html.unescape(duration.group(1))}


def place_ban(browser, player):
    """Bans `player` the way a moderator does: his page, then its form.
    True when the panel said it is placed."""
    status, _, page = browser.request("GET", f"/player/{player}")
    form = ban_form(page, player) if status == 200 else None
    if form is None:
        return False
    status, headers, _ = browser.request("POST", f"/player/{player}/ban", form)
    location = dict((k.lower(), v) for k, v in headers).get("location", "")
    return status == 303 and "msg=banned" in location


class Pagers:
    """`count` readers paging the public ban list, each following the
    page's own link to the next page from a start somewhere in `chain`, and
    back to its start after the last page. Closed loop, until stop()."""

    def __init__(self, port, chain, count, sources):
        self.port = port
        self.chain = chain
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.pages = 0
        self.errors = 0
        self.statuses = {}
        self.deepest = 0
        self.threads = [threading.Thread(target=self._run, args=(i, sources[i % len(sources)]),
                                         daemon=True) for i in range(count)]

    def start(self):
        self.started = time.monotonic()
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=30)
        self.seconds = time.monotonic() - self.started

    def _run(self, index, source):
        browser = Browser(self.port, source)
        first = (index * len(self.chain)) // len(self.threads)
        path, depth = self.chain[first], first
        while not self.stopping.is_set():
            try:
                status, _, page = browser.request("GET", path)
            except (OSError, http.client.HTTPException):
                status, page = 0, ""
            with self.lock:
                self.statuses[status] = self.statuses.get(status, 0) + 1
                if status == 200:
                    self.pages += 1
                    self.deepest = max(self.deepest, depth)
                else:
                    self.errors += 1
            following = next_link(page) if status == 200 else None
            if following:
                path, depth = following, depth + 1
            else:
                path, depth = self.chain[first], first
        browser.close()


def crawl(port, seconds, limit):
    """The list's pages in order, following each page's next link from
    /bans, for at most `seconds` or `limit` pages."""
    browser = Browser(port)
    chain, path = [], "/bans"
    deadline = time.monotonic() + seconds
    while path and len(chain) < limit and time.monotonic() < deadline:
        status, _, page = browser.request("GET", path)
        if status != 200:
            raise RuntimeError(f"{path} answered {status}")
        chain.append(path)
        path = next_link(page)
    browser.close()
    return chain


class LogInProbes:
    """Wrong passwords from each of `sources`, paced under the panel's
    attempts per address per minute, rotating over `names` so that no name
    reaches `max_failures` from one address (an address stops when every
    name has used its share)."""

    def __init__(self, port, sources, names, per_minute, max_failures):
        self.port = port
        self.names = names
        self.interval = 60.0 / per_minute
        self.share = max_failures - 1
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.statuses = {}
        self.threads = [threading.Thread(target=self._run, args=(i, s), daemon=True)
                        for i, s in enumerate(sources)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=30)

    def _run(self, index, source):
        browser = Browser(self.port, source)
        # Staggered, so the addresses' hashes do not all land at once.
        if self.stopping.wait(self.interval * index / len(self.threads)):
            return
        for attempt in range(self.share * len(self.names)):
            name = self.names[(attempt + index) % len(self.names)]
            try:
                status = log_in(browser, name, f"wrong-{index}-{attempt}")
            except (OSError, http.client.HTTPException):
                status = 0
            with self.lock:
                self.statuses[status] = self.statuses.get(status, 0) + 1
            if self.stopping.wait(self.interval):
                break
        browser.close()
