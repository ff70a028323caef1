"""A reset request left by the front end, applied by the installed daemon at
the first start after a later boot."""

import os
import plistlib
import unittest

from phone import Phone, local_time, totals

# Wednesday 11 March 2026, noon UTC; the phone booted an hour before.
NOW = local_time(2026, 3, 11, 12)
BOOT = NOW - 3600


class ResetRequestTest(unittest.TestCase):
    def test_a_due_request_wipes_the_data_and_seeds_a_new_log(self):
        phone = Phone(self, NOW, BOOT)
        phone.start()
        phone.send(wifiIn=[1514], hotspotIn=[900])
        old = totals(wifiIn=1514, hotspotIn=900)
        self.assertEqual(phone.summary().allTime, old)

        # The request carries its own time, after this boot: not due yet.
        requested = NOW + 60
        request_path = os.path.join(phone.data, "reset.plist")
        phone.write_plist(request_path, {"timestamp": requested, "gprs": "1.5G", "wifi": "5G", "hotspot": "0"},
                          plistlib.FMT_XML)
        self.assertEqual(phone.stop(), 0)
        phone.start()
        self.assertEqual(phone.summary().allTime, old)
        self.assertEqual(phone.stop(), 0)
        self.assertTrue(os.path.exists(request_path))

        # After the next boot it is due.
        phone.reboot(NOW + 600)
        phone.set_clock(NOW + 900)
        phone.start()
        summary = phone.summary()
        self.assertEqual(phone.stop(), 0)
        self.assertFalse(os.path.exists(request_path))

        # gprs first, then wifi, whose 5 GiB need a pair; no hotspot entry
        # for a figure of 0.
        header, records = phone.log()
        self.assertEqual((header["epoch"], header["entryCount"], header["wholeSlots"]), (requested, 3, 3))
        self.assertEqual(records, [(requested, "gprs", 1610612736, 0), (requested, "wifi", 5368709120, 0)])

        seeded = totals(gprsIn=1610612736, wifiIn=5368709120)
        self.assertEqual(summary.blocks("allTime", "today", "thisWeek", "billingPeriod"),
                         {block: seeded for block in ("allTime", "today", "thisWeek", "billingPeriod")})
        # The seeds predate the boot.
        self.assertEqual(summary.sinceBoot, totals())
        self.assertEqual(summary.pending, totals())
        self.assertEqual(summary.logEpoch, requested)
        self.assertEqual(summary.lastLogTime, {"wifi": requested, "gprs": requested, "hotspot": 0})
        self.assertEqual(summary.sampleTime, NOW + 900)
        self.assertEqual(phone.cache().raw, summary.raw)


if __name__ == "__main__":
    unittest.main()
