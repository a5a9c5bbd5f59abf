"""Statistics charts, the log tables, the metrics and the peer page against
traffic sent through the daemon."""

import re
import time
import unittest

from selenium.webdriver.common.by import By

import support

stack = origin = None


def setUpModule():
    global stack, origin
    stack = support.Stack()
    origin = support.Origin("127.0.0.7")


def tearDownModule():
    for item in (stack, origin):
        if item:
            item.stop()


def wait_logged(path):
    return support.wait_for(lambda: path in stack.proxy.read_cache_file("access.log"), 10)


def current_hour_bar(record="total", measure="requests"):
    d = stack.page("stats.php")
    bar = d.find_element(By.CSS_SELECTOR, f"#chart-{record}-hour-{measure} rect.bar.now")
    return int(bar.get_attribute("data-value")), int(bar.get_attribute("data-index"))


class StatisticsTest(unittest.TestCase):
    def test_current_hour_bar_counts_the_requests(self):
        before, _ = current_hour_bar()
        n = 7
        for i in range(n):
            self.assertEqual(support.fetch_via_proxy(stack.proxy.port, origin.url(f"/counted-{i}"))[0], 200)
        self.assertTrue(wait_logged(f"/counted-{n - 1}"))
        after, index = current_hour_bar()
        self.assertEqual(after - before, n)
        self.assertEqual(index, time.localtime().tm_hour)
        d = stack.driver
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#chart-total-hour-requests rect.bar")), 24)
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#chart-total-day-requests rect.bar")), 7)
        for record in ("total", "cached", "non-web", "anon"):
            self.assertTrue(d.find_elements(By.ID, f"chart-{record}-day-bytes"), record)
        day = d.find_element(By.CSS_SELECTOR, "#chart-total-day-requests rect.bar.now")
        self.assertEqual(int(day.get_attribute("data-index")), (time.localtime().tm_wday + 1) % 7)
        self.assertGreaterEqual(int(day.get_attribute("data-value")), n)
        self.assertEqual(stack.problems(), [])

    def test_hit_share_and_connections(self):
        d = stack.page("stats.php")
        share = d.find_element(By.ID, "hit-share")
        self.assertLessEqual(int(share.get_attribute("data-hits")), int(share.get_attribute("data-requests")))
        # A client holding a connection open shows in the table.
        with support.socket.create_connection(("127.0.0.1", stack.proxy.port)) as held:
            held.sendall(b"GET " + origin.url("/held").encode() + b" HTTP/1.1\r\n")
            self.assertTrue(support.wait_for(
                lambda: any("user" in row.text for row in
                            stack.page("stats.php").find_elements(By.CSS_SELECTOR, "#connections tr")), 10))
            support.close_with_reset(held)


