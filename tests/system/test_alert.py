"""The usage-limit alert of the installed daemon, shown as a desktop
notification on a private session bus."""

import os
import plistlib
import unittest

from phone import GLOBAL_PREFERENCES_NAME, Phone, local_time, wait_for

# Wednesday 11 March 2026, noon UTC; the phone booted an hour before.
NOW = local_time(2026, 3, 11, 12)
BOOT = NOW - 3600


def bundle_strings(phone, language):
    with open(os.path.join(phone.install, f"{language}.lproj", "Localizable.strings"), "rb") as strings:
        return plistlib.load(strings)


class LimitAlertTest(unittest.TestCase):
    def test_one_notification_per_billing_period(self):
        phone = Phone(self, NOW, BOOT, bus=True)
        # No texts for the first language: the second one's are shown.
        phone.write_plist(os.path.join(phone.preferences, GLOBAL_PREFERENCES_NAME),
                          {"AppleLanguages": ["xx", "de"]}, plistlib.FMT_BINARY)
        phone.write_settings({"WIFIMonDataUsage": "3000"})
        phone.start()

        # Exactly the limit alerts.
        phone.send(wifiIn=[1514], wifiOut=[1486])
        summary = phone.summary()
        self.assertEqual((summary.wifiMonthlyLimit, summary.wifiAlerted, summary.gprsAlerted), (3000, 1, 0))
        shown = wait_for(phone.notifications, "the limit notification")
        self.assertEqual(len(shown), 1)
        texts = bundle_strings(phone, "de")
        self.assertEqual((shown[0]["summary"], shown[0]["body"], shown[0]["actions"]),
                         (texts["TITLE"], texts["ALERTMSG"], ["close", texts["CLOSE"]]))

        # The user closes it; more traffic, more requests and a restart in
        # the same billing period bring no second one.
        phone.press_button(shown[0]["id"], "close")
        wait_for(lambda: not phone.alert_programs(), "the alert program to end")
        phone.send(wifiIn=[1514])
        self.assertEqual(phone.summary().wifiAlerted, 1)
        self.assertEqual(phone.stop(), 0)
        phone.start()
        phone.send(wifiOut=[700])
        summary = phone.summary()
        self.assertEqual(summary.wifiAlerted, 1)
        self.assertEqual(summary.billingPeriod["wifiIn"] + summary.billingPeriod["wifiOut"], 5214)

        # Alerts come one at a time and nobody closes this one: a gprs alert
        # that shows now proves no second wifi alert was started meanwhile.
        phone.write_settings({"WIFIMonDataUsage": "3000", "GPRSMonDataUsage": "100"})
        self.assertEqual(phone.reload_settings(), 0)
        phone.send(gprsIn=[100])
        summary = phone.summary()
        self.assertEqual((summary.wifiAlerted, summary.gprsAlerted), (1, 1))
        shown = wait_for(lambda: len(phone.notifications()) >= 2 and phone.notifications(), "the gprs notification")
        self.assertEqual(len(shown), 2)
        self.assertEqual(phone.stop(), 0)


if __name__ == "__main__":
    unittest.main()
