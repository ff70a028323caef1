"""The installed daemon while the wall clock steps: every byte the links
moved is counted once, whatever the clock does between samples, reloads,
stops, kills and boots, and the period totals follow the clock sensibly.

Most phones here run with real_clocks: the wall clock is frozen and moved
by the test, the monotonic and boot-time clocks are the machine's, so a
step of the wall clock is a step the daemon can see."""

import ctypes
import errno
import json
import os
import random
import subprocess
import time
import unittest

from phone import Phone, add, local_time, log_sums, totals, wait_for

# Wednesday 11 March 2026, noon UTC.
NOW = local_time(2026, 3, 11, 12)
DAY = 86400
YEAR = 365 * DAY
PERIODS = ("today", "thisWeek", "billingPeriod")
GIB = 1 << 30
WATCHED = {"en0": "wifi", "pdp_ip0": "gprs", "pdp_ip2": "hotspot"}
# The links of the link run, each one end of a veth pair with the peer
# name + "p": en0 is an alternative name that moves between wla and wlb.
LINKS = ("wla", "wlb", "pdp_ip0", "pdp_ip2")
# A burst: 20 000 frames of 65 549 bytes (at MTU 65535), 1 310 980 000 bytes.
BURST_FRAMES = 20_000
BURST_FRAME = 65_549


