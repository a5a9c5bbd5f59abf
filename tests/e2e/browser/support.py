"""Shared pieces of the browser tests: a temporary program directory with the
built daemon, the front end under PHP's built-in server, stand-in origins on
127.0.0.2 and above, and one headless Chromium per test module."""

import atexit
import base64
import hashlib
import json
import http.server
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BINARY = os.environ.get("MARROWFEN_BINARY", os.path.join(REPO, "build", "marrowfen"))
FRONTEND = os.path.join(REPO, "frontend")
PHP_ERROR_WORDS = ("Warning:", "Notice:", "Deprecated:", "Fatal error:", "Parse error:")


_handed_out = set()
# Whatever a failed setUpModule leaves running (unittest then skips the
# tear-down) goes when the test run ends.
_running = []


@atexit.register
def _stop_leftovers():
    for item in reversed(_running):
        try:
            item.cleanup() if isinstance(item, Proxy) else item.stop()
        except Exception:  # noqa: BLE001 - best effort at exit
            pass


def free_port(addr="127.0.0.1"):
    # A port handed out is bound only later (the front end's, the daemon's):
    # never hand it out twice, and pick it below the range the kernel gives
    # outgoing connections, which would otherwise take it meanwhile.
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(200 if low > 11024 else 0):
        port = random.randrange(10000, low)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    while True:
        with socket.socket() as s:
            s.bind((addr, 0))
            port = s.getsockname()[1]
        if port not in _handed_out:
            _handed_out.add(port)
            return port