class LogsTest(unittest.TestCase):
    def test_request_appears_with_status_and_size(self):
        path = "/logged-page"
        body = support.fetch_via_proxy(stack.proxy.port, origin.url(path))[1]
        missing = origin.url("/missing")
        self.assertTrue(wait_logged(path))
        d = stack.page("logs.php?host=" + origin.host)
        first = d.find_elements(By.CSS_SELECTOR, "#access-log tr.log-line")[0]
        self.assertEqual(first.find_element(By.CSS_SELECTOR, "td.url").text, origin.url(path))
        self.assertEqual(first.find_element(By.CSS_SELECTOR, "td.status").text, "200")
        self.assertEqual(first.find_element(By.CSS_SELECTOR, "td.host").text, origin.host)
        self.assertGreaterEqual(int(first.find_element(By.CSS_SELECTOR, "td.bytes").text), len(body))
        self.assertRegex(first.find_elements(By.TAG_NAME, "td")[0].text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(first.find_elements(By.TAG_NAME, "td")[1].text, "127.0.0.1")
        self.assertEqual(stack.problems(), [])

    def test_filters_and_paging(self):
        for i in range(12):
            support.fetch_via_proxy(stack.proxy.port, origin.url(f"/paged-{i}"))
        support.fetch_via_proxy(stack.proxy.port, "http://blocked.invalid/")
        self.assertTrue(wait_logged("/paged-11"))
        d = stack.page(f"logs.php?host={origin.host}&per=5")
        urls = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#access-log td.url")]
        self.assertEqual(len(urls), 5)
        self.assertEqual(urls[0], origin.url("/paged-11"))  # newest first
        d.find_element(By.ID, "older").click()
        urls = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#access-log td.url")]
        self.assertEqual(urls[0], origin.url("/paged-6"))
        d = stack.page("logs.php?status=200&client=127.0.0.1")
        statuses = {e.text for e in d.find_elements(By.CSS_SELECTOR, "#access-log td.status")}
        self.assertEqual(statuses, {"200"})
        d = stack.page("logs.php?client=10.9.9.9")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#access-log tr.log-line"), [])
        self.assertEqual(stack.problems(), [])

    def test_rotated_copies_and_error_log(self):
        line = "%x\tnone\t127.0.0.9:4000\tanna\t512\t0.250\t404\tGET\t127.0.0.7\thttp://old.example/<b>x</b>\n" % (
            int(time.time()) - 86400)
        stack.proxy.write_cache_file("access.log.0", line)
        d = stack.page("logs.php?file=access.log.0")
        rows = d.find_elements(By.CSS_SELECTOR, "#access-log tr.log-line")
        self.assertEqual(len(rows), 1)
        cells = [c.text for c in rows[0].find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[1:8], ["127.0.0.9", "anna", "512", "0.250 s", "404", "GET", "old.example"])
        self.assertEqual(cells[8], "http://old.example/<b>x</b>")
        d.find_element(By.ID, "error-log-link").click()
        self.assertTrue(d.find_elements(By.ID, "error-log"))
        self.assertEqual(stack.problems(), [])


class MetricsTest(unittest.TestCase):
    def test_values_match_the_statistics(self):
        support.fetch_via_proxy(stack.proxy.port, origin.url("/metered"))
        self.assertTrue(wait_logged("/metered"))
        status, headers, text = support.http_get(stack.frontend.url + "metrics")
        raw = support.internal_command(stack.proxy.port, "/stats")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        metrics = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                metrics[name] = int(value)
        stats = {}
        for line in raw.split("\r\n\r\n", 1)[1].splitlines():
            fields = line.split(",")
            stats[(fields[0], fields[1])] = fields[2:]
        self.assertEqual(metrics["marrowfen_up"], 1)
        for record in ("Total", "Cached", "Non Web", "Anon"):
            with self.subTest(record=record):
                self.assertEqual(metrics[f'marrowfen_requests_total{{record="{record}"}}'],
                                 int(stats[("Total", f"{record} requests")][0]))
                self.assertEqual(metrics[f'marrowfen_bytes_total{{record="{record}"}}'],
                                 int(stats[("Total", f"{record} bytes")][0]))
                for hour, value in enumerate(stats[("Hour", f"{record} requests")]):
                    self.assertEqual(metrics[f'marrowfen_requests_by_hour_total{{record="{record}",hour="{hour}"}}'],
                                     int(value))
                days = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]
                for day, value in enumerate(stats[("Day of Week", f"{record} bytes")]):
                    self.assertEqual(
                        metrics[f'marrowfen_bytes_by_weekday_total{{record="{record}",weekday="{days[day]}"}}'],
                        int(value))
        self.assertEqual(metrics["marrowfen_dns_lookups_running"], int(stats[("DnsRunning", "0")][0]))
        self.assertGreaterEqual(metrics["marrowfen_uptime_seconds"], 0)

    def test_other_machines_without_login_are_refused(self):
        status, _, _ = support.http_get(stack.frontend.url + "metrics", source="127.0.0.6")
        self.assertEqual(status, 403)


class PeersTest(unittest.TestCase):
    def test_shows_the_network_and_registers_on_demand(self):
        d = stack.page("peers.php")
        self.assertEqual(d.find_element(By.ID, "peer-state").get_attribute("data-on"), "0")
        d.find_element(By.ID, "register").click()
        support.wait_for(lambda: d.find_elements(By.ID, "flash-ok") or d.find_elements(By.ID, "flash-error"), 10)
        text = (d.find_elements(By.ID, "flash-ok") or d.find_elements(By.ID, "flash-error"))[0].text
        self.assertRegex(text, "Proxy (registration started|already registering)")
        self.assertEqual(stack.problems(), [])


if __name__ == "__main__":
    unittest.main()
