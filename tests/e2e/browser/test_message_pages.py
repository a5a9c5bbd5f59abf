"""The proxy's message pages with their companions from the front end: style
sheet, pictures, the diagnosis pages they link to, and the auto-config file."""

import os
import unittest
import urllib.request

from selenium.webdriver.common.by import By

import support

proxy = frontend = driver = origin = silent = closed = None


def setUpModule():
    global proxy, frontend, driver, origin, silent, closed
    fe_port = support.free_port()
    rules = ("        array(array('Host', 'is', 'blocked.invalid'), 'Block', 'Blocked by the test rule'),\n"
             + support.TEST_HOSTS_ONLY_RULE)
    proxy = support.Proxy(lambda port: support.config_text(
        port, f"http://127.0.0.1:{fe_port}/", "    'timeOutSeconds' => '2',\n", rules))
    frontend = support.Frontend(proxy.dir, fe_port)
    origin = support.Origin("127.0.0.2")
    silent = support.SilentOrigin("127.0.0.3")
    closed = support.ClosedPort("127.0.0.2")
    proxy.start()
    driver = support.browser(proxy_port=proxy.port)


def tearDownModule():
    for item in (driver,):
        if item:
            support.quit_browser(item)
    for item in (proxy,):
        if item:
            item.cleanup()
    for item in (frontend, origin, silent, closed):
        if item:
            item.stop()


class MessagePageTest(unittest.TestCase):
    def assert_no_php_errors(self):
        self.assertEqual(support.page_has_php_error(driver), [])
        self.assertEqual(frontend.php_errors(), [])

    def assert_styled_with_picture(self, picture):
        img = support.wait_for(lambda: driver.execute_script(
            "var i = document.querySelector('td.etd img');"
            "return i && i.complete ? [i.naturalWidth, i.src] : null;"), 10)
        self.assertIsNotNone(img, driver.page_source)
        width, src = img
        self.assertGreater(width, 0, src)
        self.assertEqual(src, frontend.url + picture)
        # The style sheet came from the front end and applies to the page.
        padding = driver.execute_script(
            "return getComputedStyle(document.querySelector('td.etd')).paddingLeft;")
        self.assertEqual(padding, "18px")
        sheets = driver.execute_script(
            "return Array.from(document.styleSheets).map(function (s) { return s.href; });")
        self.assertIn(frontend.url + "marrowfen.css", sheets)

    def follow(self, link_text):
        driver.find_element(By.PARTIAL_LINK_TEXT, link_text).click()
        return support.wait_for(lambda: driver.find_elements(By.ID, "outcome"), 15)[0]

    def test_unknown_host_links_to_dns_diagnosis(self):
        driver.get("http://no-such-host.invalid/some/page")
        self.assertIn("Could not find: no-such-host.invalid", driver.page_source)
        self.assert_styled_with_picture("img/question.jpg")
        outcome = self.follow("Diagnose DNS")
        self.assertTrue(driver.current_url.startswith(frontend.url + "diagdns.php?host="))
        self.assertEqual(outcome.get_attribute("data-outcome"), "failed")
        self.assertIn("no-such-host.invalid", outcome.text)
        self.assert_no_php_errors()

    def test_refused_port_links_to_connect_diagnosis(self):
        driver.get(f"http://{closed.host}:{closed.port}/")
        self.assertIn("Could not connect", driver.page_source)
        self.assert_styled_with_picture("img/question.jpg")
        outcome = self.follow("Diagnose Connection")
        self.assertEqual(outcome.get_attribute("data-outcome"), "refused")
        self.assertIn(f"port {closed.port}", outcome.text)
        self.assert_no_php_errors()

    def test_time_out_shows_its_own_picture(self):
        driver.get(f"http://{silent.host}:{silent.port}/slow")
        self.assertIn("Timed out", driver.page_source)
        self.assert_styled_with_picture("img/timed_out.jpg")
        # The silent origin accepts, so the diagnosis connects.
        outcome = self.follow("Diagnose Connection")
        self.assertEqual(outcome.get_attribute("data-outcome"), "connected")
        self.assert_no_php_errors()

    def test_blocked_page_is_styled_without_asking_the_site(self):
        driver.get("http://blocked.invalid/")
        self.assertIn("Blocked by the test rule", driver.page_source)
        self.assert_styled_with_picture("img/question.jpg")

    def test_page_of_a_reachable_origin_is_not_touched(self):
        driver.get(origin.url("/fine"))
        self.assertIn("hello from the origin /fine", driver.page_source)
        # Nothing of the front end was asked of the origin.
        self.assertEqual(origin.requests.count("/marrowfen.css"), 0)


