"""Real traffic through the installed daemon: what it counts, logs and keeps
across stops, restarts and a reboot."""

import os
import unittest

from phone import Phone, add, local_time, log_sums, totals

# Wednesday 11 March 2026, noon UTC; the phone booted an hour before.
NOW = local_time(2026, 3, 11, 12)
BOOT = NOW - 3600
COUNTED = ("sinceBoot", "allTime", "today", "thisWeek", "billingPeriod")


class CountingTest(unittest.TestCase):
    def test_traffic_counts_into_every_period_and_reaches_the_log(self):
        phone = Phone(self, NOW, BOOT)
        phone.start()
        phone.send(wifiIn=[1514, 1514, 60], wifiOut=[590, 60], gprsIn=[1000, 1000, 1000], gprsOut=[100],
                   hotspotIn=[700], hotspotOut=[64, 64])
        first = totals(wifiIn=3088, wifiOut=650, gprsIn=3000, gprsOut=100, hotspotIn=700, hotspotOut=128)

        summary = phone.summary()
        self.assertEqual((summary.recordSize, summary.version), (400, 16))
        self.assertEqual(summary.blocks(*COUNTED), {block: first for block in COUNTED})
        self.assertEqual(summary.lastCounters, first)
        # No category had been logged yet, so each one's usage went to the
        # log at once.
        self.assertEqual(summary.pending, totals())
        self.assertEqual(summary.lastLogTime, {"wifi": NOW, "gprs": NOW, "hotspot": NOW})
        self.assertEqual((summary.sampleTime, summary.sampleDay, summary.logEpoch), (NOW, 11, BOOT))

        # Within the log interval the next usage waits in pending.
        phone.send(wifiIn=[1514], hotspotOut=[1000])
        second = totals(wifiIn=1514, hotspotOut=1000)
        summary = phone.summary()
        self.assertEqual(summary.blocks(*COUNTED), {block: add(first, second) for block in COUNTED})
        self.assertEqual(summary.pending, second)
        self.assertEqual(summary.lastLogTime, {"wifi": NOW, "gprs": NOW, "hotspot": NOW})

        self.assertEqual(phone.stop(), 0)
        self.assertFalse(os.path.exists(phone.server_path))
        # The stop logs wifi's pending usage; hotspot's has nothing received
        # and stays pending in the cache.
        header, records = phone.log()
        self.assertEqual(header["headerSize"], 64)
        self.assertEqual(header["version"], 16)
        self.assertEqual(header["epoch"], BOOT)
        self.assertEqual(header["entryCount"], header["wholeSlots"])
        self.assertEqual(records, [(NOW, "wifi", 3088, 650), (NOW, "gprs", 3000, 100), (NOW, "hotspot", 700, 128),
                                   (NOW, "wifi", 1514, 0)])
        cache = phone.cache()
        self.assertEqual(cache.allTime, add(first, second))
        self.assertEqual(cache.pending, totals(hotspotOut=1000))
        self.assertEqual(add(log_sums(records), cache.pending), cache.allTime)

    def test_a_stop_and_a_restart_keep_every_total(self):
        for how in ("request", "SIGTERM", "SIGQUIT"):
            with self.subTest(stop=how), Phone(self, NOW, BOOT) as phone:
                phone.start()
                # gprs sends without receiving: its usage waits in pending.
                phone.send(wifiIn=[1514, 1514], gprsOut=[300], hotspotIn=[64])
                before = phone.summary()
                self.assertEqual(before.allTime, totals(wifiIn=3028, gprsOut=300, hotspotIn=64))
                self.assertEqual(before.pending, totals(gprsOut=300))
                # Traffic no request has sampled yet: the stop counts and
                # logs it.
                phone.send(wifiIn=[500], wifiOut=[40])
                counted = totals(wifiIn=3528, wifiOut=40, gprsOut=300, hotspotIn=64)

                self.assertEqual(phone.stop(how), 0)
                self.assertFalse(os.path.exists(phone.server_path))
                _, records = phone.log()
                self.assertEqual(records, [(NOW, "wifi", 3028, 0), (NOW, "hotspot", 64, 0), (NOW, "wifi", 500, 40)])
                cache = phone.cache()
                self.assertEqual(cache.blocks(*COUNTED), {block: counted for block in COUNTED})
                self.assertEqual(cache.pending, totals(gprsOut=300))

                phone.start()
                after = phone.summary()
                self.assertEqual(after.raw, cache.raw)
                # New traffic is measured from the counters the last run saw.
                phone.send(wifiIn=[100], gprsIn=[200])
                later = phone.summary()
                self.assertEqual(later.blocks(*COUNTED),
                                 {block: add(counted, totals(wifiIn=100, gprsIn=200)) for block in COUNTED})
                self.assertEqual(phone.stop(how), 0)

    def test_a_restart_after_a_later_boot_clears_only_the_since_boot_figures(self):
        phone = Phone(self, NOW, BOOT)
        phone.start()
        phone.send(wifiIn=[1514], wifiOut=[200], gprsIn=[500], hotspotOut=[90])
        counted = totals(wifiIn=1514, wifiOut=200, gprsIn=500, hotspotOut=90)
        before = phone.summary()
        self.assertEqual(phone.stop(), 0)

        # A reboot: interfaces counting from 0, a later boot time, a later
        # clock on the same day.
        phone.reboot(NOW + 600)
        phone.set_clock(NOW + 900)
        phone.start()
        after = phone.summary()
        self.assertEqual(after.sinceBoot, totals())
        self.assertEqual(after.lastCounters, totals())
        self.assertEqual(after.blocks("allTime", "today", "thisWeek", "billingPeriod"),
                         {block: counted for block in ("allTime", "today", "thisWeek", "billingPeriod")})
        self.assertEqual(after.pending, totals(hotspotOut=90))
        self.assertEqual(after.lastLogTime, before.lastLogTime)
        self.assertEqual(after.sampleTime, NOW + 900)

        phone.send(gprsIn=[1000], gprsOut=[80])
        summary = phone.summary()
        self.assertEqual(summary.sinceBoot, totals(gprsIn=1000, gprsOut=80))
        self.assertEqual(summary.lastCounters, totals(gprsIn=1000, gprsOut=80))
        self.assertEqual(summary.allTime, add(counted, totals(gprsIn=1000, gprsOut=80)))
        self.assertEqual(phone.stop(), 0)


if __name__ == "__main__":
    unittest.main()
