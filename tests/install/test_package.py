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

import gzip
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
METRICS_SERVICE = "lib/systemd/system/kestrove-metrics.service"
METRICS_TIMER = "lib/systemd/system/kestrove-metrics.timer"
COMPLETIONS = "usr/share/bash-completion/completions"
DOC = "usr/share/doc/kestrove"
LINTIAN_OVERRIDES = "usr/share/lintian/overrides/kestrove"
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
               "usr", "usr/bin", "usr/share", "usr/share/man", "usr/share/man/man1", "usr/share/man/man8",
               "usr/share/bash-completion", COMPLETIONS, "usr/share/doc", DOC, f"{DOC}/examples", f"{DOC}/examples/alert.d",
               "usr/share/lintian", "usr/share/lintian/overrides"]
    tree = {f"./{folder}/": "drwxr-xr-x" for folder in folders}
    for language in languages():
        tree[f"./{BUNDLE}/{language}/"] = "drwxr-xr-x"
        tree[f"./{BUNDLE}/{language}/Localizable.strings"] = "-rw-r--r--"
    for program in (f"{BUNDLE}/kestroved", f"{BUNDLE}/kestrove-alert", "usr/bin/kestrovectl"):
        tree[f"./{program}"] = "-rwxr-xr-x"
    for page in (UNIT, METRICS_SERVICE, METRICS_TIMER, f"{DOC}/examples/kestrove-alerts.yml", f"{DOC}/examples/alert.d/50-mail",
                 "usr/share/man/man1/kestrovectl.1.gz", "usr/share/man/man8/kestroved.8.gz",
                 f"{COMPLETIONS}/kestrovectl", f"{DOC}/copyright", f"{DOC}/changelog.gz", LINTIAN_OVERRIDES):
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
        # bash loads the completion from /usr/share/bash-completion only
        # through the bash-completion package, which a minimal Debian lacks:
        # the package asks for it without requiring it.
        self.assertEqual(run(["dpkg-deb", "-f", package, "Recommends"]).strip(), "bash-completion")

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
        for page in ("usr/share/man/man1/kestrovectl.1.gz", "usr/share/man/man8/kestroved.8.gz", f"{DOC}/changelog.gz"):
            with self.subTest(page=page), open(os.path.join(tree, page), "rb") as compressed:
                magic, method, flags, mtime, extra = struct.unpack("<HBBIB", compressed.read(9))
                self.assertEqual((magic, method), (0x8B1F, 8))
                self.assertEqual(flags & 0x08, 0)
                self.assertEqual(mtime, 0)
                self.assertEqual(extra, 2)

    def test_documentation_names_this_version_and_is_machine_readable(self):
        tree = self.extract()
        # The changelog's latest entry is the package's version.
        with gzip.open(os.path.join(tree, DOC, "changelog.gz"), "rt") as changelog:
            first = changelog.readline()
        version = run(["dpkg-deb", "-f", package, "Version"]).strip()
        self.assertEqual(first.split()[:2], ["kestrove", f"({version})"], first)
        # The copyright file in the machine-readable format: a header, then
        # paragraphs of files, each with its copyright and license.
        with open(os.path.join(tree, DOC, "copyright")) as copyright_file:
            paragraphs = [paragraph for paragraph in copyright_file.read().split("\n\n") if paragraph.strip()]
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), paragraphs[0])
        self.assertIn("\nUpstream-Name: kestrove\n", paragraphs[0])
        files = [paragraph for paragraph in paragraphs if paragraph.startswith("Files:")]
        self.assertEqual([paragraph.split("\n")[0] for paragraph in files], ["Files: *"])
        for paragraph in files:
            self.assertIn("\nCopyright: ", paragraph)
            self.assertIn("\nLicense: ", paragraph)

    def test_lintian_finds_no_error_and_only_the_top_level_folders_are_overridden(self):
        lintian = shutil.which("lintian")
        if lintian is None:
            self.skipTest("lintian is not installed")
        checked = subprocess.run([lintian, "--show-overrides", "--no-tag-display-limit", package],
                                 capture_output=True, text=True, timeout=900)
        tags = [line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:", "O:", "X:")]
        errors = [line for line in tags if line.startswith("E:")]
        self.assertEqual(errors, [], checked.stdout + checked.stderr)
        self.assertEqual(sorted(line for line in tags if line.startswith("O:")),
                         ["O: kestrove: non-standard-toplevel-dir [Applications/]",
                          "O: kestrove: non-standard-toplevel-dir [private/]"])
        # The warnings the README explains: the programs in the bundle.
        self.assertEqual({line.split()[2] for line in tags if line.startswith("W:")}, {"file-in-unusual-dir"},
                         checked.stdout)
        # The overrides file says why, above the two overrides.
        tree = self.extract()
        with open(os.path.join(tree, LINTIAN_OVERRIDES)) as overrides:
            lines = [line for line in overrides.read().splitlines() if line.strip()]
        comments = [line for line in lines if line.startswith("#")]
        self.assertEqual(lines[len(comments):], ["kestrove: non-standard-toplevel-dir [Applications/]",
                                                 "kestrove: non-standard-toplevel-dir [private/]"])
        self.assertGreater(len(comments), 0)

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


    def test_metrics_units_run_the_packaged_kestrovectl_and_pass_systemd_verification(self):
        tree = self.extract()
        with open(os.path.join(tree, METRICS_SERVICE)) as unit:
            service = unit.read()
        self.assertEqual([line for line in service.splitlines() if line.startswith("ExecStart=")],
                         ["ExecStart=/usr/bin/kestrovectl metrics --textfile /var/lib/kestrove-metrics"
                          " --early-warning /var/lib/kestrove-metrics"])

        analyze, bwrap = shutil.which("systemd-analyze"), shutil.which("bwrap")
        if analyze is None or bwrap is None:
            self.skipTest("systemd-analyze or bwrap is not installed")
        # The host's /usr has no kestrovectl: verify checks the units with
        # the package's own in its place.
        units = os.path.join(self.folder, "units")
        os.makedirs(units)
        with open(os.path.join(units, "kestrove-metrics.service"), "w") as unit:
            unit.write(service.replace("ExecStart=/usr/bin/kestrovectl", "ExecStart=/package/usr/bin/kestrovectl"))
        shutil.copy(os.path.join(tree, METRICS_TIMER), units)
        verified = subprocess.run(
            [bwrap, "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
             "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--ro-bind", "/etc", "/etc",
             "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run",
             "--ro-bind", tree, "/package", "--ro-bind", units, "/units",
             "--unshare-pid", "--die-with-parent", "--setenv", "MANPATH", "/package/usr/share/man",
             analyze, "verify", "/units/kestrove-metrics.service", "/units/kestrove-metrics.timer"],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertNotIn("kestrove", verified.stdout + verified.stderr)


# Stand-ins for the commands the maintainer scripts run: each writes its
# arguments to the log; the group, the statoverrides and the enabled state
# live as files in the state folder.
STUBS = {
    "getent": 'echo "getent $*" >>/state/log; [ -e "/state/$1" ]',
    "addgroup": 'echo "addgroup $*" >>/state/log; touch /state/group',
    "adduser": 'echo "adduser $*" >>/state/log; touch /state/passwd',
    "delgroup": 'echo "delgroup $*" >>/state/log',
    "deluser": 'echo "deluser $*" >>/state/log',
    "dpkg-statoverride": """echo "dpkg-statoverride $*" >>/state/log
case "$1" in
--list) grep -q " $2\$" /state/overrides 2>/dev/null ;;
--update) echo "$3 $4 $5 $6" >>/state/overrides ;;
--remove) grep -v " $2\$" /state/overrides >/state/overrides.new || true; mv /state/overrides.new /state/overrides ;;
esac""",
    "systemctl": 'echo "systemctl $*" >>/state/log',
    "deb-systemd-invoke": 'echo "deb-systemd-invoke $*" >>/state/log',
    # Its state per unit (the last argument): whether the package's unit was
    # seen ("installed.UNIT"), and whether the unit is enabled ("enabled.UNIT").
    "deb-systemd-helper": """echo "deb-systemd-helper $*" >>/state/log
for unit; do :; done
case "$*" in
*debian-installed*) [ -e "/state/installed.$unit" ] ;;
*was-enabled*) [ -e "/state/enabled.$unit" ] ;;
*update-state*) touch "/state/installed.$unit" ;;
*enable*) touch "/state/enabled.$unit" ;;
*purge*) rm -f "/state/installed.$unit" "/state/enabled.$unit" ;;
esac""",
}

OVERRIDES = [
    "dpkg-statoverride --update --add root kestrove 0750 /Applications/Kestrove.app",
    "dpkg-statoverride --update --add root kestrove 2770 /private/var/mobile/Library/Preferences",
    "dpkg-statoverride --update --add root kestrove 3770 /private/var/mobile/Documents/Kestrove",
]
ADD_USER = "adduser --system --quiet --ingroup kestrove --home /nonexistent --no-create-home kestrove-metrics"
SERVICE_UNITS = ("kestroved.service", "kestrove-metrics.timer")


def units_configured(upgrade, enabled=()):
    """What the postinst runs for each unit: a first installation records
    it; an upgrade unmasks it and enables it again where it was enabled."""
    commands = []
    for unit in SERVICE_UNITS:
        commands.append(f"deb-systemd-helper debian-installed {unit}")
        if upgrade:
            commands += [f"deb-systemd-helper unmask {unit}", f"deb-systemd-helper --quiet was-enabled {unit}"]
            if unit in enabled:
                commands.append(f"deb-systemd-helper enable {unit}")
        commands.append(f"deb-systemd-helper update-state {unit}")
    return commands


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
        # The system commands without the service's: for the real helpers.
        self.system_stubs = os.path.join(self.folder, "system-stubs")
        os.makedirs(self.system_stubs)
        for name in STUBS:
            if name != "systemctl" and not name.startswith("deb-systemd-"):
                shutil.copy2(os.path.join(self.stubs, name), self.system_stubs)
        self.etc = os.path.join(self.folder, "etc")
        self.var = os.path.join(self.folder, "var")
        os.makedirs(self.etc)
        os.makedirs(self.var)

    def script(self, name, *arguments, systemd_running=False, service_helpers=False):
        """Runs one script and returns the commands it ran. With
        `service_helpers`, systemctl and deb-systemd-helper are the real
        ones, over an /etc and /var of the test's own and the package's unit
        in /lib/systemd/system, as dpkg runs them where systemd is not
        running."""
        log = os.path.join(self.state, "log")
        open(log, "w").close()
        ran = self.run_in_root(["/control/" + name, *arguments], systemd_running, service_helpers)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.output = ran.stdout
        with open(log) as commands:
            return [line for line in commands.read().splitlines() if not line.startswith(("getent", "dpkg-statoverride --list"))]

    def run_in_root(self, argv, systemd_running=False, service_helpers=False):
        if shutil.which("bwrap") is None:
            self.skipTest("bwrap is not installed")
        command = ["bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                   "--symlink", "usr/sbin", "/sbin", "--symlink", "usr/lib64", "/lib64",
                   "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run",
                   "--bind", os.path.join(self.root, "Applications"), "/Applications",
                   "--bind", os.path.join(self.root, "private"), "/private",
                   "--bind", self.state, "/state", "--ro-bind", self.control, "/control",
                   "--unshare-all", "--die-with-parent", "--clearenv"]
        if service_helpers:
            # /lib of its own for the unit; the loader's and the libraries'
            # multiarch folders still lead to /usr/lib.
            tree = self.extract_tree()
            command += ["--ro-bind", os.path.join(tree, "lib/systemd/system"), "/lib/systemd/system",
                        "--bind", self.etc, "/etc", "--bind", self.var, "/var",
                        "--ro-bind", self.system_stubs, "/stubs",
                        "--setenv", "DPKG_MAINTSCRIPT_PACKAGE", "kestrove"]
            for name in os.listdir("/usr/lib"):
                if "-linux-" in name and os.path.isdir(os.path.join("/usr/lib", name)):
                    command += ["--symlink", f"/usr/lib/{name}", f"/lib/{name}"]
        else:
            command += ["--symlink", "usr/lib", "/lib", "--ro-bind", self.stubs, "/stubs", "--bind", self.var, "/var"]
        command += ["--setenv", "PATH", "/stubs:/usr/bin:/usr/sbin"]
        if systemd_running:
            command += ["--dir", "/run/systemd/system"]
        return subprocess.run(command + argv, capture_output=True, text=True, timeout=120)

    def extract_tree(self):
        tree = os.path.join(self.folder, "tree")
        if not os.path.isdir(tree):
            run(["dpkg-deb", "-x", package, tree])
        return tree

    def script_output(self, name, *arguments):
        """Runs one script and returns what it printed."""
        self.script(name, *arguments)
        return self.output

    def touch(self, *paths):
        for path in paths:
            open(os.path.join(self.root, path), "w").close()

    def listing(self, folder):
        return sorted(os.listdir(os.path.join(self.root, folder)))

    def test_postinst_makes_the_group_and_modes_once_and_restarts_only_an_upgraded_daemon(self):
        for systemd_running in (False, True):
            with self.subTest(systemd_running=systemd_running):
                for stale in os.listdir(self.state):
                    os.remove(os.path.join(self.state, stale))
                reload = ["systemctl --system daemon-reload"] if systemd_running else []
                # The first installation records the units and enables nothing.
                self.assertEqual(self.script("postinst", "configure", systemd_running=systemd_running),
                                 ["addgroup --system --quiet kestrove", ADD_USER, *OVERRIDES,
                                  *units_configured(upgrade=False), *reload])
                # An upgrade (or a second configure) keeps what is there and
                # restarts a running daemon.
                restart = ["deb-systemd-invoke try-restart kestroved.service"] if systemd_running else []
                self.assertEqual(self.script("postinst", "configure", "0.1.0", systemd_running=systemd_running),
                                 [*units_configured(upgrade=True), *reload, *restart])
                # A unit that was enabled is enabled again, each on its own.
                for unit in SERVICE_UNITS:
                    open(os.path.join(self.state, "enabled." + unit), "w").close()
                    enabled = SERVICE_UNITS[:SERVICE_UNITS.index(unit) + 1]
                    self.assertEqual(self.script("postinst", "configure", "0.1.0", systemd_running=systemd_running),
                                     [*units_configured(upgrade=True, enabled=enabled), *reload, *restart])

    def test_postinst_prints_the_next_steps_at_the_first_installation_only(self):
        first = self.script_output("postinst", "configure")
        for step in ("kestrovectl map wifi wlp3s0", "adduser USER kestrove",
                     "systemctl enable --now kestroved"):
            self.assertIn(step, first)
        self.assertEqual(self.script_output("postinst", "configure", "0.1.0"), "")

    def test_prerm_stops_the_service_only_on_removal_under_a_running_systemd(self):
        for systemd_running in (False, True):
            with self.subTest(systemd_running=systemd_running):
                open(os.path.join(self.state, "enabled.kestroved.service"), "w").close()
                for argument in ("upgrade", "deconfigure", "failed-upgrade"):
                    self.assertEqual(self.script("prerm", argument, "0.1.0", systemd_running=systemd_running), [])
                stop = (["deb-systemd-invoke stop kestrove-metrics.timer", "deb-systemd-invoke stop kestroved.service"]
                        if systemd_running else [])
                self.assertEqual(self.script("prerm", "remove", systemd_running=systemd_running), stop)
                # The links of an enabled service stay until a purge.
                self.assertTrue(os.path.exists(os.path.join(self.state, "enabled.kestroved.service")))

    def test_an_enabled_service_stays_enabled_until_a_purge_without_a_running_systemd(self):
        if shutil.which("systemctl") is None:
            self.skipTest("systemctl is not installed")
        links = {os.path.join(self.etc, "systemd/system/multi-user.target.wants/kestroved.service"): "/" + UNIT,
                 os.path.join(self.etc, "systemd/system/timers.target.wants/kestrove-metrics.timer"):
                     "/" + METRICS_TIMER}
        states = [os.path.join(self.var, f"lib/systemd/deb-systemd-helper-enabled/{unit}.dsh-also")
                  for unit in SERVICE_UNITS]
        real = {"service_helpers": True}

        self.script("postinst", "configure", **real)
        for link in links:
            self.assertFalse(os.path.lexists(link), f"the first installation enabled {link}")
        for state in states:
            self.assertTrue(os.path.exists(state), state)
        # The administrator enables both, as the next steps and the README say.
        enabled = self.run_in_root(["systemctl", "enable", *SERVICE_UNITS], service_helpers=True)
        self.assertEqual(enabled.returncode, 0, enabled.stderr)
        self.assertEqual({link: os.readlink(link) for link in links}, links)

        self.script("prerm", "remove", **real)
        self.script("postrm", "remove", **real)
        for link in links:
            self.assertTrue(os.path.lexists(link), f"a removal disabled {link}")
        self.script("postinst", "configure", "0.1.0", **real)
        self.assertEqual({link: os.readlink(link) for link in links}, links)

        self.script("postrm", "purge", **real)
        for link in links:
            self.assertFalse(os.path.lexists(link), f"a purge left {link}")
        for state in states:
            self.assertFalse(os.path.exists(state), state)

    def test_postrm_keeps_the_usage_data_on_removal_and_clears_only_its_own_files_on_purge(self):
        self.assertEqual(self.script("postinst", "configure"),
                         ["addgroup --system --quiet kestrove", ADD_USER, *OVERRIDES, *units_configured(upgrade=False)])
        # The daemon's socket and lock, and the alert program's record.
        self.touch(f"{BUNDLE}/.kvskt.srv", f"{BUNDLE}/.kvskt.lock", f"{BUNDLE}/last-alert", f"{BUNDLE}/last-alert.new")
        # What kestrove-metrics.service left: its figures, a file it did not
        # finish, and its link among the node exporter's other files.
        metrics = os.path.join(self.var, "lib/kestrove-metrics")
        collector = os.path.join(self.var, "lib/prometheus/node-exporter")
        os.makedirs(metrics)
        os.makedirs(collector)
        for name in ("kestrove.prom", "kestrove.prom.a1B2c3"):
            open(os.path.join(metrics, name), "w").close()
        os.symlink("/var/lib/kestrove-metrics/kestrove.prom", os.path.join(collector, "kestrove.prom"))
        open(os.path.join(collector, "other.prom"), "w").close()
        ours = ["00001.dat", "00001.dat.bad", "00001.dat.bad.1", "00001.dat.bad.12", "cache", "cache.new", "state",
                "state.new", "reset.plist", ".reset.plist.0123456789af"]
        others = ["00001.dat.bad.", "00001.dat.bad.x", "00001.dat.bad.1x", "00001.dat.badly", ".reset.plist.x", "notes.txt"]
        self.touch(*(f"{DATA}/{name}" for name in ours + others))
        self.touch(f"{PREFERENCES}/org.kestrove.app.config.plist", f"{PREFERENCES}/.org.kestrove.app.config.plist.00ff",
                   f"{PREFERENCES}/.GlobalPreferences.plist")

        self.assertEqual(self.script("postrm", "remove"), [])
        # The runtime files, the then empty bundle and the collector's link
        # go; the data and the last figures stay.
        self.assertEqual(self.listing("Applications"), [])
        self.assertEqual(sorted(os.listdir(collector)), ["other.prom"])
        self.assertEqual(sorted(os.listdir(metrics)), ["kestrove.prom", "kestrove.prom.a1B2c3"])
        self.assertEqual(self.listing(DATA), sorted(ours + others))
        self.assertEqual(self.listing(PREFERENCES),
                         [".GlobalPreferences.plist", ".org.kestrove.app.config.plist.00ff", "org.kestrove.app.config.plist"])

        self.assertEqual(self.script("postrm", "purge"),
                         ["dpkg-statoverride --remove /Applications/Kestrove.app",
                          "dpkg-statoverride --remove /private/var/mobile/Library/Preferences",
                          "dpkg-statoverride --remove /private/var/mobile/Documents/Kestrove",
                          "deb-systemd-helper purge kestroved.service",
                          "deb-systemd-helper purge kestrove-metrics.timer"])
        self.assertEqual(self.listing(DATA), sorted(others))
        self.assertFalse(os.path.exists(metrics))
        self.assertEqual(sorted(os.listdir(collector)), ["other.prom"])
        self.assertEqual(self.listing(PREFERENCES), [".GlobalPreferences.plist"])
        # A second purge finds nothing left to do.
        self.assertEqual(self.script("postrm", "purge"),
                         ["deb-systemd-helper purge kestroved.service", "deb-systemd-helper purge kestrove-metrics.timer"])


if __name__ == "__main__":
    unittest.main()
