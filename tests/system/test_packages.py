"""The Debian packages, built by cpack from this build and inspected with
dpkg-deb: what each installs where, with which modes, the maintainer
scripts that set up the server's account and the tool's group, and the
server's systemd unit, which systemd itself checks and rates.

Only the plain build packs (a sanitizer build's binaries are not what a
community installs)."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("MORVELLAN_BUILD", "")
SANITIZE = os.environ.get("MORVELLAN_SANITIZE", "")
UNIT = "morvellan-server.service"


def run(*command, cwd=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({done.returncode}):\n"
                             f"{done.stdout}{done.stderr}")
    return done.stdout


@unittest.skipUnless(BUILD and not SANITIZE, "packs the plain build only")
@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb"), "needs cpack, dpkg-deb")
class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="morvellan-packages-")
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
            "-B", cls.work)
        cls.debs = {}
        for name in os.listdir(cls.work):
            match = re.fullmatch(r"(morvellan(?:-server)?)_1\.1\.0_\w+\.deb", name)
            if match:
                cls.debs[match.group(1)] = os.path.join(cls.work, name)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def contents(self, package):
        """path -> (mode text, owner/group)"""
        listing = {}
        for line in run("dpkg-deb", "-c", self.debs[package]).splitlines():
            fields = line.split()
            listing[fields[5].lstrip(".")] = (fields[0], fields[1])
        return listing

    def control(self, package):
        where = os.path.join(self.work, package + "-control")
        run("dpkg-deb", "-e", self.debs[package], where)
        return where

    def test_two_packages(self):
        self.assertEqual(sorted(self.debs), ["morvellan", "morvellan-server"])

    def test_files_and_modes(self):
        rows = [
            # (package, path, mode)
            ("morvellan", "/usr/bin/morvellan", "-rwxr-xr-x"),
            ("morvellan", "/usr/share/doc/morvellan/README.md", "-rw-r--r--"),
            ("morvellan-server", "/usr/sbin/morvellan-server", "-rwxr-xr-x"),
            ("morvellan-server", f"/usr/lib/systemd/system/{UNIT}", "-rw-r--r--"),
            # the settings may hold the database's password
            ("morvellan-server", "/etc/morvellan-server/MorvellanServer.ini", "-rw-r-----"),
        ]
        listings = {p: self.contents(p) for p in self.debs}
        for package, path, mode in rows:
            with self.subTest(path=path):
                self.assertIn(path, listings[package])
                self.assertEqual(listings[package][path], (mode, "root/root"))
        self.assertNotIn("/usr/sbin/morvellan-server", listings["morvellan"])
        self.assertNotIn("/usr/bin/morvellan", listings["morvellan-server"])

    def test_control_and_maintainer_scripts(self):
        rows = [
            # (package, files, words a script must hold)
            ("morvellan", {"postinst": ["groupadd --system morvellan", "dpkg-statoverride",
                                        "setcap cap_net_admin,cap_sys_ptrace+ep"],
                           "postrm": ["dpkg-statoverride --remove"]}),
            ("morvellan-server", {"postinst": ["useradd --system", "morvellan-server",
                                               "install -d -o morvellan-server",
                                               "chmod 0640"],
                                  "prerm": ["systemctl stop"],
                                  "postrm": ["userdel"]}),
        ]
        for package, scripts in rows:
            control = self.control(package)
            for script, words in scripts.items():
                with self.subTest(package=package, script=script):
                    path = os.path.join(control, script)
                    self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR)
                    run("sh", "-n", path)
                    with open(path) as f:
                        text = f.read()
                    for word in words:
                        self.assertIn(word, text)
        server = self.control("morvellan-server")
        with open(os.path.join(server, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/morvellan-server/MorvellanServer.ini"])
        with open(os.path.join(server, "control")) as f:
            fields = f.read()
        # dpkg-shlibdeps found the libraries it links
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for library in ("libsqlite3", "libpq5", "libsodium", "passwd"):
            self.assertIn(library, depends)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
    def test_unit_is_valid_and_confined(self):
        root = os.path.join(self.work, "server-root")
        run("dpkg-deb", "-x", self.debs["morvellan-server"], root)
        units = os.path.join(root, "usr/lib/systemd/system")
        unit = os.path.join(units, UNIT)
        # The targets the unit is ordered after come from this machine's
        # systemd, as they would on the machine it is installed on.
        for system_units in ("/usr/lib/systemd/system", "/lib/systemd/system"):
            if os.path.isdir(system_units):
                for name in os.listdir(system_units):
                    source = os.path.join(system_units, name)
                    if name != UNIT and os.path.isfile(source) and \
                            not os.path.exists(os.path.join(units, name)):
                        shutil.copy(source, units)
        verified = subprocess.run(["systemd-analyze", "verify", f"--root={root}", unit],
                                  capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertNotIn(UNIT, verified.stderr, verified.stderr)
        # systemd's own rating of the sandbox: 10 is an unconfined root
        # service, below 2 what it calls "OK".
        rated = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                                f"--root={root}", unit], capture_output=True, text=True)
        exposure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", rated.stdout)
        self.assertIsNotNone(exposure, rated.stdout + rated.stderr)
        self.assertLessEqual(float(exposure.group(1)), 2.0, rated.stdout)


if __name__ == "__main__":
    unittest.main()
