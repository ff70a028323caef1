"""The installed kestroved on a phone of its own, for the system tests.

A Phone is a work folder under /tmp, a private network namespace whose
interfaces en0, pdp_ip0 and pdp_ip2 are veth pairs (the peers en0p,
pdp_ip0p and pdp_ip2p carry what the phone receives) with IPv6 off so that
only the frames a test sends move the counters, and the installed bundle
started in the phone-sandbox launcher at the phone's real paths. The test
plays the front end: 4-byte requests to the daemon's socket and the raw
replies on a reply socket of its own, and the files read byte for byte.

The clock inside the sandbox is libfaketime's, held still at the time the
test sets (and moved only when the test moves it), so that every sample
time, log record time and period start is known in advance; /proc/stat is
replaced by a file whose boot time fits that clock.

Every Phone registers its own cleanup with its test case: the daemon, the
session bus, the notification service and the namespace are ended and the
work folder removed, also when the test fails.

Settings come from the environment, as ctest passes them:
KESTROVE_INSTALL (the install prefix), KESTROVE_FRAMEGEN (the framegen
program), and optionally KESTROVE_SANDBOX and KESTROVE_NOTIFICATION_SERVICE.
"""

import calendar
import json
import os
import plistlib
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

BUNDLE = "Applications/Kestrove.app"
DAEMON = "/Applications/Kestrove.app/kestroved"
SETTINGS_NAME = "org.kestrove.app.config.plist"
GLOBAL_PREFERENCES_NAME = ".GlobalPreferences.plist"
CLIENT_NUMBER = 0x1A2B

CMD_STOP = 1
CMD_GET_SUMMARY = 2
CMD_RELOAD_SETTINGS = 3

COUNTERS = ("wifiIn", "wifiOut", "gprsIn", "gprsOut", "hotspotIn", "hotspotOut")
BLOCKS = ("lastCounters", "sinceBoot", "pending", "allTime", "today", "thisWeek", "billingPeriod")
CATEGORIES = ("wifi", "gprs", "hotspot")

# The interface on which a frame must be sent to move a counter: a peer's
# frames arrive at its interface.
SENDER = {
    "wifiIn": "en0p", "wifiOut": "en0",
    "gprsIn": "pdp_ip0p", "gprsOut": "pdp_ip0",
    "hotspotIn": "pdp_ip2p", "hotspotOut": "pdp_ip2",
}
INTERFACE = {"wifi": "en0", "gprs": "pdp_ip0", "hotspot": "pdp_ip2"}

WAIT = 30.0  # seconds; generous, for a slow shared machine

# Gives a network namespace en0, pdp_ip0 and pdp_ip2 as veth pairs, IPv6 off.
PHONE_LINKS = os.path.join(REPO, "scripts/sandbox/phone-links")

SUMMARY_HEAD = struct.Struct("<IIiiii3iiIIQQ")
TOTALS = struct.Struct("<6Q")
LOG_HEADER = struct.Struct("<IIIi48s")
LOG_SLOT = struct.Struct("<iHHII")
ENTRY_IN = 0x10
ENTRY_OUT = 0x20


def local_time(year, month, day, hour=0, minute=0, second=0, utc_offset_hours=0):
    """Epoch seconds of a local time in a zone that is utc_offset_hours
    ahead of UTC (negative: behind)."""
    return calendar.timegm((year, month, day, hour, minute, second)) - utc_offset_hours * 3600


def totals(**counts):
    """A TrafficTotals block as a dict: the counters named, the rest 0."""
    unknown = set(counts) - set(COUNTERS)
    if unknown:
        raise ValueError(f"no such counter: {sorted(unknown)}")
    return {name: counts.get(name, 0) for name in COUNTERS}


def add(*blocks):
    return {name: sum(block[name] for block in blocks) for name in COUNTERS}


