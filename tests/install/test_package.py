"""The Debian package as `cpack -G DEB` makes it from the package preset's
settings: its files with their modes and owners, its control fields, its
maintainer scripts and the service unit inside it. Nothing here installs
the package or touches the host's folders, groups or services.

The module's fixture configures a build folder of its own
(KESTROVE_PACKAGE_BUILD) from the package preset, without tests and
benchmarks, builds it and runs cpack. A cross build's test names its CMake
toolchain file (KESTROVE_PACKAGE_TOOLCHAIN) and the Debian architecture
of the package it makes (KESTROVE_PACKAGE_ARCHITECTURE): every other
architecture's package holds the same files and passes the same checks."""

import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

SOURCE = os.environ["KESTROVE_SOURCE"]
BUILD = os.environ["KESTROVE_PACKAGE_BUILD"]
CMAKE = os.environ.get("KESTROVE_CMAKE", "cmake")
CPACK = os.environ.get("KESTROVE_CPACK", "cpack")
TOOLCHAIN = os.environ.get("KESTROVE_PACKAGE_TOOLCHAIN", "")

BUNDLE = "Applications/Kestrove.app"
UNIT = "lib/systemd/system/kestroved.service"
MAINTAINER_SCRIPTS = ("postinst", "prerm", "postrm")

package = None
architecture = None


