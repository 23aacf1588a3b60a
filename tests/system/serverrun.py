"""Runs the real community server as a process for system tests.

Each run gets a fresh temporary folder (its working directory, where it
reads MorvellanServer.ini and keeps its SQLite database unless told
otherwise). Both listeners are on loopback at ports the system chooses; the
server's start-up lines say which, and `Server` reads them from there, so
no port is guessed. Waits are generous on purpose (sanitizer builds are
slow); nothing here asserts on timing. Standard library only.
"""

import http.client
import http.cookiejar
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from waits import SERVER_WAIT
from workdir import working_dir

SERVER = os.environ.get("MORVELLAN_SERVER_BIN", "")
SOAP_PATH = "/banservices/GetBanList.asmx"
SERVICE_LINE = re.compile(r"Serving the ban service at http://([0-9.]+):(\d+)/")
PANEL_LINE = re.compile(r"Moderators' panel at http://([0-9.]+):(\d+)/")
SETUP_LINE = re.compile(r"open (http://\S+/setup\?token=[0-9a-f]+) within")


# The evidence rules off: for tests of other things that report with
# made-up reporters from one address and no hosting tool's roster.
NO_EVIDENCE = {"OneReporterPerNetwork": 0, "SharedMatchHours": 0}


ADD_ACTION = "ostrafell/AddInfraction"
GET_ACTION = "ostrafell/GetBanList"


# The tool's request bodies, byte for byte as it prints them.
def add_body(reporter, reported):
    return ('<?xml version="1.0" encoding="utf-8" ?>\n'
            '<soap:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns="ostrafell">\n'
            '    <soap:Body>\n'
            '        <AddInfraction>\n'
            f'            <ReporterCommunityId>{reporter}</ReporterCommunityId>\n'
            f'            <ReportedCommunityId>{reported}</ReportedCommunityId>\n'
            '        </AddInfraction>\n'
            '    </soap:Body>\n'
            '</soap:Envelope>\n')


def ban_list_body(ids):
    items = "".join(f"                <string>{i}</string>\n" for i in ids)
    return ('<?xml version="1.0" encoding="utf-8" ?>\n'
            '<soap:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">\n'
            '    <soap:Body>\n'
            '        <GetBanList xmlns="ostrafell">\n'
            '            <CommunityIds>\n' + items +
            '            </CommunityIds>\n'
            '        </GetBanList>\n'
            '    </soap:Body>\n'
            '</soap:Envelope>\n')


def debian_module(name):
    """Imports a module that a Debian package provides (python3-NAME): an
    interpreter of its own (pyenv, a venv) does not look where Debian puts
    it, and these modules are pure Python, so they work from there."""
    import importlib
    try:
        return importlib.import_module(name)
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        return importlib.import_module(name)


def ini_text(**keys):
    """A [Server] section with the given keys."""
    return "[Server]\n" + "".join(f"{k}={v}\n" for k, v in keys.items())