def data_folder_on_small_tmpfs(test, phone, size=256 * 1024):
    """Mounts a tmpfs of `size` bytes on the phone's data folder before its
    daemon starts, in a mount namespace of this test process alone (the
    sandboxes it starts share it), so that the folder can fill up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise OSError(ctypes.get_errno(), "unshare of the mount namespace")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    os.makedirs(phone.data, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", phone.data], check=True)
    test.addCleanup(subprocess.run, ["umount", "-l", phone.data], check=False)


def fill_data_folder(phone):
    """Takes every free block of the data folder's file system; the daemon's
    log still has the page it reserved ahead, and its cache file its own."""
    filler = os.open(os.path.join(phone.data, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        while True:
            os.write(filler, b"f" * 4096)
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(filler)


def free_data_folder(phone):
    os.remove(os.path.join(phone.data, "filler"))


class ClockTest(unittest.TestCase):
    def expect_counted_once(self, phone, summary):
        """allTime holds exactly what the links moved, and the log plus the
        pending usage holds exactly allTime."""
        self.assertEqual(summary.allTime, phone.sent)
        _, records = phone.log()
        self.assertEqual(add(log_sums(records), summary.pending), summary.allTime)

    def test_a_step_back_then_a_rebuild_counts_nothing_twice(self):
        for rebuild in ("new billing day", "kill and start"):
            with self.subTest(rebuild=rebuild), Phone(self, NOW, 0, real_clocks=True) as phone:
                phone.start()
                phone.send(wifiIn=[1000, 1000])
                self.expect_counted_once(phone, phone.summary())
                phone.step_clock(-60)
                phone.send(wifiIn=[100])
                self.expect_counted_once(phone, phone.summary())
                _, records = phone.log()
                self.assertEqual([record[0] for record in records], [NOW, NOW - 60])

                if rebuild == "new billing day":
                    phone.write_settings({"GPRSBillDate": 5})
                    self.assertEqual(phone.reload_settings(), 0)
                else:
                    phone.stop("SIGKILL")
                    phone.start()
                phone.send(wifiOut=[60])
                self.expect_counted_once(phone, phone.summary())
                self.assertEqual(phone.stop(), 0)
                self.expect_counted_once(phone, phone.cache())

    def test_a_clock_set_back_a_year_and_put_right_keeps_the_periods(self):
        phone = Phone(self, NOW, 0, real_clocks=True)
        phone.start()
        phone.send(wifiIn=[1000, 1000], gprsIn=[700])
        self.expect_counted_once(phone, phone.summary())
        phone.step_clock(-YEAR)
        phone.send(wifiIn=[100])
        phone.summary()
        phone.step_clock(YEAR)
        summary = phone.summary()
        counted = totals(wifiIn=2100, gprsIn=700)
        self.assertEqual(summary.blocks(*PERIODS), {block: counted for block in PERIODS})
        self.expect_counted_once(phone, summary)
        self.assertEqual(phone.stop(), 0)
        self.assertEqual(phone.cache().blocks(*PERIODS), {block: counted for block in PERIODS})

    def test_a_forward_step_between_a_stop_and_a_start_is_no_new_boot(self):
        phone = Phone(self, NOW, 0, real_clocks=True)
        phone.start()
        phone.send(wifiIn=[1000], hotspotOut=[500])
        before = phone.summary()
        self.assertEqual(phone.stop(), 0)
        phone.step_clock(5 * 3600)
        phone.start()
        after = phone.summary()
        self.assertEqual(after.sinceBoot, before.sinceBoot)
        self.assertEqual(after.lastCounters, before.lastCounters)
        self.expect_counted_once(phone, after)
        phone.send(wifiIn=[200])
        self.expect_counted_once(phone, phone.summary())
        self.assertEqual(phone.stop(), 0)

    def test_a_boot_whose_clock_lags_is_a_new_boot(self):
        phone = Phone(self, NOW, NOW - 3600)
        phone.start()
        phone.send(wifiIn=[1000], gprsOut=[300])
        earlier = phone.summary()
        self.assertEqual(phone.stop(), 0)
        # The next boot, on a device whose clock starts behind the last
        # saved sample; its links count from 0 again.
        phone.reboot(NOW - 7200)
        phone.set_clock(NOW - 7000)
        phone.start()
        phone.send(wifiIn=[300])
        summary = phone.summary()
        self.assertEqual(summary.sinceBoot, totals(wifiIn=300))
        self.assertEqual(summary.lastCounters, totals(wifiIn=300))
        self.assertEqual(summary.allTime, add(earlier.allTime, totals(wifiIn=300)))
        self.assertEqual(phone.stop(), 0)

    def test_a_new_billing_day_keeps_the_usage_not_yet_logged(self):
        # A clock behind the boot time: no record's time tells that it was
        # made in this boot, only the running daemon knows.
        phone = Phone(self, NOW, NOW + 600)
        phone.start()
        phone.send(wifiIn=[1514] * 4294 + [60, 60, 60, 104])
        logged = phone.summary()
        self.assertEqual(logged.allTime, totals(wifiIn=6_501_400))
        self.assertEqual(logged.pending, totals())
        phone.send(wifiIn=[1514] * 2147 + [60, 82])
        pending = phone.summary()
        self.assertEqual(pending.pending, totals(wifiIn=3_250_700))

        phone.write_settings({"GPRSBillDate": 5, "WIFIMonDataUsage": "1G"})
        self.assertEqual(phone.reload_settings(), 0)
        summary = phone.summary()
        self.assertEqual(summary.billDay, 5)
        self.assertEqual(summary.pending, totals(wifiIn=3_250_700))
        self.assertEqual(summary.lastCounters, pending.lastCounters)
        self.assertEqual(summary.blocks("allTime", "sinceBoot", "billingPeriod"),
                         {block: totals(wifiIn=9_752_100) for block in ("allTime", "sinceBoot", "billingPeriod")})
        self.assertEqual((summary.wifiMonthlyLimit, summary.wifiAlerted), (1 << 30, 0))
        phone.send(wifiIn=[1000])
        self.expect_counted_once(phone, phone.summary())
        self.assertEqual(phone.stop(), 0)
        self.expect_counted_once(phone, phone.cache())

    def test_random_clock_steps_reloads_stops_and_kills(self):
        seed = int(os.environ.get("KESTROVE_CLOCK_SEED", "20261217"))
        rng = random.Random(seed)
        steps = int(os.environ.get("KESTROVE_CLOCK_STEPS", "120"))
        phone = Phone(self, NOW, 0, real_clocks=True)
        data_folder_on_small_tmpfs(self, phone)
        phone.start()
        offset = 0
        full = False
        began = time.monotonic()
        for step in range(steps):
            action = rng.choices(("traffic", "clock", "reload", "stop", "kill", "disk"), (6, 4, 1, 1, 1, 1))[0]
            # A killed daemon saves nothing: on a full disk the usage it had
            # not logged yet is lost with it, as it is when the power fails.
            if action == "kill" and full:
                action = "stop"
            with self.subTest(seed=seed, step=step, action=action, full=full):
                if action == "disk":
                    full = self.fill_or_free_data_folder(phone, full)
                elif action == "traffic":
                    counter = rng.choice(list(phone.sent))
                    phone.send(**{counter: [rng.randrange(60, 1515) for _ in range(rng.randrange(1, 4))]})
                elif action == "clock":
                    size = rng.choice((1, 20, 59, 3600, DAY, 9 * DAY, YEAR))
                    seconds = rng.choice((-1, 1)) * rng.randrange(1, size + 1)
                    # Stays within a few years of now, inside 32-bit time.
                    if abs(offset + seconds) > 3 * YEAR:
                        seconds = -seconds
                    offset += seconds
                    phone.step_clock(seconds)
                elif action == "reload":
                    phone.write_settings({"GPRSBillDate": rng.randrange(1, 32)})
                    self.assertEqual(phone.reload_settings(), 0)
                elif action == "stop":
                    self.assertEqual(phone.stop(), 0)
                    self.expect_counted_once(phone, phone.cache())
                    phone.start()
                else:
                    phone.stop("SIGKILL")
                    phone.start()
                summary = phone.summary()
                self.expect_counted_once(phone, summary)
                for block in PERIODS + ("sinceBoot",):
                    for counter, value in getattr(summary, block).items():
                        self.assertLessEqual(value, summary.allTime[counter], f"{block}.{counter}")
        if full:
            free_data_folder(phone)
            phone.send(wifiIn=[100])
            summary = phone.summary()
            self.expect_counted_once(phone, summary)
        self.assertEqual(phone.stop(), 0)
        self.expect_counted_once(phone, phone.cache())
        print(f"\n{steps} random steps (seed {seed}) in {time.monotonic() - began:.1f} s")

    def fill_or_free_data_folder(self, phone, full):
        """The data folder becomes full, or has room again; returns whether
        it is full now."""
        if full:
            free_data_folder(phone)
        else:
            fill_data_folder(phone)
        return not full


def move_link(command):
    """Runs an `ip link set … netns` command, again for a while where the
    kernel refuses it for now (a link just made or moved may still be busy)."""
    for _ in range(50):
        moved = subprocess.run(command, capture_output=True, text=True)
        if moved.returncode == 0:
            return
        time.sleep(0.1)
    raise AssertionError(f"{' '.join(command)}: {moved.stderr}")


class LinkWorld:
    """The links of one phone for the link run, as the kernel shows them,
    and what the daemon must have counted by its rule: each watched name
    counts the growth of the link behind it at a sample, in full on a link
    measured before in this boot (from 0 when its counters fell), and on a
    link new to the boot what it carried, unless more than 1 GiB; links are
    followed, by index, for as long as the kernel keeps them, also behind no
    name, while away in another network namespace and across restarts."""

    def __init__(self, phone):
        self.phone = phone
        self.known = {}  # index -> {"In": bytes, "Out": bytes}
        self.behind = set()  # indexes behind a watched name at the last sample
        self.counted = totals()
        self.altname_on = None  # the link that carries en0
        self.elsewhere = None  # a process holding another network namespace

    def ip(self, *arguments):
        subprocess.run(self.phone.in_namespace("ip", *arguments), check=True)

    def read(self):
        """index -> (own name, alternative names, received, sent)."""
        listing = subprocess.run(self.phone.in_namespace("ip", "-j", "-s", "link", "show"), check=True,
                                 capture_output=True, text=True).stdout
        return {link["ifindex"]: (link["ifname"], link.get("altnames", []), link["stats64"]["rx"]["bytes"],
                                  link["stats64"]["tx"]["bytes"]) for link in json.loads(listing)}

    def counter(self, name, direction):
        for own, _, received, sent in self.read().values():
            if own == name:
                return received if direction == "In" else sent
        raise AssertionError(f"no link {name}")

    def make(self, name):
        self.ip("link", "add", name, "mtu", "65535", "type", "veth", "peer", "name", name + "p", "mtu", "65535")
        self.ip("link", "set", name, "up")
        self.ip("link", "set", name + "p", "up")

    def set_up(self):
        """wla (with en0) and wlb in place of the phone's en0; every link
        takes frames of 64 KiB."""
        self.ip("link", "del", "en0")
        for name in ("wla", "wlb"):
            self.make(name)
        for name in ("pdp_ip0", "pdp_ip2"):
            for end in (name, name + "p"):
                self.ip("link", "set", end, "mtu", "65535")
        self.name("wla")

    def name(self, link):
        self.ip("link", "property", "add", "dev", link, "altname", "en0")
        self.altname_on = link

    def unname(self):
        if self.altname_on is not None:
            self.ip("link", "property", "del", "dev", self.altname_on, "altname", "en0")
            self.altname_on = None

    def send(self, link, direction, frames, sizes):
        """Frames into the link (In) or out of it (Out), until its counter
        shows them."""
        before = self.counter(link, direction)
        sender = link + "p" if direction == "In" else link
        subprocess.run(self.phone.in_namespace(self.phone.framegen, sender, "--frames", str(frames),
                                               "--sizes", ",".join(map(str, sizes))), check=True)
        expected = before + sum(sizes[i % len(sizes)] for i in range(frames))
        wait_for(lambda: self.counter(link, direction) == expected, f"{link} to show the frames")

    def sample(self):
        """What a sample of the links as they stand now adds."""
        links = self.read()
        handed = {}
        for index, (own, altnames, _, _) in links.items():
            names = [own] if own in WATCHED else [name for name in altnames if name in WATCHED][:1]
            for name in names:
                handed[name] = index
        for name, index in handed.items():
            _, _, received, sent = links[index]
            before = self.known.get(index)
            for direction, value in (("In", received), ("Out", sent)):
                if before is None:
                    growth = value if value <= GIB else 0
                else:
                    growth = value - before[direction] if value >= before[direction] else value
                self.counted[WATCHED[name] + direction] += growth
        self.behind = set(handed.values())
        for index in (set(self.known) | self.behind) & set(links):
            _, _, received, sent = links[index]
            self.known[index] = {"In": received, "Out": sent}

    def index_of(self, link):
        links = self.read()
        for index, (own, _, _, _) in links.items():
            if own == link:
                return index
        elsewhere = subprocess.run(["nsenter", f"--net=/proc/{self.elsewhere.pid}/ns/net", "--", "ip", "link"],
                                   capture_output=True, text=True).stdout if self.elsewhere else ""
        raise AssertionError(f"no link {link} in {links}; elsewhere {elsewhere}")

    def relink(self, rng, same_index=False):
        """A link deleted and made again: a new link under the old name, with
        en0 again or not when it had it; with `same_index`, with the index
        the old one had."""
        link = rng.choice(LINKS)
        index = self.index_of(link)
        self.ip("link", "del", link)
        self.known.pop(index, None)
        if same_index:
            self.ip("link", "add", link, "index", str(index), "mtu", "65535", "type", "veth", "peer", "name",
                    link + "p", "mtu", "65535")
            self.ip("link", "set", link, "up")
            self.ip("link", "set", link + "p", "up")
        else:
            self.make(link)
        if self.altname_on == link:
            self.altname_on = None
            if rng.random() < 0.5:
                self.name(link)

    def move_away(self, rng):
        """A link moved to another network namespace, as a container
        borrows one; move_back returns it (with its index, counters and
        names) and brings it up."""
        if self.elsewhere is None:
            self.elsewhere = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", "unshare", "--net", "--",
                                               "sleep", "infinity"])
            # Until unshare has run, the process is still in this namespace.
            wait_for(lambda: os.readlink(f"/proc/{self.elsewhere.pid}/ns/net")
                     not in (os.readlink("/proc/self/ns/net"),
                             os.readlink(f"/proc/{self.phone.namespace.pid}/ns/net")), "the other namespace")
        link = rng.choice(LINKS)
        move_link(self.phone.in_namespace("ip", "link", "set", link, "netns", str(self.elsewhere.pid)))
        return link

    def move_back(self, link):
        move_link(["nsenter", f"--net=/proc/{self.elsewhere.pid}/ns/net", "--", "ip", "link", "set", link, "netns",
                   str(self.phone.namespace.pid)])
        self.ip("link", "set", link, "up")

    def close(self):
        if self.elsewhere is not None:
            self.elsewhere.kill()
            self.elsewhere.wait()

    def move_altname(self, rng):
        """en0 to the other one of wla and wlb, or nowhere for a while."""
        target = rng.choice([link for link in ("wla", "wlb", None) if link != self.altname_on])
        self.unname()
        if target is not None:
            self.name(target)

    def traffic(self, rng):
        self.send(rng.choice(LINKS), rng.choice(("In", "Out")), rng.randrange(1, 4),
                  [rng.randrange(60, 1515) for _ in range(3)])

    def burst(self, rng):
        self.send(rng.choice(LINKS), rng.choice(("In", "Out")), BURST_FRAMES, [BURST_FRAME])

    def killed(self):
        """A start after a kill in the same boot knows the links as after a
        stop, and has counted what the log did not take: the rule's count
        stands as it is."""


class LinkRunTest(unittest.TestCase):
    def expect_counted(self, world, summary):
        """allTime holds what the rule counts of the kernel's counters, and
        the log plus the pending usage holds exactly allTime."""
        self.assertEqual(summary.allTime, world.counted)
        _, records = world.phone.log()
        self.assertEqual(add(log_sums(records), summary.pending), summary.allTime)

    def test_random_links_made_again_names_moved_and_bursts(self):
        seed = int(os.environ.get("KESTROVE_CLOCK_SEED", "20261217"))
        rng = random.Random(seed)
        steps = int(os.environ.get("KESTROVE_CLOCK_STEPS", "120"))
        phone = Phone(self, NOW, 0, real_clocks=True)
        world = LinkWorld(phone)
        self.addCleanup(world.close)
        world.set_up()
        phone.start()
        world.sample()
        self.expect_counted(world, phone.summary())
        began = time.monotonic()
        actions = {"traffic": 6, "relink": 2, "altname": 2, "burst": 1, "clock": 2, "reload": 1, "stop": 1,
                   "netns": 1, "remake": 1, "kill": 1}
        for step in range(steps):
            action = rng.choices(list(actions), list(actions.values()))[0]
            with self.subTest(seed=seed, step=step, action=action):
                if action == "traffic":
                    world.traffic(rng)
                elif action == "relink":
                    world.relink(rng)
                elif action == "remake":
                    world.relink(rng, same_index=True)
                elif action == "netns":
                    # One sample while the link is away.
                    link = world.move_away(rng)
                    world.sample()
                    self.expect_counted(world, phone.summary())
                    world.move_back(link)
                elif action == "altname":
                    world.move_altname(rng)
                elif action == "burst":
                    world.burst(rng)
                elif action == "clock":
                    phone.step_clock(rng.choice((-1, 1)) * rng.randrange(1, DAY))
                elif action == "reload":
                    phone.write_settings({"GPRSBillDate": rng.randrange(1, 32)})
                    self.assertEqual(phone.reload_settings(), 0)
                elif action == "kill":
                    # More than 1 GiB counted, most likely still waiting
                    # for the log (the frozen clock holds the write back),
                    # when the daemon is killed.
                    world.burst(rng)
                    world.sample()
                    self.expect_counted(world, phone.summary())
                    phone.stop("SIGKILL")
                    world.killed()
                    phone.start()
                else:
                    self.assertEqual(phone.stop(), 0)
                    self.expect_counted(world, phone.cache())
                    phone.start()
                # Each step changes either traffic or which links stand
                # behind the names, so a sample the daemon takes by itself
                # meanwhile changes nothing of what it counts.
                world.sample()
                self.expect_counted(world, phone.summary())
        self.assertEqual(phone.stop(), 0)
        self.expect_counted(world, phone.cache())
        print(f"\n{steps} random link steps (seed {seed}) in {time.monotonic() - began:.1f} s")


if __name__ == "__main__":
    unittest.main()
