"""Administration pages: login, CSRF tokens, status with start and stop."""

import os
import unittest

from selenium.webdriver.common.by import By

import support

proxy = frontend = driver = origin = None
ADMIN_PAGES = ["index.php", "settings.php", "rules.php", "blocklists.php", "configtext.php", "stats.php", "logs.php", "peers.php"]


def setUpModule():
    global proxy, frontend, driver, origin
    fe_port = support.free_port()
    proxy = support.Proxy(lambda port: support.config_text(port, f"http://127.0.0.1:{fe_port}/"))
    frontend = support.Frontend(proxy.dir, fe_port)
    origin = support.Origin("127.0.0.4")
    proxy.start()
    driver = support.browser()
    support.login(driver, frontend)


def tearDownModule():
    if driver:
        support.quit_browser(driver)
    if proxy:
        proxy.cleanup()
    for item in (frontend, origin):
        if item:
            item.stop()


def assert_clean(test):
    test.assertEqual(support.page_has_php_error(driver), [])
    test.assertEqual(frontend.php_errors(), [])


class LoginTest(unittest.TestCase):
    def test_every_admin_page_redirects_to_the_login_without_a_session(self):
        for page in ADMIN_PAGES:
            with self.subTest(page=page):
                status, headers, _ = support.http_get(frontend.url + page)
                self.assertEqual(status, 303)
                self.assertEqual(headers.get("Location"), "login.php?next=" + page)

    def test_session_cookie_is_http_only_and_same_site(self):
        cookie = driver.get_cookie("marrowfen_admin")
        self.assertIsNotNone(cookie)
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie.get("sameSite"), "Strict")
        self.assertIsNone(driver.execute_script("return document.cookie.match(/marrowfen_admin/);"))

    def test_wrong_password_is_refused(self):
        status, _, body = support.http_get(frontend.url + "index.php")
        self.assertEqual(status, 303)
        # A fresh browser-less client: fetch the form for a token, post a wrong password.
        status, headers, body = support.http_get(frontend.url + "login.php")
        cookie = headers["Set-Cookie"].split(";")[0]
        token = body.split('name="csrf" value="')[1].split('"')[0]
        status, _, body = support.http_post(frontend.url + "login.php", {"csrf": token, "password": "wrong"},
                                            cookie=cookie)
        self.assertIn("Wrong password", body)
        self.assertEqual(support.http_get(frontend.url + "index.php", cookie=cookie)[0], 303)

    def test_password_is_set_only_from_the_local_machine(self):
        empty = support.tempfile.mkdtemp(prefix="marrowfen-empty-")
        os.mkdir(os.path.join(empty, "cache"))
        other = support.Frontend(empty)
        try:
            status, headers, body = support.http_get(other.url + "login.php", source="127.0.0.6")
            self.assertIn('id="setup-refused"', body)
            cookie = headers["Set-Cookie"].split(";")[0]
            token = support.http_get(other.url + "login.php", cookie=cookie)[2] \
                .split('name="csrf" value="')[1].split('"')[0]
            status, _, body = support.http_post(other.url + "login.php",
                                                {"csrf": token, "password": "remote pass 1", "again": "remote pass 1"},
                                                source="127.0.0.6", cookie=cookie)
            self.assertIn("only be set from the proxy", body)
            self.assertFalse(os.path.exists(os.path.join(empty, "cache", "admin-password.txt")))
        finally:
            other.stop()
            support.shutil.rmtree(empty, ignore_errors=True)

    def test_password_file_holds_only_a_hash(self):
        with open(proxy.cache_path("admin-password.txt")) as f:
            stored = f.read()
        self.assertNotIn(support.ADMIN_PASSWORD, stored)
        self.assertTrue(stored.startswith("$2y$") or stored.startswith("$argon"))
        self.assertEqual(os.stat(proxy.cache_path("admin-password.txt")).st_mode & 0o077, 0)


class CsrfTest(unittest.TestCase):
    def test_form_without_token_is_refused(self):
        driver.get(frontend.url + "index.php")
        self.assertEqual(driver.find_element(By.ID, "proxy-state").get_attribute("data-state"), "running")
        driver.execute_script("document.querySelector('#control input[name=csrf]').remove();")
        driver.find_element(By.ID, "stop").click()
        support.wait_for(lambda: driver.find_elements(By.ID, "csrf-refused"), 10)
        self.assertTrue(driver.find_elements(By.ID, "csrf-refused"))
        self.assertTrue(proxy.running())

    def test_form_with_a_wrong_token_is_refused(self):
        cookie = support.session_cookie(driver)
        status, _, body = support.http_post(frontend.url + "index.php", {"csrf": "0" * 64, "action": "stop"},
                                            cookie=cookie)
        self.assertEqual(status, 403)
        self.assertTrue(proxy.running())


