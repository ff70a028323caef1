"""The installed daemon while the wall clock steps: every byte the links
moved is counted once, whatever the clock does between samples, reloads,
stops, kills and boots, and the period totals follow the clock sensibly.

Most phones here run with real_clocks: the wall clock is frozen and moved
by the test, the monotonic and boot-time clocks are the machine's, so a
step of the wall clock is a step the daemon can see."""

import ctypes
import errno
import os
import random
import subprocess
import time
import unittest

from phone import Phone, add, local_time, log_sums, totals

# Wednesday 11 March 2026, noon UTC.
NOW = local_time(2026, 3, 11, 12)
DAY = 86400
YEAR = 365 * DAY
PERIODS = ("today", "thisWeek", "billingPeriod")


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


if __name__ == "__main__":
    unittest.main()