def run(command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


def setUpModule():
    global package, architecture
    toolchain = [f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}"] if TOOLCHAIN else []
    run([CMAKE, "-S", SOURCE, "--preset", "package", "-B", BUILD,
         "-DKESTROVE_TESTS=OFF", "-DKESTROVE_BENCH=OFF", *toolchain])
    run([CMAKE, "--build", BUILD])
    for name in os.listdir(BUILD):
        if name.endswith(".deb"):
            os.remove(os.path.join(BUILD, name))
    run([CPACK, "-G", "DEB"], cwd=BUILD)
    architecture = (os.environ.get("KESTROVE_PACKAGE_ARCHITECTURE")
                    or run(["dpkg", "--print-architecture"]).strip())
    package = os.path.join(BUILD, f"kestrove_0.1.0_{architecture}.deb")


def languages():
    return sorted(name for name in os.listdir(os.path.join(SOURCE, "resources")) if name.endswith(".lproj"))


def expected_tree():
    """Every path of the package (as dpkg-deb -c lists it) with its mode."""
    folders = ["Applications", BUNDLE, "lib", "lib/systemd", "lib/systemd/system",
               "private", "private/var", "private/var/mobile", "private/var/mobile/Documents",
               "private/var/mobile/Documents/Kestrove", "private/var/mobile/Library",
               "private/var/mobile/Library/Preferences",
               "usr", "usr/bin", "usr/share", "usr/share/man", "usr/share/man/man1", "usr/share/man/man8"]
    tree = {f"./{folder}/": "drwxr-xr-x" for folder in folders}
    for language in languages():
        tree[f"./{BUNDLE}/{language}/"] = "drwxr-xr-x"
        tree[f"./{BUNDLE}/{language}/Localizable.strings"] = "-rw-r--r--"
    for program in (f"{BUNDLE}/kestroved", f"{BUNDLE}/kestrove-alert", "usr/bin/kestrovectl"):
        tree[f"./{program}"] = "-rwxr-xr-x"
    for page in (UNIT, "usr/share/man/man1/kestrovectl.1.gz", "usr/share/man/man8/kestroved.8.gz"):
        tree[f"./{page}"] = "-rw-r--r--"
    return tree


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestrove-package-")
        self.addCleanup(shutil.rmtree, self.folder)

    def extract(self):
        tree = os.path.join(self.folder, "tree")
        run(["dpkg-deb", "-x", package, tree])
        return tree

    def test_holds_exactly_the_host_layout_owned_by_root(self):
        listed = {}
        owners = set()
        for line in run(["dpkg-deb", "-c", package]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            listed[path] = mode
            owners.add(owner)
        self.assertEqual(listed, expected_tree())
        self.assertEqual(owners, {"root/root"})

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Section", "Priority", "Maintainer"):
            fields[name] = run(["dpkg-deb", "-f", package, name]).strip()
        self.assertEqual(fields["Package"], "kestrove")
        self.assertEqual(fields["Version"], "0.1.0")
        self.assertEqual(fields["Architecture"], architecture)
        self.assertTrue(all(fields.values()), fields)

        depends = run(["dpkg-deb", "-f", package, "Depends"])
        names = {relation.split("(")[0].strip() for relation in depends.replace("|", ",").split(",")}
        # What dpkg-shlibdeps sees in the programs, the property-list library
        # that the daemon loads with dlopen, and the postinst's addgroup.
        for name in ("libc6", "libnotify4", "libglib2.0-0", "libplist3", "adduser"):
            self.assertIn(name, names, depends)
        # The daemon loads the property-list library's 2.2 interface with
        # dlopen: the package must require it, and name each library once.
        self.assertIn("libplist3 (>= 2.2.0)", depends)
        relations = [relation.strip() for relation in depends.split(",")]
        self.assertEqual(len(relations), len(set(relations)), depends)

    def test_maintainer_scripts_are_executable_posix_shell(self):
        control = os.path.join(self.folder, "control")
        run(["dpkg-deb", "-e", package, control])
        for name in MAINTAINER_SCRIPTS:
            with self.subTest(script=name):
                path = os.path.join(control, name)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                with open(path) as script:
                    self.assertEqual(script.readline(), "#!/bin/sh\n")
                    self.assertIn("\nset -e\n", script.read())
                checked = subprocess.run(["sh", "-n", path], capture_output=True, text=True)
                self.assertEqual((checked.returncode, checked.stderr), (0, ""))
        self.assertNotIn("preinst", os.listdir(control))

    def test_programs_are_stripped_and_pages_compressed_as_debian_ships_them(self):
        tree = self.extract()
        for program in (f"{BUNDLE}/kestroved", f"{BUNDLE}/kestrove-alert", "usr/bin/kestrovectl"):
            with self.subTest(program=program):
                sections = run(["readelf", "-S", "-W", os.path.join(tree, program)])
                self.assertNotIn(".symtab", sections)
                self.assertNotIn(".debug_info", sections)
        # gzip -9n: no file name, no time stamp, the best compression.
        for page in ("usr/share/man/man1/kestrovectl.1.gz", "usr/share/man/man8/kestroved.8.gz"):
            with self.subTest(page=page), open(os.path.join(tree, page), "rb") as compressed:
                magic, method, flags, mtime, extra = struct.unpack("<HBBIB", compressed.read(9))
                self.assertEqual((magic, method), (0x8B1F, 8))
                self.assertEqual(flags & 0x08, 0)
                self.assertEqual(mtime, 0)
                self.assertEqual(extra, 2)

    def test_programs_are_built_for_the_architecture_the_package_names(self):
        machines = {"amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64"}
        if architecture not in machines:
            self.skipTest(f"no ELF machine is known here for {architecture}")
        tree = self.extract()
        for program in (f"{BUNDLE}/kestroved", f"{BUNDLE}/kestrove-alert", "usr/bin/kestrovectl"):
            with self.subTest(program=program):
                header = run(["readelf", "-h", os.path.join(tree, program)])
                machine = next(line.split(":", 1)[1].strip() for line in header.splitlines()
                               if line.strip().startswith("Machine:"))
                self.assertEqual(machine, machines[architecture])

    def test_unit_starts_the_packaged_daemon_and_passes_systemd_verification(self):
        tree = self.extract()
        with open(os.path.join(tree, UNIT)) as unit:
            lines = unit.read().splitlines()
        self.assertEqual([line for line in lines if line.startswith("ExecStart=")],
                         [f"ExecStart=/{BUNDLE}/kestroved"])

        analyze, bwrap = shutil.which("systemd-analyze"), shutil.which("bwrap")
        if analyze is None or bwrap is None:
            self.skipTest("systemd-analyze or bwrap is not installed")
        # A root of the host's /usr and /etc with the package's bundle at its
        # real path: verify checks that ExecStart is an executable, and finds
        # the manual page of Documentation= in the package's compressed pages.
        verified = subprocess.run(
            [bwrap, "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
             "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--ro-bind", "/etc", "/etc",
             "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run",
             "--ro-bind", os.path.join(tree, BUNDLE), f"/{BUNDLE}", "--ro-bind", tree, "/package",
             "--unshare-pid", "--die-with-parent", "--setenv", "MANPATH", "/package/usr/share/man",
             analyze, "verify", f"/package/{UNIT}"],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertNotIn("kestroved", verified.stdout + verified.stderr)


# Stand-ins for the commands the maintainer scripts run: each writes its
# arguments to the log; the group, the statoverrides and the enabled state
# live as files in the state folder.
STUBS = {
    "getent": 'echo "getent $*" >>/state/log; [ -e /state/group ]',
    "addgroup": 'echo "addgroup $*" >>/state/log; touch /state/group',
    "delgroup": 'echo "delgroup $*" >>/state/log',
    "deluser": 'echo "deluser $*" >>/state/log',
    "dpkg-statoverride": """echo "dpkg-statoverride $*" >>/state/log
case "$1" in
--list) grep -q " $2\$" /state/overrides 2>/dev/null ;;
--update) echo "$3 $4 $5 $6" >>/state/overrides ;;
--remove) grep -v " $2\$" /state/overrides >/state/overrides.new || true; mv /state/overrides.new /state/overrides ;;
esac""",
    "systemctl": """echo "systemctl $*" >>/state/log
case "$*" in
*is-enabled*) [ -e /state/enabled ] ;;
*disable*) rm -f /state/enabled ;;
esac""",
    "deb-systemd-helper": 'echo "deb-systemd-helper $*" >>/state/log',
}

OVERRIDES = [
    "dpkg-statoverride --update --add root kestrove 0750 /Applications/Kestrove.app",
    "dpkg-statoverride --update --add root kestrove 2770 /private/var/mobile/Library/Preferences",
    "dpkg-statoverride --update --add root kestrove 3770 /private/var/mobile/Documents/Kestrove",
]
DATA = "private/var/mobile/Documents/Kestrove"
PREFERENCES = "private/var/mobile/Library/Preferences"


class MaintainerScriptTest(unittest.TestCase):
    """The package's maintainer scripts, run as dpkg runs them, in a
    bubblewrap root of their own whose host folders are temporary folders
    and whose system commands are the stand-ins above."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestrove-scripts-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.control = os.path.join(self.folder, "control")
        run(["dpkg-deb", "-e", package, self.control])
        self.stubs = os.path.join(self.folder, "stubs")
        self.state = os.path.join(self.folder, "state")
        self.root = os.path.join(self.folder, "root")
        os.makedirs(self.stubs)
        os.makedirs(self.state)
        for name, body in STUBS.items():
            path = os.path.join(self.stubs, name)
            with open(path, "w") as stub:
                stub.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        for folder in (BUNDLE, DATA, PREFERENCES):
            os.makedirs(os.path.join(self.root, folder))

    def script(self, name, *arguments, systemd_running=False):
        """Runs one script and returns the commands it ran."""
        if shutil.which("bwrap") is None:
            self.skipTest("bwrap is not installed")
        log = os.path.join(self.state, "log")
        open(log, "w").close()
        command = ["bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                   "--symlink", "usr/sbin", "/sbin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                   "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run",
                   "--bind", os.path.join(self.root, "Applications"), "/Applications",
                   "--bind", os.path.join(self.root, "private"), "/private",
                   "--ro-bind", self.stubs, "/stubs", "--bind", self.state, "/state",
                   "--ro-bind", self.control, "/control",
                   "--unshare-all", "--die-with-parent", "--clearenv", "--setenv", "PATH", "/stubs:/usr/bin:/usr/sbin"]
        if systemd_running:
            command += ["--dir", "/run/systemd/system"]
        ran = subprocess.run(command + ["/control/" + name, *arguments], capture_output=True, text=True, timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        with open(log) as commands:
            return [line for line in commands.read().splitlines() if not line.startswith(("getent", "dpkg-statoverride --list"))]

    def touch(self, *paths):
        for path in paths:
            open(os.path.join(self.root, path), "w").close()

    def listing(self, folder):
        return sorted(os.listdir(os.path.join(self.root, folder)))

    def test_postinst_makes_the_group_and_modes_once_and_restarts_only_an_upgraded_daemon(self):
        for systemd_running in (False, True):
            with self.subTest(systemd_running=systemd_running):
                for stale in ("group", "overrides"):
                    if os.path.exists(os.path.join(self.state, stale)):
                        os.remove(os.path.join(self.state, stale))
                reload = ["systemctl --system daemon-reload"] if systemd_running else []
                self.assertEqual(self.script("postinst", "configure", systemd_running=systemd_running),
                                 ["addgroup --system --quiet kestrove", *OVERRIDES, *reload])
                # An upgrade (or a second configure) keeps what is there.
                restart = ["systemctl try-restart kestroved.service"] if systemd_running else []
                self.assertEqual(self.script("postinst", "configure", "0.1.0", systemd_running=systemd_running),
                                 [*reload, *restart])

    def test_prerm_stops_and_disables_only_on_removal(self):
        for systemd_running in (False, True):
            with self.subTest(systemd_running=systemd_running):
                open(os.path.join(self.state, "enabled"), "w").close()
                self.assertEqual(self.script("prerm", "upgrade", "0.1.0", systemd_running=systemd_running), [])
                stop = ["systemctl stop kestroved.service"] if systemd_running else []
                self.assertEqual(self.script("prerm", "remove", systemd_running=systemd_running),
                                 [*stop, "systemctl --quiet is-enabled kestroved.service",
                                  "systemctl disable kestroved.service"])
                self.assertEqual(self.script("prerm", "remove", systemd_running=systemd_running),
                                 [*stop, "systemctl --quiet is-enabled kestroved.service"])

    def test_postrm_keeps_the_usage_data_on_removal_and_clears_only_its_own_files_on_purge(self):
        self.assertEqual(self.script("postinst", "configure"), ["addgroup --system --quiet kestrove", *OVERRIDES])
        self.touch(f"{BUNDLE}/.kvskt.srv", f"{BUNDLE}/.kvskt.lock")
        ours = ["00001.dat", "00001.dat.bad", "00001.dat.bad.1", "00001.dat.bad.12", "cache", "cache.new", "reset.plist",
                ".reset.plist.0123456789af"]
        others = ["00001.dat.bad.", "00001.dat.bad.x", "00001.dat.bad.1x", "00001.dat.badly", ".reset.plist.x", "notes.txt"]
        self.touch(*(f"{DATA}/{name}" for name in ours + others))
        self.touch(f"{PREFERENCES}/org.kestrove.app.config.plist", f"{PREFERENCES}/.org.kestrove.app.config.plist.00ff",
                   f"{PREFERENCES}/.GlobalPreferences.plist")

        self.assertEqual(self.script("postrm", "remove"), [])
        # The runtime files and the then empty bundle go; the data stays.
        self.assertEqual(self.listing("Applications"), [])
        self.assertEqual(self.listing(DATA), sorted(ours + others))
        self.assertEqual(self.listing(PREFERENCES),
                         [".GlobalPreferences.plist", ".org.kestrove.app.config.plist.00ff", "org.kestrove.app.config.plist"])

        self.assertEqual(self.script("postrm", "purge"),
                         ["dpkg-statoverride --remove /Applications/Kestrove.app",
                          "dpkg-statoverride --remove /private/var/mobile/Library/Preferences",
                          "dpkg-statoverride --remove /private/var/mobile/Documents/Kestrove",
                          "deb-systemd-helper purge kestroved.service"])
        self.assertEqual(self.listing(DATA), sorted(others))
        self.assertEqual(self.listing(PREFERENCES), [".GlobalPreferences.plist"])
        # A second purge finds nothing left to do.
        self.assertEqual(self.script("postrm", "purge"), ["deb-systemd-helper purge kestroved.service"])


if __name__ == "__main__":
    unittest.main()