class StatusTest(unittest.TestCase):
    def state(self):
        return driver.find_element(By.ID, "proxy-state").get_attribute("data-state")

    def test_stop_and_start_from_the_page(self):
        self.assertEqual(support.fetch_via_proxy(proxy.port, origin.url("/before"))[0], 200)
        driver.get(frontend.url + "index.php")
        self.assertEqual(self.state(), "running")
        self.assertNotEqual(driver.find_element(By.ID, "uptime").text, "-")
        driver.find_element(By.ID, "stop").click()
        support.wait_for(lambda: driver.find_elements(By.ID, "start"), 30)
        self.assertEqual(self.state(), "stopped")
        self.assertFalse(proxy.running())
        self.assertFalse(os.path.exists(proxy.cache_path("startWanted.txt")))
        assert_clean(self)
        # Every page copes with a proxy that does not run.
        for page, marker in (("stats.php", "not-running"), ("peers.php", "registration"), ("logs.php", "log-filter"),
                             ("settings.php", "settings-form"), ("rules.php", "rule-editor")):
            driver.get(frontend.url + page)
            self.assertTrue(driver.find_elements(By.ID, marker), page)
            assert_clean(self)
        self.assertIn("marrowfen_up 0", support.http_get(frontend.url + "metrics")[2])

        driver.get(frontend.url + "index.php")

        driver.find_element(By.ID, "start").click()
        support.wait_for(lambda: driver.find_elements(By.ID, "stop"), 30)
        self.assertEqual(self.state(), "running", driver.find_element(By.TAG_NAME, "main").text)
        self.assertTrue(os.path.exists(proxy.cache_path("startWanted.txt")))
        status, body = support.fetch_via_proxy(proxy.port, origin.url("/after"))
        self.assertEqual(status, 200)
        self.assertIn("/after", body)
        # The proxy started from the page holds none of the web server's sockets.
        pid = int(proxy.read_cache_file("marrowfen.pid").strip())
        fds = os.listdir(f"/proc/{pid}/fd")
        inodes = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in fds}
        listening = listening_inodes(frontend.port)
        self.assertFalse(inodes & listening)
        assert_clean(self)

    def test_port_change_keeps_the_running_proxy_in_hand(self):
        old_port, new_port = proxy.port, support.free_port()
        config = proxy.read_cache_file("config.php")
        proxy.write_cache_file("config.php", config.replace(f"'port' => '{old_port}'", f"'port' => '{new_port}'"))
        # The running proxy keeps its port until it is restarted.
        driver.get(frontend.url + "index.php")
        self.assertEqual(self.state(), "running")
        self.assertIn(str(old_port), driver.find_element(By.ID, "status").text)
        driver.find_element(By.ID, "restart").click()
        support.wait_for(lambda: driver.find_elements(By.ID, "flash-ok") or driver.find_elements(By.ID, "flash-error"),
                         40)
        self.assertEqual(self.state(), "running", driver.find_element(By.TAG_NAME, "main").text)
        proxy.port = new_port
        self.assertTrue(proxy.running())
        self.assertIsNone(support.internal_command(old_port, "/ping", timeout=1))
        self.assertEqual(support.fetch_via_proxy(new_port, origin.url("/moved"))[0], 200)
        assert_clean(self)

    def test_one_request_count_web_and_socks_alike(self):
        def statistics():
            raw = support.internal_command(proxy.port, "/stats").split("\r\n\r\n", 1)[1]
            fields = dict(line.split(",", 2)[1:] for line in raw.splitlines() if line.startswith("Total,"))
            return int(fields["Total requests"]) + int(fields["Non Web requests"])

        def logged():
            return len([line for line in proxy.read_cache_file("access.log").splitlines() if line])

        before, lines = statistics(), logged()
        self.assertEqual(support.fetch_via_proxy(proxy.port, origin.url("/counted"))[0], 200)
        # A SOCKS 4 connect: logged like a web request, counted under Non Web.
        with support.socket.create_connection(("127.0.0.1", proxy.port)) as s:
            address = bytes(int(part) for part in origin.host.split("."))
            s.sendall(b"\x04\x01" + origin.port.to_bytes(2, "big") + address + b"\x00")
            self.assertEqual(s.recv(8)[:2], b"\x00\x5a")
        self.assertTrue(support.wait_for(lambda: statistics() == before + 2, 10), (before, statistics()))
        # Asking for /stats keeps the daemon from the idle pass that writes out the log.
        self.assertTrue(support.wait_for(lambda: logged() == lines + 2, 10), proxy.read_cache_file("access.log"))
        driver.get(frontend.url + "index.php")
        self.assertEqual(int(driver.find_element(By.ID, "requests").text), statistics())
        self.assertEqual([row.text.split("\n")[0] for row in driver.find_elements(By.CSS_SELECTOR, "#status td:first-child")
                          if "Request" in row.text], ["Requests"])
        assert_clean(self)


class BadParameterTest(unittest.TestCase):
    CASES = [
        ("logs.php?page=99999999999999999999", "page"),
        ("logs.php?page=-1", "page"),
        ("logs.php?page=0", "page"),
        ("logs.php?page=two", "page"),
        ("logs.php?page=1e3", "page"),
        ("logs.php?page[]=1", "page"),
        ("logs.php?page=5000", "no page 5000"),
        ("logs.php?per=4", "per"),
        ("logs.php?per=1001", "per"),
        ("logs.php?per=%20", "per"),
        ("rules.php?page=99999999999999999999", "page"),
        ("rules.php?page=7", "no page 7"),
        ("rules.php?edit=-1", "edit"),
        ("rules.php?edit=12", "no rule 12"),
        ("diagconnect.php?host=example.invalid&port=99999", "port"),
        ("diagconnect.php?host=example.invalid&port=-80", "port"),
    ]

    def test_out_of_range_parameters_get_a_400_page(self):
        cookie = support.session_cookie(driver)
        for query, words in self.CASES:
            with self.subTest(query=query):
                status, _, body = support.http_get(frontend.url + query, cookie=cookie)
                self.assertEqual(status, 400, body)
                self.assertIn(words, body)
        for query in ("logs.php?page=1&per=5", "rules.php?page=1", "diagconnect.php"):
            with self.subTest(query=query):
                self.assertEqual(support.http_get(frontend.url + query, cookie=cookie)[0], 200)
        assert_clean(self)


def listening_inodes(port):
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    found.add(f"socket:[{fields[9]}]")
    return found


if __name__ == "__main__":
    unittest.main()
