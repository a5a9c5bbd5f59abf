"""Administration pages: login, CSRF tokens, status with start and stop."""

import os
import unittest

from selenium.webdriver.common.by import By

import support

proxy = frontend = driver = origin = None
ADMIN_PAGES = ["index.php", "settings.php", "rules.php", "blocklists.php", "stats.php", "logs.php", "peers.php"]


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

    def test_requests_today_counts_the_access_log(self):
        support.fetch_via_proxy(proxy.port, origin.url("/counted"))
        self.assertTrue(support.wait_for(lambda: "/counted" in proxy.read_cache_file("access.log"), 10))
        lines = [l for l in proxy.read_cache_file("access.log").splitlines() if l]
        driver.get(frontend.url + "index.php")
        self.assertEqual(int(driver.find_element(By.ID, "requests-today").text), len(lines))


def listening_inodes(port):
    found = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                found.add(f"socket:[{fields[9]}]")
    return found


if __name__ == "__main__":
    unittest.main()