def wait_for(condition, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(interval)


# For a browser that goes through the proxy: only the test's own hosts are
# served, so the browser's background requests never reach a name lookup.
TEST_HOSTS_ONLY_RULE = ("        array(array('Url Regex', 'is not', '^http://(127[.]0[.]0[.][0-9]+|[a-z0-9.-]+[.]invalid)[:/]'),"
                        " 'Block', 'not a test host'),\n")


def config_text(port, our_url, extra_settings="", rules=""):
    return (
        "<?php\n$config = array(\n"
        f"    'port' => '{port}',\n"
        f"    'ourUrl' => '{our_url}',\n"
        "    'pid_file' => 'marrowfen.pid',\n"
        # The stand-in origins listen on 127.0.0.2 and above.
        "    'loopbackTargets' => '127.0.0.0/8',\n"
        f"{extra_settings}"
        "    'access' => array(\n"
        f"{rules}"
        "    ),\n);\n?>\n"
    )


def close_with_reset(sock):
    # The proxy closed first; a reset from our side spares its port the
    # TIME_WAIT that would keep a restarted proxy from binding it.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def _exchange_http10(port, request_line, timeout):
    """Raw reply to one HTTP/1.0 request sent to the proxy port; None when
    nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"{request_line}\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            close_with_reset(s)
            return data
    except OSError:
        return None


def internal_command(port, path, timeout=3.0):
    """Sends an internal command to the daemon; the raw reply or None."""
    data = _exchange_http10(port, f"GET http://marrowfen{path} HTTP/1.0", timeout)
    return None if data is None else data.decode("utf-8", "replace")


def fetch_via_proxy(port, url, timeout=10.0):
    """(status, body) of an HTTP/1.0 GET through the proxy; (None, "") when
    nothing answers."""
    data = _exchange_http10(port, f"GET {url} HTTP/1.0", timeout)
    if data is None:
        return None, ""
    head, _, body = data.partition(b"\r\n\r\n")
    fields = head.split(b" ", 2)
    if len(fields) < 2 or not fields[1].isdigit():
        return None, ""
    return int(fields[1]), body.decode("utf-8", "replace")


class Proxy:
    """The built daemon in a temporary program directory: a link to the
    binary, cache/config.php and cache/startWanted.txt."""

    def __init__(self, config_builder):
        self.dir = tempfile.mkdtemp(prefix="marrowfen-browser-")
        os.mkdir(self.cache_path())
        os.symlink(BINARY, os.path.join(self.dir, "marrowfen"))
        blocklist = os.path.join(os.path.dirname(BINARY), "marrowfen-blocklist")
        if os.path.exists(blocklist):
            os.symlink(blocklist, os.path.join(self.dir, "marrowfen-blocklist"))
        self.config_builder = config_builder
        _running.append(self)
        self.port = free_port()
        self.write_cache_file("config.php", config_builder(self.port))
        self.write_cache_file("startWanted.txt", "")
        self.process = None

    def cache_path(self, name=""):
        return os.path.join(self.dir, "cache", name) if name else os.path.join(self.dir, "cache")

    def write_cache_file(self, name, text):
        with open(self.cache_path(name), "w", encoding="utf-8") as f:
            f.write(text)

    def write_config(self, text):
        """Replaces config.php so that the running daemon reads it: its
        modification time must grow past the last one it saw."""
        path = self.cache_path("config.php")
        before = os.stat(path).st_mtime if os.path.exists(path) else 0
        self.write_cache_file("config.php", text)
        stamp = max(time.time(), before + 1)
        os.utime(path, (stamp, stamp))

    def read_cache_file(self, name):
        try:
            with open(self.cache_path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def running(self):
        reply = internal_command(self.port, "/ping", timeout=1.0)
        return bool(reply) and "pinged" in reply

    def start(self):
        first = self.process is None
        for attempt in range(3):
            self.process = subprocess.Popen([os.path.join(self.dir, "marrowfen")], cwd=self.dir,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            taken = lambda: "to become available" in self.read_cache_file("marrowfen.log")
            wait_for(lambda: self.running() or taken(), 20)
            if self.running():
                return
            if not (first and taken() and attempt < 2):
                break
            # Between free_port() and the daemon's bind the port can go to
            # another program's outgoing connection: take another one.
            self.process.kill()
            self.process.wait()
            # Else the next try reads this one's wait as its own.
            self.write_cache_file("marrowfen.log", "")
            self.port = free_port()
            self.write_cache_file("config.php", self.config_builder(self.port))
        self.process.kill()
        self.process.wait()
        raise RuntimeError("the daemon did not start: " + self.read_cache_file("marrowfen.log"))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        # A daemon started from the front end detached from us.
        if self.running():
            subprocess.run([os.path.join(self.dir, "marrowfen"), "-shutdown"], cwd=self.dir,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
            wait_for(lambda: not self.running(), 20)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Frontend:
    """PHP's built-in web server on a free port, warnings shown in the pages
    (the tests look for them) and logged."""

    def __init__(self, program_dir, port=None):
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        self.log_path = os.path.join(program_dir, "php-server.log")
        env = dict(os.environ, MARROWFEN_DIR=program_dir, PHP_CLI_SERVER_WORKERS="4")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            ["php", "-d", "display_errors=1", "-d", "error_reporting=-1", "-d", "log_errors=1",
             "-S", f"127.0.0.1:{self.port}", "-t", FRONTEND, os.path.join(FRONTEND, "router.php")],
            cwd=FRONTEND, env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False

        _running.append(self)
        if not wait_for(up, 10):
            raise RuntimeError("the front end did not start")

    def php_errors(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return [line for line in f if any(word in line for word in PHP_ERROR_WORDS)]

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(10)
        self.log.close()


class Origin:
    """A stand-in web server on 127.0.0.N answering every GET with a small
    page, counting the requests."""

    def __init__(self, host="127.0.0.2", body="hello from the origin"):
        self.requests = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origin.requests.append(self.path)
                data = (body + " " + self.path).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        self.host = host
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SilentOrigin:
    """Accepts connections on 127.0.0.N and never answers."""

    def __init__(self, host="127.0.0.3"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except OSError:
                pass

    def stop(self):
        self.running = False
        self.thread.join()
        for c in self.held:
            c.close()
        self.sock.close()


class FullBacklog:
    """A listener on 127.0.0.N that accepts nothing and whose queue is full,
    so further connects get no answer at all and time out."""

    def __init__(self, host="127.0.0.8"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(0)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex((host, self.port))
            self.fillers.append(c)

    def stop(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


class ClosedPort:
    """A port on 127.0.0.N that is bound but not listening: connects are refused."""

    def __init__(self, host="127.0.0.2"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.host = host
        self.port = self.sock.getsockname()[1]

    def stop(self):
        self.sock.close()


def browser(proxy_port=None, pac_url=None):
    """Headless Chromium with a fresh profile. With a proxy port every
    address except 127.0.0.1 (the front end) goes through the proxy."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="marrowfen-chromium-")
    for arg in ("--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                "--disable-extensions", "--window-size=1280,1000", f"--user-data-dir={profile}",
                # Keep the browser's own traffic (sign-in, autofill, updates, time
                # checks) off the proxy under test.
                "--no-default-browser-check", "--disable-default-apps", "--disable-domain-reliability",
                "--disable-client-side-phishing-detection", "--disable-component-extensions-with-background-pages",
                "--disable-features=AutofillServerCommunication,OptimizationHints,NetworkTimeServiceQuerying,"
                "MediaRouter,Translate,SafeBrowsing,InterestFeedContentSuggestions,SignInProfileCreation",
                "--metrics-recording-only", "--safebrowsing-disable-auto-update", "--no-pings"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if proxy_port:
        # Everything but the front end through the proxy, loopback included;
        # the test's config blocks what the browser sends on its own.
        options.add_argument(f"--proxy-server=http://127.0.0.1:{proxy_port}")
        options.add_argument("--proxy-bypass-list=<-loopback>;127.0.0.1")
    else:
        # The browser's own traffic (sign-in, updates, search preconnects) to
        # a closed port, so that nothing leaves the loopback.
        pac_url = pac_url or ("data:application/x-ns-proxy-autoconfig;base64," + base64.b64encode(
            b"function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:9'; }").decode())
        options.add_argument(f"--proxy-pac-url={pac_url}")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    driver.profile_dir = profile
    return driver


def quit_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver.profile_dir, ignore_errors=True)


def page_has_php_error(driver):
    text = driver.find_element("tag name", "body").text if driver.find_elements("tag name", "body") else ""
    return [word for word in PHP_ERROR_WORDS if word in text]


ADMIN_PASSWORD = "test password 1"


def login(driver, frontend, password=ADMIN_PASSWORD):
    """Logs in, setting the password first when none is set yet."""
    driver.get(frontend.url + "login.php")
    driver.find_element("id", "password").send_keys(password)
    if driver.find_elements("id", "again"):
        driver.find_element("id", "again").send_keys(password)
    driver.find_element("id", "login").click()
    wait_for(lambda: "login.php" not in driver.current_url, 10)


def http_get(url, source=None, cookie=None):
    """(status, headers, body) of one GET without following redirects."""
    import http.client
    import urllib.parse
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10,
                                      source_address=(source, 0) if source else None)
    headers = {"Cookie": cookie} if cookie else {}
    conn.request("GET", parts.path + ("?" + parts.query if parts.query else ""), headers=headers)
    r = conn.getresponse()
    body = r.read().decode("utf-8", "replace")
    conn.close()
    return r.status, dict(r.getheaders()), body