# The daemon's cache file: the 400-byte record alone, as the reply carries
# it. What the daemon keeps beyond it is in its state file beside it: a
# 24-byte head (magic "ksst", version, size, the record's checksum), then
# the state.
CACHE_FILE_SIZE = 400
STATE_FILE_SIZE = 3040
STATE_FILE_MAGIC = b"ksst"


class Summary:
    """The 400-byte summary record, decoded field by field."""

    def __init__(self, data):
        if len(data) != 400:
            raise AssertionError(f"a summary record is 400 bytes, got {len(data)}")
        self.raw = bytes(data)
        (self.recordSize, self.version, self.sampleTime, self.sampleDay, self.weekStartDay, self.billDay,
         wifi_log, gprs_log, hotspot_log, self.logEpoch, self.wifiAlerted, self.gprsAlerted,
         self.wifiMonthlyLimit, self.gprsMonthlyLimit) = SUMMARY_HEAD.unpack_from(data, 0)
        self.lastLogTime = {"wifi": wifi_log, "gprs": gprs_log, "hotspot": hotspot_log}
        for index, block in enumerate(BLOCKS):
            values = TOTALS.unpack_from(data, SUMMARY_HEAD.size + index * TOTALS.size)
            setattr(self, block, dict(zip(COUNTERS, values)))

    def blocks(self, *names):
        return {name: getattr(self, name) for name in names}