class DiagnosisPageTest(unittest.TestCase):
    def outcome(self, query):
        driver.get(frontend.url + query)
        self.assertEqual(support.page_has_php_error(driver), [])
        return driver.find_element(By.ID, "outcome")

    def test_lookup_of_a_known_name_lists_its_address(self):
        outcome = self.outcome("diagdns.php?host=localhost")
        self.assertEqual(outcome.get_attribute("data-outcome"), "found")
        self.assertIn("127.0.0.1", driver.find_element(By.ID, "addresses").text)

    def test_connect_to_a_listening_port(self):
        outcome = self.outcome(f"diagconnect.php?host={origin.host}&port={origin.port}")
        self.assertEqual(outcome.get_attribute("data-outcome"), "connected")

    def test_bad_input_is_refused_and_escaped(self):
        cases = [
            ("diagdns.php?host=%3Cscript%3Ealert(1)%3C/script%3E", "invalid"),
            ("diagconnect.php?host=%22%3E%3Cb%3Ex&port=80", "invalid"),
            ("diagconnect.php?host=example.invalid&port=99999", "invalid"),
            ("diagconnect.php?host=example.invalid&port=%3Cb%3E", "invalid"),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                outcome = self.outcome(query)
                self.assertEqual(outcome.get_attribute("data-outcome"), expected)
                self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#outcome b b, script"), [])
                self.assertEqual(driver.find_element(By.NAME, "host").tag_name, "input")

    def test_connect_without_answer_times_out_after_five_seconds(self):
        backlog = support.FullBacklog("127.0.0.8")
        try:
            start = support.time.monotonic()
            outcome = self.outcome(f"diagconnect.php?host={backlog.host}&port={backlog.port}")
            elapsed = support.time.monotonic() - start
            self.assertEqual(outcome.get_attribute("data-outcome"), "timeout", outcome.text)
            self.assertGreater(elapsed, 4.5)
            self.assertLess(elapsed, 15)
        finally:
            backlog.stop()

    def test_probes_refuse_the_targets_the_proxy_refuses(self):
        for host in ("127.0.0.1", "localhost", "0.0.0.0"):
            with self.subTest(host=host):
                status, _, body = support.http_get(
                    frontend.url + f"diagconnect.php?host={host}&port={frontend.port}", source="127.0.0.11")
                self.assertEqual(status, 403)
                self.assertIn('data-outcome="refused-target"', body)

    def test_at_most_ten_probes_a_minute_per_address(self):
        def probe(source):
            return support.http_get(frontend.url + f"diagconnect.php?host={origin.host}&port={origin.port}",
                                    source=source)

        for i in range(10):
            status, _, body = probe("127.0.0.12")
            self.assertEqual(status, 200, i)
            self.assertIn('data-outcome="connected"', body)
        status, _, body = probe("127.0.0.12")
        self.assertEqual(status, 429)
        self.assertIn('data-outcome="too-many"', body)
        self.assertEqual(probe("127.0.0.13")[0], 200)

    def register(self, fe):
        support.login(driver, fe)
        driver.get(fe.url + "registerProxy.php")
        support.click_and_wait(driver, driver.find_element(By.ID, "register"))
        self.assertEqual(support.page_has_php_error(driver), [])
        return driver.find_element(By.ID, "outcome")

    def test_register_is_for_the_administrator_only(self):
        status, headers, _ = support.http_get(frontend.url + "registerProxy.php")
        self.assertEqual((status, headers.get("Location")), (303, "login.php?next=registerProxy.php"))
        status, _, _ = support.http_post(frontend.url + "registerProxy.php", {})
        self.assertEqual(status, 303)
        self.assertNotIn("registerProxy", proxy.read_cache_file("marrowfen.log"))

    def test_register_asks_the_proxy(self):
        outcome = self.register(frontend)
        self.assertIn(outcome.get_attribute("data-outcome"), ("200", "500"))
        self.assertRegex(outcome.text, "Proxy (registration started|already registering)")

    def test_register_without_a_running_proxy_says_so(self):
        empty = support.tempfile.mkdtemp(prefix="marrowfen-empty-")
        os.mkdir(os.path.join(empty, "cache"))
        with open(os.path.join(empty, "cache", "config.php"), "w") as f:
            f.write(support.config_text(support.free_port(), "http://127.0.0.1/"))
        other = support.Frontend(empty)
        try:
            self.assertEqual(self.register(other).get_attribute("data-outcome"), "not-running")
        finally:
            other.stop()
            support.shutil.rmtree(empty, ignore_errors=True)


class AutoConfigTest(unittest.TestCase):
    def test_pac_sends_web_traffic_through_the_proxy_and_local_traffic_direct(self):
        for name in ("proxy.pac", "wpad.dat"):
            with self.subTest(name=name):
                pac_browser = support.browser(pac_url=frontend.url + name)
                try:
                    before = proxy.read_cache_file("access.log").count(origin.url("/direct"))
                    pac_browser.get("http://marrowfen/ping")
                    self.assertIn("pinged", pac_browser.page_source)
                    pac_browser.get(origin.url("/direct"))
                    self.assertIn("hello from the origin /direct", pac_browser.page_source)
                    # Loopback went direct: a later request through the proxy is
                    # logged, the direct one before it is not.
                    marker = origin.url("/marker-" + name)
                    self.assertEqual(support.fetch_via_proxy(proxy.port, marker)[0], 200)
                    self.assertTrue(support.wait_for(lambda: marker in proxy.read_cache_file("access.log"), 10))
                    self.assertEqual(proxy.read_cache_file("access.log").count(origin.url("/direct")), before)
                finally:
                    support.quit_browser(pac_browser)

    def test_pac_proxies_spread_the_sites_and_a_dead_one_is_skipped(self):
        dead = support.free_port()
        config = proxy.read_cache_file("config.php")
        spread = config.replace("    'access' => array(",
                                f"    'pacProxies' => '127.0.0.1:{dead}, 127.0.0.1:{proxy.port}',\n    'access' => array(", 1)
        pac_browser = None
        try:
            proxy.write_config(spread)
            with urllib.request.urlopen(frontend.url + "proxy.pac", timeout=10) as answer:
                pac = answer.read().decode()
            hosts = [f"site{i}.invalid" for i in range(16)]
            answers = {h: driver.execute_script(
                "var shExpMatch = function() { return false; };\n" + pac
                + "\nreturn FindProxyForURL('http://' + arguments[0] + '/', arguments[0]);", h) for h in hosts}
            both = {f"PROXY 127.0.0.1:{dead}; PROXY 127.0.0.1:{proxy.port}",
                    f"PROXY 127.0.0.1:{proxy.port}; PROXY 127.0.0.1:{dead}"}
            self.assertLessEqual(set(answers.values()), both)
            self.assertEqual(set(answers.values()), both, "every proxy is first for some site")
            # A site whose first proxy is down reaches the next one.
            pac_browser = support.browser(pac_url=frontend.url + "proxy.pac")
            for first_dead in (True, False):
                host = next(h for h in hosts if answers[h].startswith(f"PROXY 127.0.0.1:{dead}") == first_dead)
                with self.subTest(host=host, first_dead=first_dead):
                    pac_browser.get(f"http://{host}/spread")
                    self.assertTrue(support.wait_for(
                        lambda: f"http://{host}/spread" in proxy.read_cache_file("access.log"), 10))
        finally:
            if pac_browser:
                support.quit_browser(pac_browser)
            proxy.write_config(config)


if __name__ == "__main__":
    unittest.main()