def http_post(url, fields, source=None, cookie=None):
    import http.client
    import urllib.parse
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10,
                                      source_address=(source, 0) if source else None)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookie:
        headers["Cookie"] = cookie
    conn.request("POST", parts.path, body=urllib.parse.urlencode(fields), headers=headers)
    r = conn.getresponse()
    body = r.read().decode("utf-8", "replace")
    conn.close()
    return r.status, dict(r.getheaders()), body


def session_cookie(driver):
    c = driver.get_cookie("marrowfen_admin")
    return f"marrowfen_admin={c['value']}" if c else None


class Stack:
    """The daemon, the front end and a logged-in browser for one test module."""

    def __init__(self, extra_settings="", rules="", browser_via_proxy=False):
        fe_port = free_port()
        self.proxy = Proxy(lambda port: config_text(port, f"http://127.0.0.1:{fe_port}/", extra_settings, rules))
        self.frontend = Frontend(self.proxy.dir, fe_port)
        self.proxy.start()
        self.driver = browser(proxy_port=self.proxy.port if browser_via_proxy else None)
        login(self.driver, self.frontend)

    def page(self, name):
        self.driver.get(self.frontend.url + name)
        return self.driver

    def problems(self):
        return page_has_php_error(self.driver) + self.frontend.php_errors()

    def stop(self):
        quit_browser(self.driver)
        self.proxy.cleanup()
        self.frontend.stop()


def click_and_wait(driver, element, timeout=30):
    """Clicks a button or link that loads a new page and waits until the old
    page is gone, so that nothing of it is mistaken for the answer."""
    from selenium.common.exceptions import WebDriverException

    def gone():
        try:
            element.is_enabled()
            return False
        except WebDriverException:
            # Stale, or (while the new page replaces it) "does not belong to
            # the document": either way the old page has left.
            return True

    def loaded():
        try:
            return driver.execute_script("return document.readyState") == "complete"
        except WebDriverException:
            return False

    element.click()
    if not (wait_for(gone, timeout) and wait_for(loaded, timeout)):
        raise TimeoutError("the page did not change after the click")