def decode_log(data):
    """The usage log as (header fields, records); a record is (time, category,
    in, out) with a pair joined into one."""
    if len(data) < LOG_HEADER.size:
        raise AssertionError(f"a usage log holds at least its 64-byte header, got {len(data)} bytes")
    header_size, version, entry_count, epoch, reserved = LOG_HEADER.unpack_from(data, 0)
    header = {"headerSize": header_size, "version": version, "entryCount": entry_count, "epoch": epoch,
              "reserved": reserved, "wholeSlots": (len(data) - LOG_HEADER.size) // LOG_SLOT.size}
    slots = [LOG_SLOT.unpack_from(data, LOG_HEADER.size + LOG_SLOT.size * index)
             for index in range(header["wholeSlots"])]
    records = []
    index = 0
    while index < len(slots):
        when, flags, _, word0, word1 = slots[index]
        category = CATEGORIES[flags & 0x0F] if flags & 0x0F < len(CATEGORIES) else flags & 0x0F
        if flags & (ENTRY_IN | ENTRY_OUT) == ENTRY_IN | ENTRY_OUT:
            records.append((when, category, word0, word1))
            index += 1
            continue
        if flags & ENTRY_OUT or index + 1 == len(slots):
            raise AssertionError(f"slot {index} is no compact entry and no whole pair: {slots[index]}")
        out_time, out_flags, _, out0, out1 = slots[index + 1]
        if out_time != when or out_flags != (flags & 0x0F) | ENTRY_OUT:
            raise AssertionError(f"slots {index} and {index + 1} are no pair: {slots[index:index + 2]}")
        records.append((when, category, word1 << 32 | word0, out1 << 32 | out0))
        index += 2
    return header, records


def log_sums(records):
    """The counts of log records added up per counter."""
    sums = totals()
    for _, category, received, sent in records:
        sums[category + "In"] += received
        sums[category + "Out"] += sent
    return sums


def wait_for(condition, what, timeout=WAIT):
    """Polls until condition() gives something true and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.02)


def descendants(pid):
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as children:
                for child in children.read().split():
                    found.append(int(child))
                    found.extend(descendants(int(child)))
        except FileNotFoundError:
            pass
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except FileNotFoundError:
        return None


def _setting(name, default=None):
    value = os.environ.get(name, default)
    if not value:
        raise AssertionError(f"{name} is not set: run the system tests through ctest")
    return value


def stop_process(process, grace=10.0):
    """Ends a child process: a SIGTERM, then after `grace` seconds a SIGKILL."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Phone:
    """One phone: a namespace, a sandbox and the folders bound into it.

    clock and boot are epoch seconds: the frozen time inside the sandbox
    and the boot time its /proc/stat shows. tz is the sandbox's TZ. With
    bus=True a private session bus with the test notification service is
    bound in. The boot identity is the phone's own, and new at reboot().

    With real_clocks=True only the wall clock is frozen: the monotonic and
    boot-time clocks run as the machine's do, so that step_clock() is a
    step the daemon can see (no time passes in it) and set_clock() later
    is time passing only as far as the machine's clocks say. The boot time
    is then the machine's own uptime before clock, whatever boot says.
    """

    def __init__(self, test, clock, boot, tz="UTC", bus=False, real_clocks=False):
        if os.geteuid() != 0:
            raise AssertionError("the system tests need root (network namespace, bubblewrap, raw frames)")
        self.install = os.path.join(_setting("KESTROVE_INSTALL"), BUNDLE)
        self.framegen = _setting("KESTROVE_FRAMEGEN")
        self.launcher = _setting("KESTROVE_SANDBOX", os.path.join(REPO, "scripts/sandbox/phone-sandbox"))
        self.tz = tz
        self.sent = totals()
        self.sandbox = None
        self.namespace = None
        self.bus = None
        self.service = None
        self.client = None
        # Short paths: a socket's path must fit in 108 bytes.
        self.work = tempfile.mkdtemp(prefix="ks.", dir="/tmp")
        test.addCleanup(self.close)

        self.app = os.path.join(self.work, "app")
        self.documents = os.path.join(self.work, "documents")
        self.data = os.path.join(self.documents, "Kestrove")
        self.preferences = os.path.join(self.work, "preferences")
        self.tmp = os.path.join(self.work, "tmp")
        self.clock_folder = os.path.join(self.work, "clock")
        self.proc_stat = os.path.join(self.work, "stat")
        self.boot_id_file = os.path.join(self.work, "boot_id")
        self.real_clocks = real_clocks
        self.boots = 0
        shutil.copytree(self.install, self.app, symlinks=True)
        for folder in (self.documents, self.preferences, self.tmp, self.clock_folder):
            os.mkdir(folder)
        self._write_in_place(os.path.join(self.clock_folder, "timestamp"), f"{clock}\n")
        self.clock = clock
        if real_clocks:
            boot = clock - int(self.uptime())
        self._write_in_place(self.proc_stat, f"btime {boot}\n")
        self.boot = boot
        self._new_boot_id()

        self._start_namespace()
        if bus:
            self._start_bus()
        self.client = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.client.bind(os.path.join(self.tmp, ".kvsktcl.%04x" % CLIENT_NUMBER))
        self.client.settimeout(WAIT)

    # The phone's surroundings.

    def _start_namespace(self):
        # The namespace lives as long as this holder; it dies with the test.
        self.namespace = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", "unshare", "--net", "--",
             "/bin/sh", "-c", '"$0" && echo ready && exec sleep infinity', PHONE_LINKS],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        line = self.namespace.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError("the network namespace could not be set up")

    def in_namespace(self, *command):
        return ["nsenter", f"--net=/proc/{self.namespace.pid}/ns/net", "--", *command]

    def _start_bus(self):
        folder = os.path.join(self.work, "bus")
        os.mkdir(folder)
        self.bus_folder = folder
        self.bus_address = f"unix:path={folder}/bus"
        self.bus = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", "--", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--address={self.bus_address}", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self.bus.stdout.readline().strip():
            raise AssertionError("the session bus did not start")
        self.notification_record = os.path.join(self.work, "notifications")
        service = _setting("KESTROVE_NOTIFICATION_SERVICE", os.path.join(REPO, "tests/support/notification_service.py"))
        self.service = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", "--", "/usr/bin/python3", service, self.notification_record],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
            env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus_address})
        if self.service.stdout.readline().strip() != "ready":
            raise AssertionError("the notification service did not start")

    def relink(self):
        """New interfaces whose counters start again from 0, as after a
        reboot. Only while the daemon is stopped."""
        subprocess.run(self.in_namespace(PHONE_LINKS, "--again"), check=True)
        self.sent = totals()

    @staticmethod
    def _write_in_place(path, text):
        # libfaketime and /proc/stat readers see a rewrite in place at
        # once, never a file replaced by rename; one write, same length.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            data = text.encode()
            os.pwrite(fd, data, 0)
            os.ftruncate(fd, len(data))
        finally:
            os.close(fd)

    def set_clock(self, when):
        self._write_in_place(os.path.join(self.clock_folder, "timestamp"), f"{when}\n")
        self.clock = when

    def set_boot(self, when):
        self._write_in_place(self.proc_stat, f"btime {when}\n")
        self.boot = when

    def _new_boot_id(self):
        self.boots += 1
        self._write_in_place(self.boot_id_file, "%08x-0000-4000-8000-%012x\n" % (os.getpid(), self.boots))

    def reboot(self, when):
        """A new boot at when: a new boot identity and boot time, and new
        interfaces whose counters start again from 0. Only while the daemon
        is stopped."""
        self.relink()
        self.set_boot(when)
        self._new_boot_id()

    @staticmethod
    def uptime():
        with open("/proc/uptime") as file:
            return float(file.read().split()[0])

    def step_clock(self, seconds):
        """Sets the wall clock seconds later (earlier when negative) as a
        person or NTP would: Linux moves the boot time with it. Needs
        real_clocks."""
        assert self.real_clocks, "a step is a step only with real_clocks"
        self.set_boot(self.boot + seconds)
        self.set_clock(self.clock + seconds)

    # Traffic.

    def send(self, **frames):
        """Sends frames of the given sizes per counter (wifiIn=[1514, 60]
        sends two frames into en0) and waits until the namespace's counters
        show exactly what was sent so far."""
        for counter, sizes in frames.items():
            sizes = list(sizes)
            subprocess.run(self.in_namespace(self.framegen, SENDER[counter], "--frames", str(len(sizes)),
                                             "--sizes", ",".join(map(str, sizes))), check=True)
            self.sent[counter] += sum(sizes)
        try:
            wait_for(lambda: self.interface_counters() == self.sent, "the interface counters to show the frames")
        except AssertionError:
            raise AssertionError(f"{self.sent} sent, but the interface counters show "
                                 f"{self.interface_counters()}") from None

    def interface_counters(self):
        table = subprocess.run(self.in_namespace("cat", "/proc/net/dev"), check=True, capture_output=True,
                               text=True).stdout
        found = totals()
        for line in table.splitlines():
            if ":" not in line:
                continue
            name, fields = line.split(":", 1)
            values = fields.split()
            for category, interface in INTERFACE.items():
                if name.strip() == interface:
                    found[category + "In"] = int(values[0])
                    found[category + "Out"] = int(values[8])
        return found

    # The daemon.

    def start(self):
        arguments = ["--app", self.app, "--documents", self.documents, "--preferences", self.preferences,
                     "--tmp", self.tmp, "--proc-stat", self.proc_stat, "--boot-id", self.boot_id_file,
                     "--faketime", self.clock_folder, "--setenv", "TZ", self.tz]
        if self.real_clocks:
            arguments += ["--setenv", "DONT_FAKE_MONOTONIC", "1"]
        if self.bus is not None:
            arguments += ["--bus", self.bus_folder]
        self.output = open(os.path.join(self.work, "daemon.out"), "ab")
        self.sandbox = subprocess.Popen(self.in_namespace(self.launcher, *arguments, "--", DAEMON),
                                        stdin=subprocess.DEVNULL, stdout=self.output, stderr=self.output)
        self.output.close()
        wait_for(lambda: self._serving() or self.sandbox.poll() is not None, "the daemon to serve")
        if self.sandbox.poll() is not None:
            raise AssertionError(f"the daemon ended at start with status {self.sandbox.returncode}: "
                                 f"{self.daemon_output()!r}")

    def _serving(self):
        # A socket left behind by an earlier run would refuse the connect.
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as probe:
            try:
                probe.connect(self.server_path)
                return True
            except (FileNotFoundError, ConnectionRefusedError):
                return False

    @property
    def server_path(self):
        return os.path.join(self.app, ".kvskt.srv")

    def daemon_output(self):
        with open(os.path.join(self.work, "daemon.out"), "rb") as output:
            return output.read()

    def daemon_pid(self):
        pids = [pid for pid in descendants(self.sandbox.pid) if command_name(pid) == "kestroved"]
        if len(pids) != 1:
            raise AssertionError(f"expected one kestroved below the sandbox, found {pids}")
        return pids[0]

    def alert_programs(self):
        if self.sandbox is None:
            return []
        return [pid for pid in descendants(self.sandbox.pid) if command_name(pid) == "kestrove-alert"]

    def request(self, command, reply_size=None):
        self.client.sendto(struct.pack("<HH", CLIENT_NUMBER, command), self.server_path)
        if reply_size is None:
            return None
        reply = self.client.recv(1024)
        if len(reply) != reply_size:
            raise AssertionError(f"a reply of {reply_size} bytes expected, got {len(reply)}")
        return reply

    def summary(self):
        return Summary(self.request(CMD_GET_SUMMARY, 400))

    def reload_settings(self):
        return struct.unpack("<i", self.request(CMD_RELOAD_SETTINGS, 4))[0]

    def stop(self, how="request"):
        """Stops the daemon (CMD_STOP, or a signal by name) and returns its
        exit status once the sandbox has ended."""
        if how == "request":
            self.request(CMD_STOP)
        else:
            os.kill(self.daemon_pid(), getattr(signal, how))
        status = self.sandbox.wait(WAIT)
        self.sandbox = None
        return status

    # Files.

    def read_data(self, name):
        with open(os.path.join(self.data, name), "rb") as file:
            return file.read()

    def cache(self):
        data = self.read_data("cache")
        if len(data) != CACHE_FILE_SIZE:
            raise AssertionError(f"the cache file is {CACHE_FILE_SIZE} bytes, got {len(data)}")
        state = self.read_data("state")
        if len(state) != STATE_FILE_SIZE or state[:4] != STATE_FILE_MAGIC:
            raise AssertionError(f"the state file is {STATE_FILE_SIZE} bytes, got {len(state)}: {state[:4]!r}")
        return Summary(data)

    def log(self):
        return decode_log(self.read_data("00001.dat"))

    def write_plist(self, path, values, fmt):
        with open(path, "wb") as file:
            plistlib.dump(values, file, fmt=fmt)

    def write_settings(self, values, fmt=plistlib.FMT_XML):
        self.write_plist(os.path.join(self.preferences, SETTINGS_NAME), values, fmt)

    # Notifications.

    def notifications(self):
        try:
            with open(self.notification_record, encoding="utf-8") as record:
                lines = record.read().split("\n")
        except FileNotFoundError:
            return []
        # The last piece is empty or a line still being written.
        entries = [json.loads(line) for line in lines[:-1]]
        return [entry for entry in entries if entry["method"] == "Notify"]

    def press_button(self, notification_id, key):
        subprocess.run(["dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.Notifications",
                        "/org/freedesktop/Notifications", "org.kestrove.TestControl.EmitAction",
                        f"uint32:{notification_id}", f"string:{key}"],
                       check=True, env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus_address})

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self):
        """Ends everything this phone started and removes its folder; safe
        to call again."""
        if self.sandbox is not None:
            try:
                os.kill(self.daemon_pid(), signal.SIGKILL)
            except (AssertionError, ProcessLookupError):
                pass
            stop_process(self.sandbox)
            self.sandbox = None
        for process in (self.service, self.bus, self.namespace):
            stop_process(process)
            if process is not None and process.stdout is not None:
                process.stdout.close()
        self.service = self.bus = self.namespace = None
        if self.client is not None:
            self.client.close()
            self.client = None
        if self.work is not None:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None
