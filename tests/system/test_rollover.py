"""Day, week and billing-period rollovers of the installed daemon, with its
clock moved by libfaketime in a zone five hours behind UTC."""

import unittest

from phone import Phone, add, local_time, log_sums, totals

ZONE = "EST5"  # UTC-5 all year: local midnight is 05:00 UTC


def at(month, day, hour, minute=0):
    return local_time(2026, month, day, hour, minute, utc_offset_hours=-5)


class RolloverTest(unittest.TestCase):
    def test_periods_start_again_at_local_midnights(self):
        # Billing day 1, weeks from Monday. Each step: the clock moves, then
        # traffic, then a request that samples. The expected blocks name the
        # steps whose traffic they hold.
        steps = [
            ("Thursday 26 February", at(2, 26, 12), 26, ["a"], ["a"], ["a"]),
            # Past midnight in UTC, still Thursday here: nothing starts.
            ("Thursday late evening", at(2, 26, 23, 30), 26, ["a", "b"], ["a", "b"], ["a", "b"]),
            ("Friday: a new day", at(2, 27, 9), 27, ["c"], ["a", "b", "c"], ["a", "b", "c"]),
            ("Sunday 1 March: a new billing period", at(3, 1, 9), 1, ["d"], ["a", "b", "c", "d"], ["d"]),
            ("Monday: a new week", at(3, 2, 9), 2, ["e"], ["e"], ["d", "e"]),
        ]
        traffic = {
            "a": {"wifiIn": [1514, 1514], "wifiOut": [300], "gprsIn": [800]},
            "b": {"wifiIn": [600], "gprsIn": [1200], "gprsOut": [90]},
            "c": {"wifiIn": [1000], "wifiOut": [70, 70]},
            "d": {"gprsIn": [1514], "gprsOut": [400]},
            "e": {"wifiIn": [64], "gprsIn": [128], "gprsOut": [256]},
        }
        by_hand = {
            "a": totals(wifiIn=3028, wifiOut=300, gprsIn=800),
            "b": totals(wifiIn=600, gprsIn=1200, gprsOut=90),
            "c": totals(wifiIn=1000, wifiOut=140),
            "d": totals(gprsIn=1514, gprsOut=400),
            "e": totals(wifiIn=64, gprsIn=128, gprsOut=256),
        }

        phone = Phone(self, steps[0][1], steps[0][1] - 3600, tz=ZONE)
        phone.start()
        done = []
        for (name, when, day, today, week, billing), step in zip(steps, "abcde"):
            with self.subTest(step=name):
                phone.set_clock(when)
                phone.send(**traffic[step])
                done.append(step)
                summary = phone.summary()
                self.assertEqual((summary.sampleTime, summary.sampleDay), (when, day))
                self.assertEqual(summary.today, add(*(by_hand[s] for s in today)))
                self.assertEqual(summary.thisWeek, add(*(by_hand[s] for s in week)))
                self.assertEqual(summary.billingPeriod, add(*(by_hand[s] for s in billing)))
                self.assertEqual(summary.allTime, add(*(by_hand[s] for s in done)))
                self.assertEqual(summary.sinceBoot, summary.allTime)
        self.assertEqual(phone.stop(), 0)

        # Each step logged its usage at its own time.
        _, records = phone.log()
        expected = []
        for (_, when, *_), step in zip(steps, "abcde"):
            for category in ("wifi", "gprs"):
                received, sent = by_hand[step][category + "In"], by_hand[step][category + "Out"]
                if received:
                    expected.append((when, category, received, sent))
        self.assertEqual(records, expected)
        self.assertEqual(log_sums(records), add(*by_hand.values()))


if __name__ == "__main__":
    unittest.main()