class Server:
    """One server process. `ini` is the settings file's text (None: no
    file), `args` more command-line arguments; by default both listeners
    are on 127.0.0.1 with ports of the system's choosing. With wait=False
    the caller waits (for a start that is meant to fail). `limits`, a dict
    of resource.RLIMIT_* to (soft, hard), is set in the process before it
    runs."""

    def __init__(self, ini=None, args=(), cwd=None, env=None, wait=True,
                 listen="127.0.0.1:0", panel_listen="127.0.0.1:0", limits=None):
        if not SERVER:
            raise RuntimeError("MORVELLAN_SERVER_BIN is not set")
        cwd, self._tmp = working_dir(cwd, "morvellan-server-", "MorvellanServer.ini", ini)
        self.cwd = cwd
        full_env = dict(os.environ)
        full_env.update(env or {})
        command = [SERVER]
        if listen is not None:
            command += ["--listen", listen]
        if panel_listen is not None:
            command += ["--panel-listen", panel_listen]
        command += list(args)
        if os.geteuid() == 0 and not any(a.startswith(("--user", "--run-as-root")) for a in args):
            # The suite runs as root; the server would refuse to stay root
            # unasked (test_server.py's privilege tests ask otherwise).
            command.append("--run-as-root=1")
        self.output = ""
        self.errors = ""
        self._cond = threading.Condition()

        def set_limits():
            for which, values in (limits or {}).items():
                resource.setrlimit(which, values)

        self.proc = subprocess.Popen(command, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                     preexec_fn=set_limits if limits else None,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "output"),
                                          daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, "errors"),
                                          daemon=True)]
        for reader in self._readers:
            reader.start()
        self.host = "127.0.0.1"
        self.port = None
        self.panel_port = None
        if wait:
            try:
                self.wait_ready()
            except BaseException:
                self.stop()
                raise

    def _read(self, pipe, name):
        while True:
            chunk = pipe.read1(4096)
            if not chunk:
                break
            with self._cond:
                setattr(self, name, getattr(self, name) + chunk.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pattern, timeout=SERVER_WAIT):
        """Waits until the regular expression matches the output; returns
        the match. Raises AssertionError on time-out or when the server
        ends first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = re.search(pattern, self.output)
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None
                                 and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError(
                        f"{pattern!r} not seen within {timeout} s; output:\n{self.output}"
                        f"\nerrors:\n{self.errors}")
                self._cond.wait(min(left, 0.5))

    def wait_ready(self, timeout=SERVER_WAIT):
        service = self.wait_for(SERVICE_LINE, timeout)
        panel = self.wait_for(PANEL_LINE, timeout)
        self.host = service.group(1)
        self.port = int(service.group(2))
        self.panel_port = int(panel.group(2))

    def setup_url(self, timeout=SERVER_WAIT):
        return self.wait_for(SETUP_LINE, timeout).group(1)

    def wait_exit(self, timeout=SERVER_WAIT):
        code = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return code

    # ---- talking to it ----

    def connect(self, panel=False, timeout=SERVER_WAIT):
        return socket.create_connection(
            (self.host, self.panel_port if panel else self.port), timeout=timeout)

    def request(self, method, path, body=None, headers=None, panel=False, timeout=SERVER_WAIT,
                source=None):
        """One request on a fresh connection: (status, headers as a dict with
        lower-case names, body bytes). `source`: the loopback address to send
        from (127.1.0.1, 127.2.0.1... are distinct networks)."""
        connection = http.client.HTTPConnection(
            self.host, self.panel_port if panel else self.port, timeout=timeout,
            source_address=(source, 0) if source else None)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            data = reply.read()
            return reply.status, {k.lower(): v for k, v in reply.getheaders()}, data
        finally:
            connection.close()

    def soap(self, action, body, host=None, source=None):
        """A POST to the ban service as the tool sends it."""
        headers = {"Content-Type": "text/xml; charset=utf-8",
                   "Host": host or f"{self.host}:{self.port}"}
        if action is not None:
            headers["SOAPAction"] = f'"{action}"'
        return self.request("POST", SOAP_PATH, body=body.encode()
                            if isinstance(body, str) else body, headers=headers,
                            source=source)

    def report(self, reporter, reported, source=None):
        """An AddInfraction as the tool sends it; the verdict: True when the
        player is banned after it."""
        status, _, body = self.soap(ADD_ACTION, add_body(reporter, reported), source=source)
        if status != 200:
            raise AssertionError(f"AddInfraction answered {status}: {body!r}")
        return b"<AddInfractionResult>true</AddInfractionResult>" in body

    def ban_list(self, ids, source=None):
        """A GetBanList as a hosting tool sends it; {id: banned}."""
        status, _, body = self.soap(GET_ACTION, ban_list_body(ids), source=source)
        if status != 200:
            raise AssertionError(f"GetBanList answered {status}: {body!r}")
        found = re.findall(rb"<CommunityId>(\d+)</CommunityId>\s*<IsBanned>(\w+)</IsBanned>",
                           body)
        return {int(i): banned == b"true" for i, banned in found}

    # ---- ending ----

    def stop(self):
        """SIGTERM, as a service manager stops it; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(SERVER_WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(5)
        for pipe in (self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return self.proc.returncode

    def stop_cleanly(self):
        """stop(), failing unless the server ended with 0 (a sanitizer's
        report makes it non-zero)."""
        code = self.stop()
        if code != 0:
            raise AssertionError(f"the server ended with {code}:\n{self.errors}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class _FromAddress(urllib.request.HTTPHandler):
    """Opens every connection from one local address, so that one process
    can be several clients of the server (any 127.x address is loopback)."""

    def __init__(self, source):
        super().__init__()
        self.source = source

    def http_open(self, req):
        return self.do_open(http.client.HTTPConnection, req, source_address=(self.source, 0))


class PanelClient:
    """A moderator at the panel without a browser: keeps the cookies, reads
    a form's hidden fields (its CSRF token among them) from the page it is
    on, and posts it as the browser would; redirects are followed. With
    `source` it connects from that local address; with panel=False it is a
    visitor of the public pages instead."""

    FORM = re.compile(r'<form[^>]*action="([^"]+)"[^>]*>(.*?)</form>', re.S)
    HIDDEN = re.compile(r'<input type="hidden" name="([^"]+)" value="([^"]*)"')

    def __init__(self, server, source=None, panel=True):
        self.base = f"http://{server.host}:{server.panel_port if panel else server.port}"
        handlers = [urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar())]
        if source is not None:
            handlers.append(_FromAddress(source))
        self.opener = urllib.request.build_opener(*handlers)

    def get(self, path):
        with self.opener.open(self.base + path, timeout=SERVER_WAIT) as reply:
            return reply.read().decode()

    def try_submit(self, page, action, **fields):
        """Posts the form of `page` whose action is `action` with its hidden
        fields and `fields`; returns (status, page), the page the redirect
        leads to or the one that says what went wrong."""
        return self.try_submit_from(self.get(page), action, **fields)

    def try_submit_from(self, text, action, /, **fields):
        """try_submit on a page already fetched, for a page that differs at
        each fetch (an enrolment draws a new secret each time it is shown)."""
        for found_action, inner in self.FORM.findall(text):
            if found_action == action:
                values = dict(self.HIDDEN.findall(inner))
                values.update(fields)
                data = urllib.parse.urlencode(values).encode()
                try:
                    with self.opener.open(self.base + action, data=data,
                                          timeout=SERVER_WAIT) as reply:
                        return reply.status, reply.read().decode()
                except urllib.error.HTTPError as refused:
                    with refused:
                        return refused.code, refused.read().decode()
        raise AssertionError(f"no form for {action}")

    def submit_from(self, text, action, /, **fields):
        """try_submit_from for a form that must go through; returns the page."""
        status, answer = self.try_submit_from(text, action, **fields)
        if status != 200:
            raise AssertionError(f"{action} answered {status}:\n{answer}")
        return answer

    def submit(self, page, action, **fields):
        """try_submit for a form that must go through; returns the page."""
        status, text = self.try_submit(page, action, **fields)
        if status != 200:
            raise AssertionError(f"{action} answered {status}:\n{text}")
        return text

    def first_administrator(self, setup_url, name, password):
        """Creates the first administrator through the set-up link, then
        logs in as him."""
        page = setup_url[len(self.base):]
        self.submit(page, "/setup", name=name, password=password)
        self.submit("/login", "/login", name=name, password=password)
