"""kestrovectl metrics against the installed daemon with real traffic, read
by Prometheus's own parsers and promtool, and the way a fleet is watched:
node_exporter's textfile collector serving the file that `metrics
--textfile` writes, and a Prometheus server scraping it every second with
the shipped alerting rules. Both run as plain processes of the test; the
parts that need a program Debian ships skip with a message where it is not
installed."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

from phone import WAIT, Phone, local_time, stop_process, wait_for

try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics_families
    from prometheus_client.parser import text_string_to_metric_families as prometheus_families
except ImportError:
    prometheus_families = openmetrics_families = None

NOW = local_time(2026, 3, 11, 12)
BOOT = NOW - 3600
WIFI_LIMIT = 10000
PERIODS = {"today": "kestrove_today_bytes", "week": "kestrove_week_bytes",
           "billingPeriod": "kestrove_billing_period_bytes", "allTime": "kestrove_all_time_bytes",
           "sinceBoot": "kestrove_since_boot_bytes", "pending": "kestrove_pending_bytes"}
COUNTERS = {"kestrove_all_time_bytes", "kestrove_since_boot_bytes"}
PROMTOOL = shutil.which("promtool")
NODE_EXPORTER = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
PROMETHEUS = shutil.which("prometheus")
# Prometheus starts, scrapes and evaluates within seconds; this is ample on
# a slow shared machine.
FLEET_WAIT = 120.0


def installed(*parts):
    return os.path.join(os.environ["KESTROVE_INSTALL"], *parts)


RULES = installed("share/doc/kestrove/examples/kestrove-alerts.yml")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def samples_of(families):
    """{(sample name, sorted labels): value} of parsed families, and
    {family name: type}."""
    samples, types = {}, {}
    for family in families:
        types[family.name] = family.type
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples, types


def expected_samples(summary):
    """The samples that summary --json's figures make."""
    samples = {("kestrove_up", ()): 1.0, ("kestrove_billing_day", ()): float(summary["billDay"]),
               ("kestrove_last_sample_timestamp_seconds", ()): float(summary["sampleTime"]["epoch"])}
    for key, family in PERIODS.items():
        name = family + "_total" if family in COUNTERS else family
        for category, directions in summary[key].items():
            for direction, count in directions.items():
                samples[(name, (("category", category), ("direction", direction)))] = float(count)
    for category, limit in summary["limits"].items():
        if limit is not None:
            samples[("kestrove_monthly_limit_bytes", (("category", category),))] = float(limit)
    for category, alerted in summary["alerted"].items():
        samples[("kestrove_limit_alerted", (("category", category),))] = 1.0 if alerted else 0.0
    return samples


