#!/usr/bin/env python3
"""The operator console in a real browser: headless Chromium, driven with
Selenium, against `velmo --headless` and `velmo-devsim` devices on loopback.

    console_test.py VELMO VELMO_DEVSIM [unittest arguments]
    console_test.py VELMO VELMO_DEVSIM --screenshot FLEET.png DRAWER.png

Exits 77 (CTest's "skipped") when Chromium, chromedriver or Selenium is not
installed. With --screenshot it runs no test: it shows the console as the
README pictures it at 1366x768 (10 000 online and 2 000 offline devices, three
of them selected and sent a command; then the drawer of one device with its
history and commands) and writes the two pictures as PNG (scripts/screenshots).
"""

import http.client
import json
import os
import random
import re
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                            TimeoutException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as e:  # pragma: no cover
    print(f"SKIP: Selenium is not installed ({e})")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)

VELMO = DEVSIM = None
WAIT_S = 10  # the longest any single expectation is waited for


def wait_until(predicate, timeout=WAIT_S, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def sn_of(prefix, index):
    """The SN velmo-devsim gives device `index` of --sn-prefix PREFIX."""
    return f"{prefix}{index:0{24 - len(prefix)}d}"[:24]


class Velmo:
    """velmo --headless on free loopback ports: device P, HTTP P+1, management P+2."""

    def __init__(self, work, *extra, cafile=None):
        """With `cafile` the management port speaks HTTPS with a certificate that file trusts."""
        self.work = work
        self.token = None
        self.scheme = "https" if cafile else "http"
        self.tls = ssl.create_default_context(cafile=cafile) if cafile else None
        for attempt in range(8):
            base = random.randrange(20000, 32000)  # below the ephemeral range
            if not all(port_free(base + i) for i in range(3)):
                continue
            self.device_port, self.admin_port = base, base + 2
            self.out = os.path.join(work, f"velmo-{base}.out")
            with open(self.out, "wb") as out, open(self.out + ".err", "wb") as err:
                self.proc = subprocess.Popen(
                    [VELMO, "--headless", "--bind", "127.0.0.1", "--device-port", str(base), "--http-port",
                     str(base + 1), "--admin-port", str(base + 2), "--file-dir", work, *extra],
                    stdout=out, stderr=err)
            if wait_until(lambda: "Tcp Server Start" in self.output(), 5) and \
                    "Tcp Server Start fail" not in self.output() and \
                    wait_until(self._serves_console, 5):
                return
            self.stop()
        raise RuntimeError("no free ports for velmo")

    def _serves_console(self):
        if "Admin Start fail" in self.output():
            return False
        try:
            with urllib.request.urlopen(self.url("/"), timeout=1, context=self.tls) as r:
                return b"console.js" in r.read()
        except OSError:
            return False

    def output(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.admin_port}{path}"

    def api(self, method, path, body=None):
        """(status, headers, parsed JSON or raw bytes) of one management-port request."""
        headers = {"X-Velmo-Request": "1"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        data = body.encode() if isinstance(body, str) else body
        req = urllib.request.Request(self.url(path), data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=15, context=self.tls) as r:
                status, hdrs, raw = r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            status, hdrs, raw = e.code, e.headers, e.read()
        try:
            return status, hdrs, json.loads(raw) if raw else None
        except ValueError:
            return status, hdrs, raw

    def device_sns(self, prefix=""):
        status, _, body = self.api("GET", "/v1/devices?limit=1000&prefix=" + urllib.parse.quote(prefix))
        assert status == 200, body
        return [d["sn"] for d in body["devices"]]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Devsim:
    """velmo-devsim devices that heartbeat (and so take commands) every `heartbeat` seconds."""

    def __init__(self, velmo, work, *, count=1, prefix=None, sn=None, heartbeat=0.2):
        self.out = os.path.join(work, f"devsim-{secrets.token_hex(4)}.out")
        args = [DEVSIM, "--server", f"127.0.0.1:{velmo.device_port}", "--heartbeat", str(heartbeat)]
        if sn is not None:
            args += ["--sn", sn]
            self.sns = [sn]
        else:
            args += ["--devices", str(count), "--sn-prefix", prefix]
            self.sns = [sn_of(prefix, i) for i in range(count)]
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        # Registered once the server lists them all.
        if not wait_until(lambda: set(self.sns) <= set(velmo.device_sns(prefix or sn))):
            self.stop()
            raise RuntimeError(f"the simulated devices did not register: {self.output()}")

    def output(self):
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_browser(*extra, downloads=None):
    """Headless Chromium; files the page saves go to `downloads` when given."""
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,900", "--lang=zh-CN", *extra):
        options.add_argument(arg)
    if downloads:
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class ConsoleCase(unittest.TestCase):
    """One velmo and one browser for the whole class."""

    velmo_args = ()
    velmo_cafile = None  # set: the management port speaks HTTPS
    browser_args = ()
    downloads = None  # set: the folder the browser saves files to

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velmo-console-")
        cls.velmo = Velmo(cls.work, *cls.velmo_args, cafile=cls.velmo_cafile)
        cls.sims = []
        try:
            cls.driver = start_browser(*cls.browser_args, downloads=cls.downloads)
        except Exception:
            cls.velmo.stop()
            raise

    @classmethod
    def start_fleet(cls, count, prefix):
        """The class's simulated devices; a failed start takes the class down cleanly."""
        try:
            cls.fleet = Devsim(cls.velmo, cls.work, count=count, prefix=prefix)
        except Exception:
            cls.tearDownClass()
            raise
        cls.sims.append(cls.fleet)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        for sim in cls.sims:
            sim.stop()
        cls.velmo.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def tearDown(self):
        # The page must run cleanly: no script error and nothing its Content
        # Security Policy refused (an inline style or script would be).
        problems = [e["message"] for e in self.driver.get_log("browser")
                    if e.get("source") in ("javascript", "security")
                    or "Content Security Policy" in e["message"] or "Uncaught" in e["message"]]
        self.assertEqual(problems, [], "the browser reported problems")

    # -- helpers ------------------------------------------------------------

    def devsim(self, **kwargs):
        sim = Devsim(self.velmo, self.work, **kwargs)
        self.sims.append(sim)
        return sim

    def open_console(self):
        self.driver.get(self.velmo.url("/"))
        self.wait(lambda d: "conn-up" in d.find_element(By.ID, "conn-state").get_attribute("class").split()
                  or d.find_element(By.ID, "token-overlay").is_displayed(), "the console did not come up")

    def wait(self, condition, message, timeout=WAIT_S):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(condition)
        except TimeoutException:
            self.fail(f"{message} (waited {timeout} s)")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def rows(self):
        """[number, SN, address] of each row of the device table, as shown."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#device-rows tr')]"
            ".map(tr => ['td.num', 'td.sn', 'td.address'].map(c => tr.querySelector(c).textContent));")

    def shown_sns(self):
        return [r[1] for r in self.rows()]

    def row(self, sn):
        # One look-up in the page: rows come and go while the list reloads.
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#device-rows tr')]"
            ".find(tr => tr.getAttribute('data-sn') === arguments[0]) || null;", sn)

    def select(self, *sns):
        """Ticks the rows of `sns` (and only those), as an operator does."""
        shown = self.driver.execute_script(
            "return [...document.querySelectorAll('#device-rows input.pick:checked')]"
            ".map(b => b.closest('tr').getAttribute('data-sn'));")
        for sn in shown:
            if sn not in sns:
                self.tick(sn, False)
        for sn in sns:
            self.tick(sn, True)
        self.wait(lambda d: self.text("selection-count") in (f"已选 {len(sns)} 台", f"{len(sns)} selected"),
                  "the selection is not counted")

    def tick(self, sn, on):
        """Ticks (or unticks) the row of `sn` by a click; a row drawn anew meanwhile is clicked again."""
        def attempt(d):
            row = self.row(sn)
            if row is None:
                return False
            box = row.find_element(By.CSS_SELECTOR, "input.pick")
            if box.is_selected() != on:
                box.click()
            return self.row(sn).find_element(By.CSS_SELECTOR, "input.pick").is_selected() == on
        self.wait(attempt, f"the row of {sn!r} could not be ticked")

    def send_command(self, sn, text, *, wait_online=False):
        """Ticks the row of `sn` alone, types `text` into the command bar and sends it."""
        self.select(sn)
        self.send_to_selection(text, wait_online=wait_online)

    def send_to_selection(self, text, *, wait_online=False, ttl=None):
        field = self.driver.find_element(By.ID, "bulk-text")
        field.send_keys(Keys.CONTROL + "a", Keys.BACKSPACE)
        field.send_keys(text)
        wait_box = self.driver.find_element(By.ID, "bulk-wait")
        if wait_box.is_selected() != wait_online:
            wait_box.click()
        if ttl is not None:
            Select(self.driver.find_element(By.ID, "bulk-ttl")).select_by_value(str(ttl))
        self.driver.find_element(By.ID, "bulk-send").click()

    def result_of(self, sn):
        """The result cell of `sn`'s row as shown (in the page's language)."""
        return self.driver.execute_script(
            "const tr = [...document.querySelectorAll('#device-rows tr')]"
            ".find(tr => tr.getAttribute('data-sn') === arguments[0]);"
            "return tr ? tr.querySelector('td.result').innerText : null;", sn)

    def status_of(self, sn):
        """The command status behind the result cell of `sn` (taken, pending, ...), or None."""
        return self.driver.execute_script(
            "const tr = [...document.querySelectorAll('#device-rows tr')]"
            ".find(tr => tr.getAttribute('data-sn') === arguments[0]);"
            "return tr ? tr.querySelector('td.result').getAttribute('data-status') : null;", sn)

    def open_drawer(self, sn):
        def attempt(d):
            row = self.row(sn)
            if row is None:
                return False
            row.find_element(By.CSS_SELECTOR, "td.sn").click()
            return d.find_element(By.ID, "drawer").is_displayed() and self.text("drawer-sn") == sn
        self.wait(attempt, "the drawer did not open")

    def view_size(self, width, height):
        """Makes the page's view (not the window) `width` x `height`."""
        size = "return [window.outerWidth, window.outerHeight, window.innerWidth, window.innerHeight];"
        self.driver.set_window_size(width, height)
        self.wait(lambda d: d.execute_script(size)[:2] == [width, height], "the window was not resized")
        outer_w, outer_h, inner_w, inner_h = self.driver.execute_script(size)
        self.driver.set_window_size(2 * width - inner_w, 2 * height - inner_h)
        self.wait(lambda d: d.execute_script(size)[2:] == [width, height], f"no view of {width}x{height}")

    def disconnect_selected(self):
        self.driver.find_element(By.ID, "bulk-disconnect").click()

    def series(self):
        """The chart's line (its path), read in one go: the chart is redrawn each second."""
        return self.driver.execute_script("return document.getElementById('device-series').getAttribute('d');")

    def log_lines(self):
        return self.driver.execute_script(
            "return [...document.getElementById('log').children].map(d => d.textContent);")

    def server_log(self):
        status, _, lines = self.velmo.api("GET", "/v1/log?lines=1000")
        self.assertEqual(status, 200)
        return lines

    def filter_by(self, prefix):
        # Typed, as an operator does: every key is an input event.
        box = self.driver.find_element(By.ID, "sn-filter")
        box.send_keys(Keys.CONTROL + "a", Keys.BACKSPACE)
        if prefix:
            box.send_keys(prefix)

    def page_numbers(self):
        return [int(n) for n in re.findall(r"\d+", self.text("page-range"))]

    def accept_confirm(self, accept):
        alert = self.wait(lambda d: self._alert(d), "no confirmation was asked")
        text = alert.text
        alert.accept() if accept else alert.dismiss()
        return text

    @staticmethod
    def _alert(driver):
        try:
            return driver.switch_to.alert
        except NoAlertPresentException:
            return False


class OpenConsoleTest(ConsoleCase):
    """A management port without a token, as on a workstation."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_fleet(3, "2023A")

    def setUp(self):
        self.driver.get(self.velmo.url("/"))
        self.driver.execute_script("localStorage.clear(); sessionStorage.clear();")
        self.open_console()

    def test_files_are_served_with_their_types_and_guards(self):
        for path, kind in (("/", "text/html; charset=utf-8"), ("/console.css", "text/css"),
                           ("/console.js", "application/javascript")):
            status, headers, body = self.velmo.api("GET", path)
            self.assertEqual(status, 200, path)
            self.assertTrue(headers["Content-Type"].startswith(kind), f"{path}: {headers['Content-Type']}")
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff", path)
            self.assertIn("default-src 'self'", headers["Content-Security-Policy"], path)
            self.assertIn("no-", headers["Cache-Control"], path)  # never a stale console after an upgrade
            self.assertGreater(len(body), 500, path)
        # Nothing from elsewhere: no absolute URL in the page's own files.
        for path in ("/", "/console.css", "/console.js"):
            text = self.velmo.api("GET", path)[2].decode()
            self.assertIsNone(re.search(r"(src|href)=\"(https?:)?//|url\(\s*['\"]?(https?:)?//|@import", text), path)

    def test_page_shows_counters_list_log_and_chart(self):
        want = sorted(self.fleet.sns)
        self.wait(lambda d: self.text("device-count") == str(len(want)), "device counter")
        self.assertEqual(self.text("client-count"), "0")
        self.wait(lambda d: self.shown_sns() == want, "the devices, by SN")
        rows = self.rows()
        self.assertEqual([r[0] for r in rows], [str(i + 1) for i in range(len(want))])
        self.assertTrue(all(r[2] == "127.0.0.1" for r in rows), rows)
        self.assertEqual(self.page_numbers(), [1, len(want), len(want)])
        # The window's labels, in Chinese by default.
        body = self.driver.find_element(By.TAG_NAME, "body").text
        for label in ("功能按键", "开始监听", "停止监听", "关闭连接", "取消接收", "在线客户端：", "在线设备数：",
                      "设备", "日志"):
            self.assertIn(label, body)
        # The log is the server's, line for line, in order (seeded, then live).
        self.wait(lambda d: self.log_lines() == self.server_log(), "the log view differs from the server's log")
        box = self.driver.find_element(By.ID, "log")
        self.assertLessEqual(
            abs(int(box.get_property("scrollHeight")) - int(box.get_property("clientHeight"))
                - int(box.get_property("scrollTop"))), 8, "the log does not show its newest line")
        # The chart: a line up to now, a y axis that reaches the count.
        series = self.series()
        self.assertTrue(series.startswith("M"), series)
        # Read in one go: the chart is drawn anew with each statistics event.
        labels = self.driver.execute_script(
            "return [...document.querySelectorAll('#device-chart text')].map(t => t.textContent);")
        numbers = [int(t) for t in labels if t.isdigit()]
        self.assertIn(0, numbers)
        self.assertGreaterEqual(max(numbers), len(want))
        # ... and no further than a step past the most the hour saw (not twice that).
        samples = self.velmo.api("GET", "/v1/stats/history")[2]["samples"]
        most = max([len(want)] + [s["devices"] for s in samples])
        self.assertLess(max(numbers), 1.5 * most + 1, (numbers, most))
        self.assertIn("现在", labels)

    def test_devices_coming_and_going_show_live(self):
        before = sorted(self.fleet.sns)
        self.wait(lambda d: self.shown_sns() == before, "the first devices")
        series_before = self.series()
        # Socket numbers come back: only lines logged from now on count.
        seen = len(self.log_lines())
        newcomers = self.devsim(count=2, prefix="2024B")
        sockets = [d["socket"] for d in self.velmo.api("GET", "/v1/devices?prefix=2024B")[2]["devices"]]
        self.wait(lambda d: self.text("device-count") == "5", "the counter did not count the newcomers")
        self.wait(lambda d: self.shown_sns() == sorted(before + newcomers.sns), "the newcomers are not listed")
        self.wait(lambda d: all(any(line.endswith(f"OnSocketConnect-{s}") for line in self.log_lines()[seen:])
                                for s in sockets), "no live log line for the newcomers")
        newcomers.stop()
        self.wait(lambda d: self.text("device-count") == "3", "the counter did not see them go")
        self.wait(lambda d: self.shown_sns() == before, "the rows of the devices gone stay")
        self.wait(lambda d: all(any(f"OnSocketDisconnect-{s}," in line for line in self.log_lines()[seen:])
                                for s in sockets), "no live log line for their going")
        self.assertNotEqual(self.series(), series_before,
                            "the chart did not move")

    def test_command_and_information_reach_the_device(self):
        sn = self.fleet.sns[1]
        self.wait(lambda d: self.row(sn) is not None, "the device's row")
        self.send_command(sn, "led on 你好")
        self.wait(lambda d: self.status_of(sn) == "taken", "the command was not taken")
        self.assertEqual(self.result_of(sn), "已取走", "the outcome is not shown in Chinese")
        self.assertTrue(wait_until(lambda: f"{sn}: led on 你好\n" in self.fleet.output()),
                        "the device did not receive the command")
        # Too long a command: the server's refusal, as it gives it.
        self.send_to_selection("x" * 300)
        self.wait(lambda d: self.result_of(sn) == "413 body too long", "no refusal shown for a long command")
        # The device's information, as the API gives it, in its drawer.
        self.open_drawer(sn)
        self.driver.find_element(By.ID, "drawer-info").click()
        self.wait(lambda d: "版本" in self.text("drawer-info-result"), "the device's information is not shown")
        status, _, info = self.velmo.api("GET", "/v1/devices/" + sn + "/info")
        self.assertEqual(status, 200, info)
        shown = self.text("drawer-info-result")
        for key in ("version", "ip", "mac"):
            self.assertIn(info[key], shown)
        self.driver.find_element(By.ID, "drawer-close").click()
        # Another device takes its own command, the first row's answer stays.
        other = self.fleet.sns[0]
        self.send_command(other, "led on")
        self.wait(lambda d: self.status_of(other) == "taken", "the second command was not taken")
        self.assertEqual(self.result_of(sn), "413 body too long")
        # A picture of the page can be taken (scripts/screenshots makes the
        # README's): a PNG as large as the page's view.
        png = self.driver.get_screenshot_as_png()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(list(struct.unpack(">II", png[16:24])),
                         self.driver.execute_script("return [window.innerWidth, window.innerHeight];"))

    def test_disconnect_asks_first(self):
        sim = self.devsim(count=1, prefix="2025C")
        sn = sim.sns[0]
        self.wait(lambda d: self.row(sn) is not None, "the device's row")
        self.select(sn)
        self.disconnect_selected()
        self.assertIn(sn, self.accept_confirm(False))
        # A refused confirmation sends nothing (an answer would show in the row).
        self.assertEqual(self.result_of(sn), "")
        self.assertIn(sn, self.velmo.device_sns(sn), "refusing the confirmation still disconnected")
        self.disconnect_selected()
        self.accept_confirm(True)
        self.wait(lambda d: self.row(sn) is None, "the disconnected device stays listed")
        self.assertEqual(self.velmo.device_sns(sn), [])
        self.assertTrue(wait_until(lambda: "disconnected by the server" in sim.output()), sim.output())
        self.wait(lambda d: any(line.endswith(f"SN={sn}") and "OnOperatorClose-" in line
                                for line in self.log_lines()), "no log line for the disconnection")

    def test_filter_and_pages(self):
        many = self.devsim(count=230, prefix="2026P", heartbeat=5)
        try:
            everyone = sorted(self.fleet.sns + many.sns)
            self.wait(lambda d: self.text("device-count") == str(len(everyone)), "device counter")
            self.wait(lambda d: self.page_numbers() == [1, 100, len(everyone)], "first page")
            self.assertEqual(self.shown_sns(), everyone[:100])
            self.filter_by("2026P")
            self.wait(lambda d: self.page_numbers() == [1, 100, 230], "filtered first page")
            self.assertEqual(self.shown_sns(), many.sns[:100])
            self.assertFalse(self.driver.find_element(By.ID, "page-next").get_property("disabled"))
            self.assertTrue(self.driver.find_element(By.ID, "page-prev").get_property("disabled"))
            self.driver.find_element(By.ID, "page-next").click()
            self.wait(lambda d: self.page_numbers() == [101, 200, 230], "second page")
            self.assertEqual(self.shown_sns(), many.sns[100:200])
            self.assertEqual([r[0] for r in self.rows()], [str(i) for i in range(101, 201)])
            self.driver.find_element(By.ID, "page-next").click()
            self.wait(lambda d: self.page_numbers() == [201, 230, 230], "last page")
            self.assertEqual(self.shown_sns(), many.sns[200:])
            self.assertTrue(self.driver.find_element(By.ID, "page-next").get_property("disabled"))
            self.driver.find_element(By.ID, "page-prev").click()
            self.wait(lambda d: self.page_numbers() == [101, 200, 230], "back to the second page")
            # A narrower prefix starts at its first page again.
            prefix = many.sns[0][:22]  # "2026P0000000000000000" + one more digit: ten devices
            self.filter_by(prefix)
            want = [sn for sn in everyone if sn.startswith(prefix)]
            self.wait(lambda d: self.shown_sns() == want, "narrow filter")
            self.assertEqual(self.page_numbers(), [1, len(want), len(want)])
            self.filter_by("no-such-device")
            self.wait(lambda d: self.shown_sns() == [] and self.page_numbers() == [0], "empty filter")
            self.assertTrue(self.driver.find_element(By.ID, "device-empty").is_displayed())
            # The page that was shown loses its devices: the list follows.
            self.filter_by("2026P")
            self.wait(lambda d: self.page_numbers() == [1, 100, 230], "filtered first page again")
            self.driver.find_element(By.ID, "page-next").click()
            self.wait(lambda d: self.page_numbers() == [101, 200, 230], "second page again")
            self.driver.find_element(By.ID, "page-next").click()
            self.wait(lambda d: self.page_numbers() == [201, 230, 230], "last page again")
        finally:
            many.stop()
        self.wait(lambda d: self.page_numbers() == [0], "the devices gone are still listed")
        self.filter_by("")
        self.wait(lambda d: self.shown_sns() == sorted(self.fleet.sns), "unfiltered list")

    def test_english_switch_is_remembered(self):
        start = self.driver.find_element(By.ID, "btn-start-listen")
        self.assertEqual(start.text, "开始监听")
        self.driver.find_element(By.ID, "lang-switch").click()
        self.wait(lambda d: self.text("btn-start-listen") == "Start listening", "no English")
        english = {"btn-stop-listen": "Stop listening", "btn-close-all": "Close connections",
                   "btn-cancel-recv": "Cancel transfers"}
        for element_id, label in english.items():
            self.assertEqual(self.text(element_id), label)
        legends = [e.text for e in self.driver.find_elements(By.TAG_NAME, "legend")]
        self.assertEqual(legends, ["Controls", "Devices", "Log"])
        body = self.driver.find_element(By.TAG_NAME, "body").text
        self.assertIn("Online clients:", body)
        self.assertIn("Online devices:", body)
        self.assertIn(" of ", self.text("page-range"))
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "html").get_attribute("lang"), "en")
        self.driver.refresh()
        self.open_console()
        self.assertEqual(self.text("btn-start-listen"), "Start listening", "the choice was not remembered")
        self.driver.find_element(By.ID, "lang-switch").click()
        self.wait(lambda d: self.text("btn-start-listen") == "开始监听", "no way back to Chinese")
        legends = [e.text for e in self.driver.find_elements(By.TAG_NAME, "legend")]
        self.assertEqual(legends, ["功能按键", "设备", "日志"])

    def test_listen_buttons_and_cancel(self):
        self.wait(lambda d: self.text("listen-state") == "监听中", "not shown as listening")
        self.driver.find_element(By.ID, "btn-stop-listen").click()
        self.wait(lambda d: self.text("listen-state") == "未监听", "stop listening not shown")
        self.assertFalse(self.velmo.api("GET", "/v1/stats")[2]["listening"])
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", self.velmo.device_port)), 0, "still accepting")
        self.driver.find_element(By.ID, "btn-start-listen").click()
        self.wait(lambda d: self.text("listen-state") == "监听中", "start listening not shown")
        self.assertTrue(self.velmo.api("GET", "/v1/stats")[2]["listening"])
        self.driver.find_element(By.ID, "btn-cancel-recv").click()
        self.wait(lambda d: self.text("action-status") == "完成", "cancel transfers did not report done")

    def test_log_clear_clears_the_view_only(self):
        self.wait(lambda d: len(self.log_lines()) > 0, "empty log")
        server_lines = len(self.server_log())
        self.driver.find_element(By.ID, "log-clear").click()
        self.assertEqual(self.log_lines(), [])
        self.assertGreaterEqual(len(self.server_log()), server_lines, "clearing reached the server")
        sim = self.devsim(count=1, prefix="2028L")
        socket_id = self.velmo.api("GET", "/v1/devices?prefix=2028L")[2]["devices"][0]["socket"]
        self.wait(lambda d: any(line.endswith(f"OnSocketConnect-{socket_id}") for line in self.log_lines()),
                  "new lines do not show after a clear")
        sim.stop()

    def test_hostile_sn_is_shown_as_text(self):
        hostile = "<img src=x onerror=v=1><b>&amp;\"'</b>"
        sim = self.devsim(sn=hostile)
        self.filter_by("<img")
        self.wait(lambda d: self.shown_sns() == [hostile], "the device with markup in its SN is not listed as is")
        markup = "#device-table img, #device-table b, #log img, #log b, #drawer img, #drawer b"
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, markup), [])
        self.send_command(hostile, "ping")
        self.wait(lambda d: self.status_of(hostile) == "taken", "a command to it was not taken")
        self.assertTrue(wait_until(lambda: f"{hostile}: ping\n" in sim.output()))
        # Its drawer shows it as text too.
        self.open_drawer(hostile)
        self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#drawer-details dd")) > 0, "no details")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#drawer img, #drawer b"), [])
        self.driver.find_element(By.ID, "drawer-close").click()
        # Its SN goes into the log when it is disconnected.
        self.select(hostile)
        self.disconnect_selected()
        self.assertIn(hostile, self.accept_confirm(True))
        self.wait(lambda d: any(line.endswith("SN=" + hostile) for line in self.log_lines()),
                  "the log line with the SN is not shown as is")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, markup), [])
        self.assertIsNone(self.driver.execute_script("return window.v;"))

    def test_selection_takes_one_command_for_all(self):
        sns = sorted(self.fleet.sns)
        self.wait(lambda d: self.shown_sns() == sns, "the devices")
        # Nothing ticked: nothing is sent, the bar says why.
        self.driver.find_element(By.ID, "bulk-text").send_keys("nobody")
        self.driver.find_element(By.ID, "bulk-send").click()
        self.wait(lambda d: self.text("bulk-status") == "请先勾选设备。", "no word on an empty selection")
        self.assertEqual([self.status_of(sn) for sn in sns], [None] * 3)
        # The page's box ticks every row; one unticked, two are sent the command at once.
        self.driver.find_element(By.ID, "select-page").click()
        self.wait(lambda d: self.text("selection-count") == "已选 3 台", "the page's box")
        self.row(sns[1]).find_element(By.CSS_SELECTOR, "input.pick").click()
        self.wait(lambda d: self.text("selection-count") == "已选 2 台", "unticking a row")
        self.assertFalse(self.driver.find_element(By.ID, "select-page").is_selected())
        self.send_to_selection("all of you 你好")
        self.wait(lambda d: [self.status_of(sn) for sn in sns] == ["taken", None, "taken"], "the selection's outcomes")
        self.assertEqual(self.text("bulk-status"), "已取走 2")
        for sn in (sns[0], sns[2]):
            self.assertTrue(wait_until(lambda: f"{sn}: all of you 你好\n" in self.fleet.output()), sn)
        self.assertNotIn(f"{sns[1]}: all of you", self.fleet.output())
        # The outcomes follow the language.
        self.driver.find_element(By.ID, "lang-switch").click()
        self.wait(lambda d: self.result_of(sns[0]) == "taken", "the outcome in English")
        self.assertEqual(self.text("bulk-status"), "taken 2")
        self.assertEqual(self.text("selection-count"), "2 selected")
        self.assertEqual([self.text("tab-" + s).split(" ")[0] for s in ("online", "offline", "all")],
                         ["Online", "Offline", "All"])
        self.assertEqual(self.text("bulk-send"), "Send to selected")
        self.driver.find_element(By.ID, "lang-switch").click()
        self.wait(lambda d: self.result_of(sns[0]) == "已取走", "the outcome in Chinese again")

    def test_fits_1366_by_768(self):
        self.view_size(1366, 768)
        try:
            self.wait(lambda d: len(self.shown_sns()) == 3, "the devices")
            top, bottom, height, page = self.driver.execute_script(
                "const r = document.getElementById('log').getBoundingClientRect();"
                "return [r.top, r.bottom, r.height, document.scrollingElement.scrollHeight];")
            self.assertGreaterEqual(top, 0)
            self.assertLessEqual(bottom, 768, "the log is below the fold")
            self.assertGreaterEqual(height, 250, "the log is too small to read")
            self.assertLessEqual(page, 768, "the page scrolls")
            heights = self.driver.execute_script(
                "return [...document.querySelectorAll('#device-rows tr')].map(tr => tr.getBoundingClientRect().height);")
            self.assertTrue(all(h <= 24 for h in heights), heights)
            # Room for at least 20 rows of the list; the command bar below it is in view too.
            room = self.driver.execute_script("return document.querySelector('.table-box').clientHeight;")
            self.assertGreaterEqual(room / max(heights), 20, room)
            bar = self.driver.execute_script(
                "return document.getElementById('command-bar').getBoundingClientRect().bottom;")
            self.assertLessEqual(bar, 768)
        finally:
            self.driver.set_window_size(1400, 900)

    def test_zz_close_all_asks_first(self):
        # Last: it disconnects every device of the class.
        self.wait(lambda d: self.text("device-count") == "3", "device counter")
        self.driver.find_element(By.ID, "btn-close-all").click()
        self.accept_confirm(False)
        # A refused confirmation sends nothing (the button would say it works).
        self.assertEqual(self.text("action-status"), "")
        self.assertEqual(len(self.velmo.device_sns()), 3, "refusing the confirmation still closed")
        self.driver.find_element(By.ID, "btn-close-all").click()
        self.accept_confirm(True)
        self.wait(lambda d: self.text("device-count") == "0", "the counter still counts devices")
        self.wait(lambda d: self.shown_sns() == [], "closed devices stay listed")
        self.wait(lambda d: any("关闭了所有的连接" in line for line in self.log_lines()), "no log line")


class InventoryConsoleTest(ConsoleCase):
    """A node with its inventory (the store on): devices that left are listed
    offline, with their history and commands; commands wait for them."""

    @classmethod
    def setUpClass(cls):
        cls.downloads = tempfile.mkdtemp(prefix="velmo-downloads-")
        super().setUpClass()
        cls.start_fleet(3, "2031N")
        try:
            gone = Devsim(cls.velmo, cls.work, count=2, prefix="2031F")
        except Exception:
            cls.tearDownClass()
            raise
        gone.stop()
        cls.gone = gone.sns
        if not wait_until(lambda: cls.listed("state=offline&q=2031F") == cls.gone):
            cls.tearDownClass()
            raise RuntimeError("the devices that left are not listed offline")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.downloads, ignore_errors=True)

    @classmethod
    def listed(cls, query):
        """The SNs the API lists for `query`, in its order."""
        status, _, body = cls.velmo.api("GET", "/v1/devices?limit=1000&" + query)
        assert status == 200, body
        return [d["sn"] for d in body["devices"]]

    def setUp(self):
        self.driver.get(self.velmo.url("/"))
        self.driver.execute_script("localStorage.clear(); sessionStorage.clear();")
        self.open_console()

    def tab(self, state):
        self.driver.find_element(By.ID, "tab-" + state).click()
        self.wait(lambda d: d.find_element(By.ID, "tab-" + state).get_attribute("aria-selected") == "true",
                  f"the {state} tab is not chosen")

    def search(self, text):
        self.filter_by(text)

    def counts(self):
        return {state: self.text("count-" + state) for state in ("online", "offline", "all")}

    def states(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#device-rows td.state')].map(c => c.textContent);")

    def test_tabs_show_each_state_with_its_count(self):
        online = sorted(self.fleet.sns)
        self.search("2031")
        self.wait(lambda d: self.counts() == {"online": "(3)", "offline": "(2)", "all": "(5)"}, "the tabs' counts")
        self.wait(lambda d: self.shown_sns() == online, "the online tab")
        self.assertEqual(self.states(), ["在线"] * 3)
        self.tab("offline")
        self.wait(lambda d: self.shown_sns() == sorted(self.gone), "the offline tab")
        self.assertEqual(self.states(), ["离线"] * 2)
        self.assertEqual(self.page_numbers(), [1, 2, 2])
        # Their last address, and when they were last seen, as the API has them.
        _, _, device = self.velmo.api("GET", "/v1/devices/" + self.gone[0])
        self.assertFalse(device["online"])
        seen = self.driver.execute_script(
            "return document.querySelector('#device-rows tr td.seen').title;")
        self.assertEqual(seen, device["last_seen"][:19].replace("T", " "))
        self.assertEqual(self.rows()[0][2], device["last_address"].rsplit(":", 1)[0])
        self.tab("all")
        self.wait(lambda d: self.shown_sns() == sorted(online + self.gone), "the all tab")
        self.assertEqual(self.states(), ["离线" if sn in self.gone else "在线" for sn in self.shown_sns()])
        # Without a search the counts are the node's.
        self.search("")
        _, _, body = self.velmo.api("GET", "/v1/devices?state=all&limit=1")
        self.wait(lambda d: self.counts()["all"] == f"({body['counts']['all']})", "the counts without a search")

    def test_search_finds_sn_or_address_in_any_case(self):
        self.tab("offline")
        self.search("2031f")  # the SNs have an upper-case F
        self.wait(lambda d: self.shown_sns() == sorted(self.gone), "a search in lower case")
        self.tab("all")
        self.search(self.gone[1][4:].lower())  # "f000...001": only that one
        self.wait(lambda d: self.shown_sns() == [self.gone[1]], "a search for the middle of an SN")
        self.search("127.0.0.1:")
        want = self.listed("state=all&q=127.0.0.1%3A")
        self.assertGreaterEqual(len(want), 5)
        self.wait(lambda d: self.shown_sns() == want[:100], "a search by address")
        self.search("no-such-device")
        self.wait(lambda d: self.shown_sns() == [] and self.page_numbers() == [0], "a search without rows")
        self.assertTrue(self.driver.find_element(By.ID, "device-empty").is_displayed())

    def test_every_column_sorts(self):
        self.tab("all")
        self.search("2031")
        everyone = sorted(self.fleet.sns + self.gone)
        self.wait(lambda d: self.shown_sns() == everyone, "the devices by SN")

        def header(key):
            return self.driver.find_element(By.CSS_SELECTOR, f"#device-table th[data-sort='{key}']")

        header("sn").click()
        self.wait(lambda d: self.shown_sns() == everyone[::-1], "SN, descending")
        self.assertEqual(header("sn").get_attribute("aria-sort"), "descending")
        for key in ("address", "last_seen"):
            for order in ("asc", "desc"):
                header(key).click()
                want = self.listed(f"state=all&q=2031&sort={key}&order={order}")
                self.wait(lambda d: self.shown_sns() == want, f"{key}, {order}")
                self.assertEqual(header(key).get_attribute("aria-sort"), order + "ending")
        # State, connected since and queued bytes: the page's rows.
        header("state").click()
        self.wait(lambda d: self.states() == ["在线"] * 3 + ["离线"] * 2, "online first")
        header("state").click()
        self.wait(lambda d: self.states() == ["离线"] * 2 + ["在线"] * 3, "offline first")
        header("connected_at").click()
        self.wait(lambda d: self.states()[:2] == ["离线"] * 2, "connected since: the offline ones have none")
        header("queued_bytes").click()
        self.assertEqual(header("queued_bytes").get_attribute("aria-sort"), "ascending")
        self.assertEqual(sorted(self.shown_sns()), everyone)

    def test_drawer_shows_details_and_history(self):
        sim = self.devsim(count=1, prefix="2033D")
        sn = sim.sns[0]
        sim.stop()
        self.assertTrue(wait_until(lambda: self.listed("state=offline&q=2033D") == [sn]))
        self.tab("offline")
        self.search("2033D")
        self.open_drawer(sn)
        self.wait(lambda d: self.text("drawer-state") == "离线", "the drawer's state")
        details = self.text("drawer-details")
        for label in ("地址", "首次出现", "最后活动", "断开原因", "连接次数"):
            self.assertIn(label, details)
        self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#drawer-history li")) >= 3, "its history")
        kinds = self.driver.execute_script(
            "return [...document.querySelectorAll('#drawer-history li')].map(li => li.className);")
        self.assertEqual(kinds[:3], ["disconnected", "registered", "connected"], "newest first")
        texts = [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#drawer-history li")[:3]]
        for text, word in zip(texts, ("断开", "注册", "连接")):
            self.assertIn(word, text)
        _, _, history = self.velmo.api("GET", f"/v1/devices/{sn}/history")
        when = self.driver.find_element(By.CSS_SELECTOR, "#drawer-history li .when").text
        self.assertEqual(when, history["history"][0]["at"][:19].replace("T", " "))
        self.assertIn(history["history"][0]["address"], texts[0])
        self.assertEqual(history["history"][0]["reason"], "peer")
        self.assertIn("设备断开或无响应", texts[0], "the reason is not shown in Chinese")
        # In English.
        self.driver.find_element(By.ID, "lang-switch").click()
        self.wait(lambda d: self.text("drawer-state") == "offline", "the drawer in English")
        self.assertIn("Connection history", self.driver.find_element(By.ID, "drawer").text)
        self.assertIn("registered", self.driver.find_elements(By.CSS_SELECTOR, "#drawer-history li")[1].text)
        self.assertIn("closed by the device or silent",
                      self.driver.find_elements(By.CSS_SELECTOR, "#drawer-history li")[0].text)
        self.assertIn("First seen", self.text("drawer-details"))
        self.driver.find_element(By.ID, "lang-switch").click()
        self.wait(lambda d: self.text("drawer-state") == "离线", "back in Chinese")
        self.driver.find_element(By.ID, "drawer-close").click()
        self.assertFalse(self.driver.find_element(By.ID, "drawer").is_displayed())

    def test_bulk_send_now_and_when_online(self):
        later = self.devsim(count=1, prefix="2032P")
        sn_later = later.sns[0]
        later.stop()
        self.assertTrue(wait_until(lambda: self.listed("state=offline&q=2032P") == [sn_later]))
        here = self.fleet.sns[0]
        self.tab("all")
        self.search("")
        self.wait(lambda d: self.row(sn_later) is not None, "the device that left")
        self.select(here, sn_later)
        # Now: the online device takes it, the other is offline.
        self.send_to_selection("now 1")
        self.wait(lambda d: (self.status_of(here), self.status_of(sn_later)) == ("taken", "offline"), "sent now")
        self.assertEqual(self.result_of(sn_later), "不在线")
        self.assertTrue(wait_until(lambda: f"{here}: now 1\n" in self.fleet.output()))
        # When online, for a day: the offline one waits for it.
        self.send_to_selection("later 2", wait_online=True, ttl=86400)
        self.wait(lambda d: (self.status_of(here), self.status_of(sn_later)) == ("taken", "pending"),
                  "sent to wait")
        self.assertEqual(self.result_of(sn_later), "等待上线")
        self.assertIn("1 天", self.driver.find_element(By.ID, "bulk-ttl").text)
        summary = self.text("bulk-status")
        self.assertIn("已取走 1", summary)
        self.assertIn("等待上线 1", summary)
        back = self.devsim(sn=sn_later)
        self.assertTrue(wait_until(lambda: f"{sn_later}: later 2\n" in back.output()), back.output())
        # Its drawer tells it was delivered.
        self.open_drawer(sn_later)
        self.wait(lambda d: "已送达" in [c.text for c in d.find_elements(By.CSS_SELECTOR, "#drawer-commands td.outcome")],
                  "the drawer does not show the delivery")
        back.stop()

    def test_drawer_lists_commands_and_keeps_one_for_later(self):
        sim = self.devsim(count=1, prefix="2033K")
        sn = sim.sns[0]
        self.assertEqual(self.velmo.api("POST", f"/v1/devices/{sn}/commands", "led on 你好")[0], 200)
        sim.stop()
        self.assertTrue(wait_until(lambda: self.listed("state=offline&q=2033K") == [sn]))
        self.tab("offline")
        self.search("2033K")
        self.open_drawer(sn)
        self.wait(lambda d: [c.text for c in d.find_elements(By.CSS_SELECTOR, "#drawer-commands td.text")]
                  == ["led on 你好"], "its command")
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "#drawer-commands td.outcome").text, "已取走")
        # Its one command box: offline, so the command waits for it.
        self.driver.find_element(By.ID, "drawer-text").send_keys("wait for me")
        self.driver.find_element(By.ID, "drawer-wait").click()
        self.driver.find_element(By.ID, "drawer-send").click()
        self.wait(lambda d: d.find_element(By.ID, "drawer-result").get_attribute("data-status") == "pending",
                  "the drawer's command was not kept")
        self.assertEqual(self.text("drawer-result"), "等待上线")
        self.wait(lambda d: [c.text for c in d.find_elements(By.CSS_SELECTOR, "#drawer-commands td.text")][:1]
                  == ["wait for me"], "the kept command is not listed")
        # In English, outcomes included.
        self.driver.find_element(By.ID, "lang-switch").click()
        self.wait(lambda d: self.text("drawer-state") == "offline", "the drawer in English")
        # The drawer draws its rows again in the new language: read them once it has.
        self.wait(lambda d: [c.text for c in d.find_elements(By.CSS_SELECTOR, "#drawer-commands td.outcome")]
                  == ["pending", "taken"], "the outcomes in English")
        self.assertEqual(self.text("drawer-result"), "pending")
        self.driver.find_element(By.ID, "lang-switch").click()
        # It connects: the command leaves, and the drawer tells it was delivered.
        back = self.devsim(sn=sn)
        self.assertTrue(wait_until(lambda: f"{sn}: wait for me\n" in back.output()), back.output())
        self.wait(lambda d: [c.text for c in d.find_elements(By.CSS_SELECTOR, "#drawer-commands td.outcome")][:1]
                  == ["已送达"], "the delivery is not shown")
        back.stop()

    def test_csv_export_is_the_view(self):
        self.tab("offline")
        self.search("2031F")
        self.wait(lambda d: self.shown_sns() == sorted(self.gone), "the view")
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))
        self.driver.find_element(By.ID, "export-csv").click()
        done = lambda: [n for n in os.listdir(self.downloads) if n.endswith(".csv")]
        self.assertTrue(wait_until(done), "no CSV file was saved")
        name = done()[0]
        self.assertTrue(name.startswith("velmo-devices-offline-"), name)
        with open(os.path.join(self.downloads, name), "rb") as f:
            saved = f.read()
        status, headers, body = self.velmo.api("GET", "/v1/devices?state=offline&q=2031F&format=csv&limit=1000")
        self.assertEqual(status, 200)
        self.assertEqual(saved, body if isinstance(body, bytes) else body.encode())
        self.assertEqual(len(saved.decode().strip().split("\n")), 3)  # a header and two devices
        self.wait(lambda d: self.text("bulk-status") == "已导出 2 行", "the export is not reported")

    def test_forget_removes_an_offline_device(self):
        sim = self.devsim(count=1, prefix="2034G")
        sn = sim.sns[0]
        sim.stop()
        self.assertTrue(wait_until(lambda: self.listed("state=offline&q=2034G") == [sn]))
        self.tab("offline")
        self.search("2034G")
        self.open_drawer(sn)
        self.wait(lambda d: d.find_element(By.ID, "drawer-forget").is_displayed(), "no way to forget it")
        self.driver.find_element(By.ID, "drawer-forget").click()
        self.accept_confirm(False)
        self.assertEqual(self.velmo.api("GET", "/v1/devices/" + sn)[0], 200, "refusing still forgot")
        self.driver.find_element(By.ID, "drawer-forget").click()
        self.assertIn(sn, self.accept_confirm(True))
        self.wait(lambda d: not d.find_element(By.ID, "drawer").is_displayed(), "the drawer stays")
        self.wait(lambda d: self.shown_sns() == [], "the forgotten device stays listed")
        self.assertEqual(self.velmo.api("GET", "/v1/devices/" + sn)[0], 404)
        # An online device cannot be forgotten: no such button.
        self.tab("online")
        self.search("")
        self.open_drawer(self.fleet.sns[0])
        self.wait(lambda d: self.text("drawer-state") == "在线", "the online device's drawer")
        # Its live figures and what the inventory knows of it.
        self.wait(lambda d: all(label in self.text("drawer-details") for label in ("首次出现", "最后心跳", "排队字节")),
                  "the online device's details")
        self.assertFalse(self.driver.find_element(By.ID, "drawer-forget").is_displayed())


class TokenConsoleTest(ConsoleCase):
    """A management port with --admin-token-file: the page asks for the token."""

    token = secrets.token_hex(16)

    @classmethod
    def setUpClass(cls):
        cls.token_dir = tempfile.mkdtemp(prefix="velmo-token-")
        path = os.path.join(cls.token_dir, "token")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(cls.token + "\n")
        cls.velmo_args = ("--admin-token-file", path)
        super().setUpClass()
        cls.velmo.token = cls.token
        cls.start_fleet(2, "2027T")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.token_dir, ignore_errors=True)

    def overlay_shown(self):
        return self.driver.find_element(By.ID, "token-overlay").is_displayed()

    def test_token_is_asked_checked_and_kept_in_the_tab(self):
        self.assertEqual(self.velmo.api("GET", "/v1/stats")[0], 200)
        self.driver.get(self.velmo.url("/"))
        self.wait(lambda d: self.overlay_shown(), "no token prompt")
        self.assertEqual(self.shown_sns(), [])
        self.assertEqual(self.text("device-count"), "0")
        field = self.driver.find_element(By.ID, "token-input")
        field.send_keys("not-" + self.token)
        self.driver.find_element(By.ID, "token-submit").click()
        self.wait(lambda d: self.text("token-error") != "", "a wrong token is not refused")
        self.assertTrue(self.overlay_shown())
        self.assertIsNone(self.driver.execute_script("return sessionStorage.getItem('velmo.token');"))
        self.assertEqual(self.shown_sns(), [])
        field = self.driver.find_element(By.ID, "token-input")
        field.clear()
        field.send_keys(self.token)
        self.driver.find_element(By.ID, "token-submit").click()
        self.wait(lambda d: not self.overlay_shown(), "the right token is not taken")
        self.wait(lambda d: self.shown_sns() == sorted(self.fleet.sns), "no devices with the right token")
        self.assertEqual(self.text("device-count"), "2")
        self.assertEqual(self.driver.execute_script("return sessionStorage.getItem('velmo.token');"), self.token)
        stored = self.driver.execute_script("return JSON.stringify(Object.assign({}, localStorage));")
        self.assertNotIn(self.token, stored, "the token went to localStorage")
        self.wait(lambda d: len(self.log_lines()) > 0, "no log with the token")
        # Live events with the token, and a command (a POST) with it.
        more = self.devsim(count=1, prefix="2027U")
        self.wait(lambda d: self.text("device-count") == "3", "no live events with the token")
        self.wait(lambda d: self.row(more.sns[0]) is not None, "the newcomer is not listed")
        self.send_command(more.sns[0], "led off")
        self.wait(lambda d: self.status_of(more.sns[0]) == "taken", "a command with the token was not taken")
        # A reload in the same tab needs no new prompt.
        self.driver.refresh()
        self.wait(lambda d: self.text("device-count") == "3", "the token did not survive a reload")
        self.assertFalse(self.overlay_shown())
        more.stop()


class HttpsConsoleTest(ConsoleCase):
    """The management port over HTTPS with a certificate made here: the console works as over HTTP."""

    browser_args = ("--ignore-certificate-errors",)  # the browser does not know the test's certificate

    @classmethod
    def setUpClass(cls):
        cls.cert_dir = tempfile.mkdtemp(prefix="velmo-tls-")
        cert, key = os.path.join(cls.cert_dir, "admin.pem"), os.path.join(cls.cert_dir, "admin.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        cls.velmo_args = ("--admin-tls-cert", cert, "--admin-tls-key", key)
        cls.velmo_cafile = cert
        super().setUpClass()
        cls.start_fleet(2, "2029S")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.cert_dir, ignore_errors=True)

    def test_console_over_https_shows_devices_and_log(self):
        url = self.velmo.url("/")
        self.assertTrue(url.startswith("https://"), url)
        self.driver.get(url)
        self.open_console()
        self.assertTrue(self.driver.current_url.startswith("https://"), self.driver.current_url)
        self.wait(lambda d: self.text("device-count") == "2", "device counter over HTTPS")
        self.wait(lambda d: self.shown_sns() == sorted(self.fleet.sns), "the devices over HTTPS")
        self.wait(lambda d: self.log_lines() == self.server_log(), "the log view differs from the server's log")
        # Live events over HTTPS, and a command (a POST).
        more = self.devsim(count=1, prefix="2029T")
        self.wait(lambda d: self.text("device-count") == "3", "no live events over HTTPS")
        self.wait(lambda d: self.row(more.sns[0]) is not None, "the newcomer is not listed")
        self.send_command(more.sns[0], "led on")
        self.wait(lambda d: self.status_of(more.sns[0]) == "taken", "a command over HTTPS was not taken")
        more.stop()
        # Plain HTTP to the same port gets no answer.
        with self.assertRaises((OSError, http.client.HTTPException)):
            urllib.request.urlopen(f"http://127.0.0.1:{self.velmo.admin_port}/v1/stats", timeout=5).read()


class FleetConsoleTest(ConsoleCase):
    """Two nodes of a fleet around a real redis-server: node A's console shows the whole fleet."""

    @classmethod
    def setUpClass(cls):
        redis = shutil.which("redis-server")
        if not redis:
            raise unittest.SkipTest("redis-server is not installed")
        cls.fleet_dir = tempfile.mkdtemp(prefix="velmo-fleet-")
        certs = cls.fleet_dir
        subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "cluster-certs"),
                        certs, "A", "B"], check=True)
        port = next(p for p in iter(lambda: random.randrange(32000, 32700), None) if port_free(p))
        cls.redis = subprocess.Popen([redis, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", cls.fleet_dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cluster = ("--cluster", f"redis://127.0.0.1:{port}", "--cluster-ca", os.path.join(certs, "ca.pem"))

        def node(name):
            free = next(p for p in iter(lambda: random.randrange(32700, 33400), None) if port_free(p))
            return ("--node-id", name, "--cluster-port", str(free),
                    "--cluster-tls-cert", os.path.join(certs, name + ".pem"),
                    "--cluster-tls-key", os.path.join(certs, name + ".key"))
        cls.velmo_args = (*cluster, *node("A"))
        super().setUpClass()
        # Each node keeps its own inventory (both serve the same file directory).
        cls.other = Velmo(cls.work, *cluster, *node("B"), "--db", os.path.join(cls.work, "node-b.db"))
        try:
            cls.far = Devsim(cls.other, cls.work, count=2, prefix="2028F")
        except Exception:
            cls.tearDownClass()
            raise
        cls.sims.append(cls.far)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.other.stop()
        cls.redis.terminate()
        cls.redis.wait()
        shutil.rmtree(cls.fleet_dir, ignore_errors=True)

    def test_the_fleet_is_listed_and_its_devices_take_commands(self):
        self.open_console()
        self.wait(lambda d: d.find_element(By.ID, "scope-box").is_displayed(), "no scope choice on a node of a fleet")
        self.assertEqual(self.shown_sns(), [], "node A holds no device of its own")
        Select(self.driver.find_element(By.ID, "scope")).select_by_value("cluster")
        self.wait(lambda d: self.shown_sns() == sorted(self.far.sns), "the other node's devices are not listed")
        nodes = self.driver.execute_script(
            "return [...document.querySelectorAll('#device-rows td.node-col')].map(c => c.textContent);")
        self.assertEqual(nodes, ["B", "B"])
        sn = self.far.sns[1]
        self.send_command(sn, "fleet 你好")
        self.wait(lambda d: self.status_of(sn) == "taken", "a command for the other node's device was not taken")
        self.assertTrue(wait_until(lambda: f"{sn}: fleet 你好\n" in self.far.output()),
                        "the device on the other node did not receive the command")
        Select(self.driver.find_element(By.ID, "scope")).select_by_value("node")
        self.wait(lambda d: self.shown_sns() == [], "the node's own scope still lists the fleet")

    def test_the_fleets_pages_follow_the_cursor(self):
        here = self.devsim(count=120, prefix="2029A", heartbeat=5)
        there = Devsim(self.other, self.work, count=110, prefix="2029B", heartbeat=5)
        try:
            everyone = sorted(here.sns + there.sns)
            self.open_console()
            self.wait(lambda d: d.find_element(By.ID, "scope-box").is_displayed(), "no scope choice")
            Select(self.driver.find_element(By.ID, "scope")).select_by_value("cluster")
            self.filter_by("2029")
            self.wait(lambda d: self.page_numbers() == [1, 100, 230], "the fleet's first page")
            self.assertEqual(self.shown_sns(), everyone[:100])
            self.assertTrue(self.driver.find_element(By.ID, "page-prev").get_property("disabled"))
            self.driver.find_element(By.ID, "page-next").click()
            self.wait(lambda d: self.page_numbers() == [101, 200, 230], "the fleet's second page")
            self.assertEqual(self.shown_sns(), everyone[100:200])
            self.assertEqual([r[0] for r in self.rows()], [str(i) for i in range(101, 201)])
            self.driver.find_element(By.ID, "page-next").click()
            self.wait(lambda d: self.page_numbers() == [201, 230, 230], "the fleet's last page")
            self.assertEqual(self.shown_sns(), everyone[200:])
            self.wait(lambda d: d.find_element(By.ID, "page-next").get_property("disabled"), "a page after the last")
            self.driver.find_element(By.ID, "page-prev").click()
            self.wait(lambda d: self.page_numbers() == [101, 200, 230], "back to the fleet's second page")
            self.assertEqual(self.shown_sns(), everyone[100:200])
            self.driver.find_element(By.ID, "page-prev").click()
            self.wait(lambda d: self.page_numbers() == [1, 100, 230], "back to the fleet's first page")
            self.assertEqual(self.shown_sns(), everyone[:100])
        finally:
            here.stop()
            there.stop()
            self.filter_by("")
            Select(self.driver.find_element(By.ID, "scope")).select_by_value("node")


def save_screenshots(fleet_path, drawer_path):
    """Shows the console as the README pictures it, at 1366x768: a fleet of
    10 000 online and 2 000 offline devices (`fleet_path`), and the drawer of
    one device with its history and commands (`drawer_path`). True when both
    were written."""

    class Picture(ConsoleCase):  # its helpers, not its tests: defined here, unittest never finds it
        procs = []  # the large fleets' velmo-devsim processes

        def devices_online(self):
            return self.velmo.api("GET", "/v1/stats")[2]["devices"]

        def fleet(self, count, prefix):
            """`count` quiet devices; returns once the server counts them all."""
            before = self.devices_online()
            out = open(os.path.join(self.work, f"devsim-{prefix}.out"), "wb")
            proc = subprocess.Popen([DEVSIM, "--server", f"127.0.0.1:{self.velmo.device_port}", "--devices",
                                     str(count), "--sn-prefix", prefix, "--heartbeat", "5", "--quiet", "--reconnect",
                                     "--connect-rate", "500"], stdout=out, stderr=subprocess.STDOUT)
            out.close()
            if not wait_until(lambda: self.devices_online() >= before + count, 180, 0.5):
                raise RuntimeError(f"the {count} devices of {prefix} did not register")
            return proc

        def runTest(self):
            # 2 000 devices that were here and left, 10 000 that are here.
            gone = self.fleet(2000, "2023F")
            gone.send_signal(signal.SIGTERM)
            gone.wait(30)
            self.assertTrue(wait_until(lambda: self.devices_online() == 0, 60, 0.5))
            self.procs.append(self.fleet(10000, "2023A"))
            # One device with a history: it came, took a command, left, was
            # sent one to wait for it, and came back.
            sn = "2023C0000000000000000007"
            first = self.devsim(sn=sn, heartbeat=1)
            self.assertEqual(self.velmo.api("POST", f"/v1/devices/{sn}/commands", "led on")[0], 200)
            first.stop()
            self.assertTrue(wait_until(lambda: sn not in self.velmo.device_sns(sn)))
            self.velmo.api("POST", f"/v1/devices/{sn}/commands?ttl=86400", "reboot at 03:00")
            self.devsim(sn=sn, heartbeat=1)
            self.velmo.api("POST", f"/v1/devices/{sn}/commands", "report 温度")
            self.view_size(1366, 768)
            self.open_console()
            # (On a busy machine a few devices may drop and come back meanwhile.)
            self.wait(lambda d: len(self.shown_sns()) == 100 and self.counts()[2] == "(12001)",
                      "the fleet's first page", 60)
            shown = self.shown_sns()
            self.select(*shown[1:4])
            self.send_to_selection("led on 你好")
            self.wait(lambda d: all(self.status_of(s) == "taken" for s in shown[1:4]), "the commands were not taken", 30)
            time.sleep(1)  # the chart's next second
            ok = self.driver.save_screenshot(fleet_path)
            self.driver.find_element(By.ID, "sn-filter").send_keys("2023C")
            self.wait(lambda d: self.shown_sns() == [sn], "the device with a history")
            self.open_drawer(sn)
            self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#drawer-history li")) >= 5, "its history")
            self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#drawer-commands tbody tr")) >= 3, "its commands")
            return ok and self.driver.save_screenshot(drawer_path)

        def counts(self):
            return tuple(self.text("count-" + state) for state in ("online", "offline", "all"))

    Picture.setUpClass()
    picture = Picture()
    try:
        return picture.runTest()
    finally:
        for proc in picture.procs:
            proc.terminate()
            proc.wait(30)
        Picture.tearDownClass()


def main():
    global VELMO, DEVSIM
    if len(sys.argv) < 3 or (sys.argv[3:4] == ["--screenshot"] and len(sys.argv) != 6):
        print(__doc__)
        return 2
    VELMO, DEVSIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not CHROMIUM or not CHROMEDRIVER:
        print("SKIP: Chromium or chromedriver is not installed (apt-get install chromium chromium-driver)")
        return SKIP
    if sys.argv[3:4] == ["--screenshot"]:
        if not save_screenshots(sys.argv[4], sys.argv[5]):
            print(f"console_test.py: the pictures could not be written to {sys.argv[4]} and {sys.argv[5]}",
                  file=sys.stderr)
            return 1
        return 0
    program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
