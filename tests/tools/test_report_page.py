"""kestrovectl report --html, laid out by a real browser: headless Chromium
driven through chromedriver, at a phone's width and a desktop's.

Checks what a reader gets: every chart's bars and limit lines inside the
window, no horizontal scrolling, nothing fetched but the page itself, and
the page's figures equal to what `history --json` shows for the same log.
Screenshots of each width are kept in KESTROVE_SCREENSHOTS.
"""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

KESTROVECTL = os.environ.get("KESTROVECTL", "")
MAKE_USAGE_LOG = os.environ.get("KESTROVE_MAKE_USAGE_LOG", "")
SCREENSHOTS = os.environ.get("KESTROVE_SCREENSHOTS", "")

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # checked in setUpModule
    webdriver = None

# The summary cache's record as the daemon saves it: only the fields that
# the page reads are set (record size, version, billing day, limits).
SUMMARY_RECORD_SIZE = 400
SUMMARY_VERSION = 16
BILL_DAY = 12
GIB = 1024**3
WIFI_LIMIT = 250 * GIB
CELLULAR_LIMIT = 120 * GIB

# (name, width, height, scheme): a phone in portrait and a desktop window.
WIDTHS = [
    ("phone", 390, 844, "light"),
    ("phone-dark", 390, 844, "dark"),
    ("desktop", 1280, 900, "light"),
]

# The parts of the page: the history's option for them and how many rows.
PARTS = {"periods": ("--periods", 12), "weeks": ("--weeks", 8), "hours": ("--hours", 48)}
COLUMNS = ["received", "sent", "total", "wifi", "cellular", "hotspot"]


# The figures of the outlook ("60.1 MiB", "(4.9 %)") that the browser laid
# out over more than one line.
FIGURES_ON_TWO_LINES = r"""
const broken = [];
for (const span of document.querySelectorAll("ul.outlook li span")) {
  const node = span.firstChild;
  for (const m of node.textContent.matchAll(/\d[\d.]*\s(?:[KMGTPE]iB|B|%)/g)) {
    const range = document.createRange();
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    if (lines.size > 1) broken.push(m[0]);
  }
}
return broken;
"""


def setUpModule():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if webdriver is None:
        missing.append("python3-selenium")
    if missing:
        raise unittest.SkipTest(
            "the report page is checked in Chromium; missing: "
            + ", ".join(missing)
            + " (scripts/setup installs chromium, chromium-driver and python3-selenium)"
        )
    if not KESTROVECTL or not MAKE_USAGE_LOG:
        raise unittest.SkipTest("KESTROVECTL and KESTROVE_MAKE_USAGE_LOG name the programs (run through ctest)")


def write_summary_cache(path):
    record = bytearray(SUMMARY_RECORD_SIZE)
    struct.pack_into("<IIiiii", record, 0, SUMMARY_RECORD_SIZE, SUMMARY_VERSION, 0, 0, 1, BILL_DAY)
    struct.pack_into("<QQ", record, 48, WIFI_LIMIT, CELLULAR_LIMIT)
    with open(path, "wb") as f:
        f.write(record)


def history_figures(rows):
    """Each row's start and its six figures, as the page's tables hold them."""
    out = []
    for row in rows:
        out.append(
            (
                row["start"]["epoch"],
                [
                    row["all"]["received"],
                    row["all"]["sent"],
                    row["all"]["total"],
                    row["wifi"]["total"],
                    row["cellular"]["total"],
                    row["hotspot"]["total"],
                ],
            )
        )
    return out


class ReportPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kvreport.")
        cls.root = os.path.join(cls.work, "root")
        data = os.path.join(cls.root, "private/var/mobile/Documents/Kestrove")
        # A year and more of usage, ending now.
        subprocess.run([MAKE_USAGE_LOG, data, "--slots", "1200000"], check=True, stdout=subprocess.DEVNULL)
        write_summary_cache(os.path.join(data, "cache"))
        # The log's first record (the generator writes them in time order):
        # the page's tables leave out the rows that end before it.
        with open(os.path.join(data, "00001.dat"), "rb") as f:
            f.seek(64)
            (cls.log_start,) = struct.unpack("<i", f.read(4))
        cls.env = dict(os.environ, TZ="Europe/Berlin")
        cls.page = os.path.join(cls.work, "usage report.html")
        # The page and the history read the clock apart: an hour may turn in
        # between. Then both are made again.
        for _ in range(3):
            cls.run_tool(["report", "--html", cls.page])
            cls.history = {}
            for part, (option, count) in PARTS.items():
                cls.history[part] = json.loads(cls.run_tool(["history", option, str(count), "--json"]))
            with open(cls.page, encoding="utf-8") as f:
                cls.html = f.read()
            last_hour = cls.history["hours"]["rows"][-1]["start"]["epoch"]
            if 'data-start="%d"' % last_hour in cls.html:
                break
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def run_tool(cls, arguments):
        done = subprocess.run(
            [KESTROVECTL, "--root", cls.root, "--timeout", "0.2"] + arguments,
            env=cls.env,
            capture_output=True,
            text=True,
            check=False,
        )
        if done.returncode != 0:
            raise AssertionError("kestrovectl %s: %d %s" % (arguments, done.returncode, done.stderr))
        return done.stdout

    def browser(self, net_log):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in (
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--hide-scrollbars",
            "--log-net-log=" + net_log,
            "--net-log-capture-mode=Default",
        ):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    def laid_out(self, driver, width, height, scheme):
        driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600},
        )
        driver.execute_cdp_cmd(
            "Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]}
        )
        driver.get("file://" + self.page)

    def save_screenshot(self, driver, name):
        if not SCREENSHOTS:
            return
        import base64

        shot = driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(os.path.join(SCREENSHOTS, "report-%s.png" % name), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def check_layout(self, driver, width):
        viewport = driver.execute_script("return document.documentElement.clientWidth")
        self.assertEqual(viewport, width)
        self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"), width)

        # Each chart is drawn wide and narrow; the stylesheet shows one. The
        # period has one of all categories and one per limited category.
        charts = [c for c in driver.find_elements(By.CSS_SELECTOR, "section figure svg") if c.is_displayed()]
        self.assertEqual(len(charts), 6)
        period_limits = []
        for chart in charts:
            section = chart.find_element(By.XPATH, "ancestor::section").get_attribute("id")
            with self.subTest(chart=section):
                box = chart.rect
                self.assertGreaterEqual(box["x"], 0)
                self.assertLessEqual(box["x"] + box["width"], width + 0.5)
                self.assertGreater(box["height"], 100)
                bars = chart.find_elements(By.CSS_SELECTOR, "g.bar rect")
                self.assertGreater(len(bars), 0)
                drawn = 0
                for bar in bars:
                    r = bar.rect
                    self.assertGreaterEqual(r["x"], box["x"] - 0.5)
                    self.assertLessEqual(r["x"] + r["width"], box["x"] + box["width"] + 0.5)
                    self.assertGreaterEqual(r["y"], box["y"] - 0.5)
                    self.assertLessEqual(r["y"] + r["height"], box["y"] + box["height"] + 0.5)
                    drawn += r["height"] > 0
                self.assertGreater(drawn, 0, "no bar has a height")
                limits = chart.find_elements(By.CSS_SELECTOR, "g.limit line")
                if section == "periods":
                    self.assertEqual(len(limits), 2)
                if section == "period":
                    # Each limit in the chart of its own category, beside
                    # that category's estimate; none with all of them.
                    estimates = chart.find_elements(By.CSS_SELECTOR, "g.estimate")
                    self.assertLessEqual(len(limits), 1)
                    self.assertEqual(len(estimates), 1)
                    period_limits += [
                        int(g.get_attribute("data-bytes")) for g in chart.find_elements(By.CSS_SELECTOR, "g.limit")
                    ]
                for line in limits + chart.find_elements(By.CSS_SELECTOR, "g.estimate line"):
                    r = line.rect
                    self.assertGreaterEqual(r["x"], box["x"] - 0.5)
                    self.assertLessEqual(r["x"] + r["width"], box["x"] + box["width"] + 1.5)
                    self.assertGreater(r["y"], box["y"])
                    self.assertLess(r["y"], box["y"] + box["height"])
                    self.assertGreater(r["width"], box["width"] / 2)
        self.assertEqual(sorted(period_limits), sorted([WIFI_LIMIT, CELLULAR_LIMIT]))

        # No figure breaks inside: each size and percentage of the outlook
        # is laid out on one line (one box of a range over it) at any width.
        broken = driver.execute_script(FIGURES_ON_TWO_LINES)
        self.assertEqual(broken, [])

    def requests_of(self, driver):
        urls = []
        for entry in driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def page_fetches_in_net_log(self, path):
        """The URLs that a page asked for, from Chromium's net log: the
        requests with an initiator. The browser's own (updates, time) have
        none ("not an origin"); a file the page was opened from is read
        without a request."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        # A log that Chromium could not close is left without its last "]}".
        try:
            log = json.loads(text)
        except json.JSONDecodeError:
            log = json.loads(text.rstrip().rstrip(",") + "]}")
        start_job = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
        urls = []
        for event in log["events"]:
            params = event.get("params", {})
            if event["type"] == start_job and params.get("initiator", "not an origin") != "not an origin":
                urls.append(params["url"])
        return urls

    def test_a_fetching_page_is_caught(self):
        # The checks below see a fetch: the same page without its policy and
        # with an image from elsewhere.
        probe = "http://127.0.0.1:9/probe.png"
        fetching = os.path.join(self.work, "fetching.html")
        start = self.html.index('<meta http-equiv="Content-Security-Policy"')
        end = self.html.index(">", start) + 1
        with open(fetching, "w", encoding="utf-8") as f:
            f.write(self.html[:start] + self.html[end:].replace("<main>", '<main><img src="%s" alt="">' % probe, 1))
        net_log = os.path.join(self.work, "net-fetching.json")
        driver = self.browser(net_log)
        try:
            driver.get("file://" + fetching)
            self.assertIn(probe, self.requests_of(driver))
        finally:
            driver.quit()
        self.assertEqual(self.page_fetches_in_net_log(net_log), [probe])

    def test_page_lays_out_at_each_width_and_fetches_nothing(self):
        page_url = "file://" + self.page.replace(" ", "%20")
        for name, width, height, scheme in WIDTHS:
            with self.subTest(width=name):
                net_log = os.path.join(self.work, "net-%s.json" % name)
                driver = self.browser(net_log)
                try:
                    self.laid_out(driver, width, height, scheme)
                    policy = driver.find_element(
                        By.CSS_SELECTOR, 'meta[http-equiv="Content-Security-Policy"]'
                    ).get_attribute("content")
                    self.assertIn("default-src 'none'", policy)
                    self.assertEqual(driver.find_elements(By.TAG_NAME, "script"), [])
                    self.check_layout(driver, width)
                    self.save_screenshot(driver, name)
                    self.assertEqual(self.requests_of(driver), [page_url])
                finally:
                    driver.quit()
                self.assertEqual(self.page_fetches_in_net_log(net_log), [])

    def table_of(self, part):
        """Each row's start and figures, then the sums, from the page's table."""
        import html.parser

        class Rows(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.inside = False
                self.rows = []
                self.sums = None
                self.in_foot = False

            def handle_starttag(self, tag, attrs):
                a = dict(attrs)
                if tag == "table":
                    self.inside = a.get("data-part") == part
                elif self.inside and tag == "tfoot":
                    self.in_foot = True
                    self.sums = []
                elif self.inside and tag == "tr" and "data-start" in a:
                    self.rows.append((int(a["data-start"]), []))
                elif self.inside and tag == "td" and "data-bytes" in a:
                    (self.sums if self.in_foot else self.rows[-1][1]).append(int(a["data-bytes"]))

            def handle_endtag(self, tag):
                if tag == "table":
                    self.inside = False
                    self.in_foot = False

        parser = Rows()
        parser.feed(self.html)
        return parser.rows, parser.sums

    def test_figures_equal_the_history(self):
        for part in PARTS:
            with self.subTest(part=part):
                rows, sums = self.table_of(part)
                begun = [r for r in self.history[part]["rows"] if r["end"]["epoch"] > self.log_start]
                self.assertGreater(len(begun), 0)
                expected = history_figures(begun)
                self.assertEqual(rows, expected)
                self.assertEqual(sums, [sum(r[1][i] for r in expected) for i in range(len(COLUMNS))])
        # This billing period's days up to today: the last days of history.
        rows, sums = self.table_of("days")
        self.assertGreater(len(rows), 0)
        days = json.loads(self.run_tool(["history", "--days", str(len(rows)), "--json"]))
        self.assertEqual(rows, history_figures(days["rows"]))
        # The period's own row in the history of billing periods holds them all.
        self.assertEqual(sums, history_figures(self.history["periods"]["rows"][-1:])[0][1])

    def test_charts_are_drawn_from_the_same_rows(self):
        # The charts of the history's units hold a bar per row, at its start.
        import re

        for part in PARTS:
            with self.subTest(part=part):
                section = self.html[self.html.index('<section id="%s">' % part) :]
                section = section[: section.index("</section>")]
                figures = re.findall(r'<figure class="(wide|narrow)">(.*?)</figure>', section, re.S)
                self.assertEqual([kind for kind, _ in figures], ["wide", "narrow"])
                for kind, figure in figures:
                    starts = [int(s) for s in re.findall(r'<g class="bar" data-start="(-?\d+)"', figure)]
                    self.assertEqual(starts, [r["start"]["epoch"] for r in self.history[part]["rows"]], kind)
                    limits = sorted(int(b) for b in re.findall(r'<g class="limit" data-bytes="(\d+)"', figure))
                    self.assertEqual(limits, sorted([WIFI_LIMIT, CELLULAR_LIMIT]) if part == "periods" else [])
                # The page's chart is the history's SVG file, element for element.
                option, count = PARTS[part]
                svg_path = os.path.join(self.work, part + ".svg")
                self.run_tool(["history", option, str(count), "--svg", svg_path])
                with open(svg_path, encoding="utf-8") as f:
                    document = f.read()
                self.assertTrue(document.startswith('<?xml version="1.0" encoding="UTF-8"?>\n'))
                inline = section[section.index("<svg ") : section.index("</svg>") + len("</svg>\n")]
                self.assertEqual(inline, document[document.index("<svg ") :])


if __name__ == "__main__":
    unittest.main()
