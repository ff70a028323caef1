"""The front end's settings file, in both property-list formats, read by the
installed daemon at start and on CMD_RELOAD_SETTINGS."""

import plistlib
import unittest

from phone import Phone, local_time, totals

# Monday 9 March 2026 and Wednesday 11 March 2026, noon UTC.
MONDAY = local_time(2026, 3, 9, 12)
WEDNESDAY = local_time(2026, 3, 11, 12)
BOOT = MONDAY - 3600


class SettingsTest(unittest.TestCase):
    def test_settings_apply_at_start_and_on_reload(self):
        # The front end writes the billing day as text or as a number.
        cases = [
            ("xml", plistlib.FMT_XML, "10", "9"),
            ("binary", plistlib.FMT_BINARY, 10, 9),
        ]
        for name, fmt, start_day, reload_day in cases:
            with self.subTest(format=name), Phone(self, MONDAY, BOOT) as phone:
                # A new billing day is applied by a rebuild from the log,
                # which needs entries: a first run logs Monday's traffic.
                phone.start()
                phone.send(wifiIn=[1000], gprsIn=[400])
                logged = totals(wifiIn=1000, gprsIn=400)
                phone.summary()
                self.assertEqual(phone.stop(), 0)

                phone.write_settings({"GPRSBillDate": start_day, "WIFIMonDataUsage": "1.5G",
                                      "GPRSMonDataUsage": "500M", "SomethingElse": "7G"}, fmt)
                phone.set_clock(WEDNESDAY)
                phone.start()
                summary = phone.summary()
                self.assertEqual((summary.billDay, summary.wifiMonthlyLimit, summary.gprsMonthlyLimit),
                                 (10, 1610612736, 524288000))
                # The period began on 10 March, after Monday's traffic.
                self.assertEqual(summary.billingPeriod, totals())
                self.assertEqual(summary.thisWeek, logged)
                self.assertEqual(summary.allTime, logged)

                phone.write_settings({"GPRSBillDate": reload_day, "WIFIMonDataUsage": "2G"}, fmt)
                self.assertEqual(phone.reload_settings(), 0)
                summary = phone.summary()
                self.assertEqual((summary.billDay, summary.wifiMonthlyLimit, summary.gprsMonthlyLimit),
                                 (9, 2147483648, 0))
                # Now the period began on Monday 9 March.
                self.assertEqual(summary.billingPeriod, logged)
                self.assertEqual(summary.allTime, logged)
                self.assertEqual(phone.stop(), 0)


if __name__ == "__main__":
    unittest.main()