class Fleet:
    """node_exporter and Prometheus, each a process of the test on a free
    loopback port, ended with the test."""

    def __init__(self, test, textfiles):
        self.work = tempfile.mkdtemp(prefix="kestrove-fleet-")
        test.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        exporter_port, self.port = free_port(), free_port()
        self.instance = f"127.0.0.1:{exporter_port}"
        self.exporter = self._start(test, "node_exporter", [
            NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{exporter_port}",
            "--collector.disable-defaults", "--collector.textfile",
            f"--collector.textfile.directory={textfiles}"])
        config = os.path.join(self.work, "prometheus.yml")
        with open(config, "w") as file:
            file.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                       f"rule_files:\n  - {RULES}\n"
                       "scrape_configs:\n  - job_name: kestrove\n    static_configs:\n"
                       f"      - targets: ['127.0.0.1:{exporter_port}']\n")
        self.server = self._start(test, "prometheus", [
            PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={self.work}/data",
            f"--web.listen-address=127.0.0.1:{self.port}"])

    def _start(self, test, name, command):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        process = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", *command],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

        test.addCleanup(stop_process, process, WAIT)
        return process

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), errors="replace") as file:
            return file.read()[-4000:]

    def query(self, promql):
        """The instant vector of a PromQL query as {labels: value}; None
        while Prometheus does not answer yet."""
        for process, name in ((self.exporter, "node_exporter"), (self.server, "prometheus")):
            if process.poll() is not None:
                raise AssertionError(f"{name} ended with {process.returncode}: {self.log(name)}")
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        try:
            with urllib.request.urlopen(url, timeout=10) as response:
                answer = json.load(response)
        except urllib.error.HTTPError as error:
            # 503 while the server starts; anything else is a bad query.
            if error.code == 503:
                return None
            raise AssertionError(f"{promql}: HTTP {error.code}: {error.read()!r}") from None
        except (urllib.error.URLError, ConnectionError, TimeoutError):
            return None
        if answer.get("status") != "success":
            raise AssertionError(f"{promql}: {answer}")
        return {tuple(sorted(item["metric"].items())): float(item["value"][1]) for item in answer["data"]["result"]}

    def wait_for_query(self, promql, wanted, what):
        found = {}

        def answered():
            nonlocal found
            found = self.query(promql)
            return found == wanted
        try:
            wait_for(answered, what, timeout=FLEET_WAIT)
        except AssertionError:
            raise AssertionError(f"{what}: {promql} gave {found}, not {wanted}\n"
                                 f"prometheus: {self.log('prometheus')}") from None


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.phone = Phone(self, NOW, BOOT)
        self.phone.write_settings({"WIFIMonDataUsage": str(WIFI_LIMIT), "GPRSBillDate": 5})
        self.phone.start()
        # kestrovectl's --root: the phone's bundle and /tmp at the paths it
        # looks for below it.
        self.root = os.path.join(self.phone.work, "root")
        os.makedirs(os.path.join(self.root, "Applications"))
        os.symlink(self.phone.app, os.path.join(self.root, "Applications/Kestrove.app"))
        os.symlink(self.phone.tmp, os.path.join(self.root, "tmp"))

    def kestrovectl(self, *arguments):
        return subprocess.run([installed("bin/kestrovectl"), "--root", self.root, "--timeout", "20", *arguments],
                              capture_output=True, text=True, check=True, timeout=WAIT).stdout

    def summary_json(self):
        return json.loads(self.kestrovectl("summary", "--json"))

    def test_parsers_read_the_figures_of_summary_json(self):
        if prometheus_families is None:
            self.skipTest("python3-prometheus-client is not installed")
        self.phone.send(wifiIn=[1514, 60], wifiOut=[590], gprsIn=[1000], hotspotOut=[64, 64])
        summary = self.summary_json()
        expected = expected_samples(summary)
        self.assertEqual(expected[("kestrove_monthly_limit_bytes", (("category", "wifi"),))], WIFI_LIMIT)

        for option, parse in (("", prometheus_families), ("--openmetrics", openmetrics_families)):
            with self.subTest(format=option or "0.0.4"):
                text = self.kestrovectl("metrics", *([option] if option else []))
                samples, types = samples_of(parse(text))
                self.assertEqual(samples, expected, text)
                # The parsers name a counter's family without "_total".
                self.assertEqual({name for name, kind in types.items() if kind == "counter"}, COUNTERS)
                self.assertEqual(types["kestrove_today_bytes"], "gauge")
                if PROMTOOL is not None and not option:
                    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True,
                                             text=True, timeout=WAIT)
                    self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, "", ""))

        # A daemon that does not answer: up 0 and nothing else.
        self.phone.stop()
        samples, _ = samples_of(prometheus_families(self.kestrovectl("--timeout", "1", "metrics")))
        self.assertEqual(samples, {("kestrove_up", ()): 0.0})

    def test_prometheus_sees_the_figures_through_node_exporter_and_the_limit_rule_fires(self):
        missing = [name for name, path in (("prometheus-node-exporter", NODE_EXPORTER), ("prometheus", PROMETHEUS),
                                           ("promtool", PROMTOOL)) if path is None]
        if missing:
            self.skipTest(f"not installed: {', '.join(missing)} (Debian packages prometheus-node-exporter, "
                          "prometheus)")
        checked = subprocess.run([PROMTOOL, "check", "rules", RULES], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        textfiles = tempfile.mkdtemp(prefix="kestrove-textfiles-")
        self.addCleanup(shutil.rmtree, textfiles, ignore_errors=True)
        self.phone.send(wifiIn=[1514, 1514], gprsIn=[1000, 60], hotspotIn=[700])
        self.kestrovectl("metrics", "--textfile", textfiles)
        self.assertEqual(os.listdir(textfiles), ["kestrove.prom"])
        fleet = Fleet(self, textfiles)

        summary = self.summary_json()
        received = {(("category", category),): float(directions["received"])
                    for category, directions in summary["allTime"].items()}
        fleet.wait_for_query('sum by (category) (kestrove_all_time_bytes_total{direction="received"})', received,
                             "the received bytes per category in Prometheus")
        limit_alerts = 'ALERTS{alertname="KestroveLimitReached"}'
        self.assertEqual(fleet.query(limit_alerts), {})

        # Past the wifi limit: once the file is written again, the rule fires.
        self.phone.send(wifiIn=[1514] * 6)
        self.kestrovectl("metrics", "--textfile", textfiles)
        period = self.summary_json()["billingPeriod"]["wifi"]
        self.assertGreaterEqual(period["received"] + period["sent"], WIFI_LIMIT)
        firing = {(("__name__", "ALERTS"), ("alertname", "KestroveLimitReached"), ("alertstate", "firing"), ("category", "wifi"),
                   ("instance", fleet.instance), ("job", "kestrove"),
                   ("severity", "warning")): 1.0}
        fleet.wait_for_query(limit_alerts, firing, "the limit alert to fire")

        # The stale-file rule's selector finds the file as the collector
        # names it, and the file is fresh.
        mtime = fleet.query(r'node_textfile_mtime_seconds{file=~"(.*/)?kestrove\\.prom"}')
        self.assertEqual(len(mtime), 1, mtime)
        self.assertEqual(fleet.query('ALERTS{alertname="KestroveMetricsStale"}'), {})
        # The daemon stopped: up 0 and no figures; the rule waits 5 minutes
        # before it fires, so it is pending.
        self.phone.stop()
        self.kestrovectl("--timeout", "1", "metrics", "--textfile", textfiles)
        fleet.wait_for_query('count(kestrove_today_bytes) or vector(0)', {(): 0.0}, "the figures to vanish")
        pending = {(("__name__", "ALERTS"), ("alertname", "KestroveDaemonDown"), ("alertstate", "pending"),
                    ("instance", fleet.instance), ("job", "kestrove"), ("severity", "warning")): 1.0}
        fleet.wait_for_query('ALERTS{alertname="KestroveDaemonDown"}', pending, "the daemon-down alert to be pending")


if __name__ == "__main__":
    unittest.main()
