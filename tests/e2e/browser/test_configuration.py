"""Settings and access rules edited in the browser, read by the running daemon."""

import os
import re
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import support

stack = origin = silent = None


def setUpModule():
    global stack, origin, silent
    stack = support.Stack()
    origin = support.Origin("127.0.0.5")
    silent = support.SilentOrigin("127.0.0.5")


def tearDownModule():
    for item in (stack, origin, silent):
        if item:
            item.stop()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def file_config():
    """The settings and rules of the live config.php as the front end's reader sees them."""
    out = support.subprocess.run(
        ["php", "-r", "require $argv[1]; echo json_encode(mf_config_parse(file_get_contents($argv[2])));",
         os.path.join(support.FRONTEND, "lib", "config.php"), stack.proxy.cache_path("config.php")],
        capture_output=True, text=True, check=True).stdout
    return support.json.loads(out)


def save_settings(values, tick=()):
    """Types the values and clicks the check boxes named in tick, then saves."""
    d = stack.page("settings.php")
    for key in tick:
        d.find_element(By.ID, "setting-" + key).click()
    for key, value in values.items():
        field = d.find_element(By.ID, "setting-" + key)
        field.clear()
        field.send_keys(value)
    support.click_and_wait(d, d.find_element(By.ID, "save"))
    return d


def socks_bind_reply():
    """The reply code of a SOCKS 5 BIND request to the proxy (7: not supported)."""
    with support.socket.create_connection(("127.0.0.1", stack.proxy.port), timeout=5) as sock:
        sock.sendall(b"\x05\x01\x00" + b"\x05\x02\x00\x01" + bytes([127, 0, 0, 5]) + (9).to_bytes(2, "big"))
        reply = b""
        while len(reply) < 4:
            more = sock.recv(4 - len(reply))
            if not more:
                break
            reply += more
        return reply[3] if len(reply) == 4 else None


def rule_rows():
    """[(type, op, value, action, argument)] of the first condition of each rule, in table order."""
    rows = []
    for tr in stack.driver.find_elements(By.CSS_SELECTOR, "#rules tr[data-rule]"):
        cells = tr.find_elements(By.TAG_NAME, "td")
        if len(cells) == 7:
            rows.append(tuple(c.text for c in cells[1:6]))
    return rows


def add_rule(conditions, action, argument):
    d = stack.page("rules.php")
    rows = d.find_elements(By.CSS_SELECTOR, "#rule-editor tr.condition-row")
    for row, (ctype, op, value) in zip(rows, conditions):
        selects = row.find_elements(By.TAG_NAME, "select")
        Select(selects[0]).select_by_value(ctype)
        Select(selects[1]).select_by_value(op)
        field = row.find_element(By.TAG_NAME, "input")
        field.clear()
        # send_keys cannot type every character; the value is set directly.
        d.execute_script("arguments[0].value = arguments[1];", field, value)
    Select(d.find_element(By.NAME, "action")).select_by_value(action)
    d.execute_script("arguments[0].value = arguments[1];", d.find_element(By.NAME, "argument"), argument)
    support.click_and_wait(d, d.find_element(By.ID, "save-rule"))
    return d


def rule_button(kind, index):
    return stack.driver.find_element(By.CSS_SELECTOR, f"button.rule-{kind}[data-index='{index}']")


def press(kind, index):
    support.click_and_wait(stack.driver, rule_button(kind, index))


class SettingsTest(unittest.TestCase):
    def test_form_shows_every_setting_with_meaning_and_default(self):
        d = stack.page("settings.php")
        for key in ("port", "ourUrl", "timeOutSeconds", "dataTimeOutSeconds", "idleTimeOutSeconds", "maxCacheMegs", "maxLogFileSize",
                    "maxLogRotate", "pid_file", "userAuthCmd", "anonProxy", "anonPort", "anonProxyHomeBase",
                    "anonProxyTimeout", "anonProxyMaxFails", "anonProxyFailAbort", "anonProxyBlockIntranet",
                    "loopbackTargets", "pacFallbackDirect", "pacProxies", "workers", "memoryCacheMegs",
                    "memoryCacheMaxKB", "listenAddress", "proxyProtocolFrom", "maxConnectionsPerAddress",
                    "maxLoginCommands", "socksBind"):
            with self.subTest(key=key):
                self.assertTrue(d.find_elements(By.ID, "setting-" + key))
        self.assertIn("500", d.find_element(By.ID, "settings-form").text)  # the cache default
        for key, default, meaning in (("workers", "1", "Read at start only"), ("memoryCacheMegs", "64", "0 switches"),
                                      ("memoryCacheMaxKB", "256", "served from their files only"),
                                      ("loopbackTargets", "none", "::1"), ("maxLoginCommands", "8", "at the same time"),
                                      ("socksBind", "off", "BIND")):
            with self.subTest(key=key):
                row = d.find_element(By.ID, "setting-" + key).find_element(By.XPATH, "ancestor::tr")
                cells = row.find_elements(By.TAG_NAME, "td")
                self.assertIn(meaning, cells[2].text)
                self.assertEqual(cells[3].text, default)
        self.assertTrue(d.find_elements(By.ID, "proxy-check-clean"))
        self.assertEqual(stack.problems(), [])

    def test_new_values_reach_the_running_proxy(self):
        save_settings({"maxCacheMegs": "123", "timeOutSeconds": "5"})
        d = stack.driver
        self.assertTrue(d.find_elements(By.ID, "flash-ok"), d.find_element(By.TAG_NAME, "main").text)
        self.assertTrue(d.find_elements(By.ID, "proxy-check-clean"))
        settings = file_config()["settings"]
        self.assertEqual(settings["maxCacheMegs"], "123")
        self.assertEqual(settings["timeOutSeconds"], "5")
        # Down from 60 seconds: a silent origin now gets its time-out page after
        # about 5 seconds, once the proxy has read the file (within 5 more).
        start = time.monotonic()
        status, body = support.fetch_via_proxy(stack.proxy.port, f"http://{silent.host}:{silent.port}/", timeout=40)
        self.assertIn("Timed out", body)
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual(stack.problems(), [])

    def test_new_settings_read_back_and_reach_the_running_proxy(self):
        saved = stack.proxy.read_cache_file("config.php")
        try:
            self.assertEqual(socks_bind_reply(), 7)
            values = {"proxyProtocolFrom": "10.0.0.0/24, fd00::/8", "maxConnectionsPerAddress": "50",
                      "loopbackTargets": "127.0.0.0/8, ::1"}
            d = save_settings(values, tick=("socksBind",))
            self.assertTrue(d.find_elements(By.ID, "flash-ok"), d.find_element(By.TAG_NAME, "main").text)
            self.assertTrue(d.find_elements(By.ID, "proxy-check-clean"), d.find_element(By.TAG_NAME, "main").text)
            d = stack.page("settings.php")
            for key, value in values.items():
                with self.subTest(key=key):
                    self.assertEqual(d.find_element(By.ID, "setting-" + key).get_attribute("value"), value)
            self.assertTrue(d.find_element(By.ID, "setting-socksBind").is_selected())
            settings = file_config()["settings"]
            self.assertEqual({key: settings.get(key) for key in [*values, "socksBind"]}, {**values, "socksBind": "1"})
            # The proxy reads the file within 5 seconds and then binds.
            self.assertTrue(support.wait_for(lambda: socks_bind_reply() == 0, 20, 0.2),
                            stack.proxy.read_cache_file("marrowfen.log"))
            self.assertEqual(stack.problems(), [])
        finally:
            stack.proxy.write_config(saved)

    def test_second_save_in_the_same_second_moves_the_time_forward(self):
        path = stack.proxy.cache_path("config.php")
        save_settings({"maxLogRotate": "4"})
        first = os.stat(path).st_mtime
        save_settings({"maxLogRotate": "3"})
        self.assertGreater(os.stat(path).st_mtime, first)
        self.assertEqual(file_config()["settings"]["maxLogRotate"], "3")

    def test_bad_values_are_refused_and_nothing_is_written(self):
        before = read_bytes(stack.proxy.cache_path("config.php"))
        cases = {"port": "70000", "timeOutSeconds": "2", "maxCacheMegs": "lots", "ourUrl": "javascript:alert(1)",
                 "pid_file": "../../etc/passwd", "workers": "65", "memoryCacheMegs": "-1",
                 "loopbackTargets": "127.0.0.2, 10.0.0.2"}
        for key, value in cases.items():
            with self.subTest(key=key):
                d = save_settings({key: value})
                errors = [e.get_attribute("data-key") for e in d.find_elements(By.CSS_SELECTOR, ".field-error")]
                self.assertEqual(errors, [key])
                self.assertEqual(read_bytes(stack.proxy.cache_path("config.php")), before)
        self.assertEqual(stack.problems(), [])

    def test_pac_falls_back_to_direct_only_when_asked(self):
        def pac():
            return support.http_get(stack.frontend.url + "proxy.pac")[2]

        self.assertIn(f'return "PROXY 127.0.0.1:{stack.proxy.port}";', pac())
        for checked, answer in ((True, f'"PROXY 127.0.0.1:{stack.proxy.port}; DIRECT"'),
                                (False, f'"PROXY 127.0.0.1:{stack.proxy.port}"')):
            with self.subTest(checked=checked):
                d = stack.page("settings.php")
                box = d.find_element(By.ID, "setting-pacFallbackDirect")
                if box.is_selected() != checked:
                    box.click()
                support.click_and_wait(d, d.find_element(By.ID, "save"))
                # The proxy's own check knows the front end's key.
                self.assertTrue(d.find_elements(By.ID, "proxy-check-clean"), d.find_element(By.TAG_NAME, "main").text)
                self.assertIn("return " + answer + ";", pac())

    def test_check_of_the_proxy_leaves_its_log_alone(self):
        stack.proxy.write_cache_file("marrowfen.log", stack.proxy.read_cache_file("marrowfen.log") + "marker line\n")
        save_settings({"dataTimeOutSeconds": "301"})
        self.assertIn("marker line", stack.proxy.read_cache_file("marrowfen.log"))


class HandEditedFileTest(unittest.TestCase):
    HAND = """<?php
# edited by hand
$config = array (
  'port'=>"%d" ,     'colour' => 'blue',   // unknown key
    'timeOutSeconds'
        =>   '60',
  /* rules */ 'access'=>array(
   array( array( "Host","is", "ads.example" ), array('Url Path','is not','/ok/'), 'Block' , "No ads" ),
   array(array('Time','is','9:00-17:30'),'And..',''),array(array('Day of Week','is not','Sat'),'No cache',''),
  ),
  'maxLogRotate' => '3',
);
"""

    def test_is_shown_and_saved_without_losing_anything(self):
        saved = stack.proxy.read_cache_file("config.php")
        try:
            stack.proxy.write_config(self.HAND % stack.proxy.port)
            before = file_config()
            stack.page("rules.php")
            self.assertEqual(len(rule_rows()), 3)
            self.assertEqual(rule_rows()[0], ("Host", "is", "ads.example", "Block", "No ads"))
            d = save_settings({"maxCacheMegs": "77"})
            self.assertEqual([li.text for li in d.find_elements(By.CSS_SELECTOR, "#kept li")], ["colour", "blue"])
            after = file_config()
            self.assertEqual(after["rules"], before["rules"])
            self.assertEqual(after["extra"], ["colour", "blue"])
            self.assertEqual(after["settings"]["maxLogRotate"], "3")
            self.assertEqual(after["settings"]["maxCacheMegs"], "77")
            self.assertEqual(stack.problems(), [])
        finally:
            stack.proxy.write_config(saved)


class BrokenFileTest(unittest.TestCase):
    """A file that does not read cleanly is shown with its line and never
    saved over; the text box repairs it, and later saves keep its comments."""

    CLEAN = """<?php
// edited by hand: keep this line
$config = array(
    'port' => '%d',
    'ourUrl' => '%s',   /* the front end */
    'pid_file' => 'marrowfen.pid',
    'access' => array(
        // guards the origin
        array(array('Host', 'is', 'kept.example'), 'Block', 'Kept by hand'),
    ),
);
"""

    def clean(self):
        return self.CLEAN % (stack.proxy.port, stack.frontend.url)

    def broken_cases(self):
        clean = self.clean()
        lines = clean.split("\n")
        return {
            "unclosed quote of ourUrl": (clean.replace(stack.frontend.url + "'", stack.frontend.url), 5),
            "unbalanced array(": (clean.replace("'Kept by hand'),", "'Kept by hand',"), 9),
            "cut short": ("\n".join(lines[:9]) + "\n", 7),
        }

    def setUp(self):
        self.saved = stack.proxy.read_cache_file("config.php")

    def tearDown(self):
        stack.proxy.write_config(self.saved)

    def post(self, page, fields):
        d = stack.driver
        token = d.find_element(By.NAME, "csrf").get_attribute("value")
        return support.http_post(stack.frontend.url + page, dict(fields, csrf=token),
                                 cookie=support.session_cookie(d))

    def test_is_shown_with_its_line_and_never_saved_over(self):
        path = stack.proxy.cache_path("config.php")
        for name, (text, line) in self.broken_cases().items():
            with self.subTest(name=name):
                stack.proxy.write_config(text)
                before = read_bytes(path)
                for page, save in (("settings.php", "save"), ("rules.php", "save-rule"), ("blocklists.php", "import")):
                    d = stack.page(page)
                    problems = d.find_element(By.ID, "config-problems").text
                    self.assertIn(f"Line {line}:", problems, page)
                    self.assertEqual([e.get_attribute("data-line") for e in
                                      d.find_elements(By.CSS_SELECTOR, "#config-text .line.bad")], [str(line)])
                    shown = [re.sub(r"^\s*\d+  ", "", e.text) for e in
                             d.find_elements(By.CSS_SELECTOR, "#config-text .line")]
                    self.assertEqual([l.strip() for l in shown], [l.strip() for l in text.rstrip("\n").split("\n")])
                    self.assertEqual(d.find_elements(By.ID, save), [], page)
                # Forms sent anyway are refused and the file stays as it was.
                stack.page("settings.php")
                for page, fields in (("settings.php", {"s[maxCacheMegs]": "9"}),
                                     ("rules.php", {"op": "delete", "index": "0",
                                                    "version": support.hashlib.sha1(before).hexdigest()}),
                                     ("blocklists.php", {"op": "remove", "label": "x"})):
                    self.post(page, fields)
                    self.assertEqual(read_bytes(path), before, page)
                d = stack.page("settings.php")
                self.assertIn("does not read cleanly", d.find_element(By.ID, "flash-error").text)
                d = stack.page("configtext.php")
                self.assertIn(f"Line {line}:", d.find_element(By.ID, "config-problems").text)
                support.click_and_wait(d, d.find_element(By.ID, "save-text"))
                self.assertIn("does not read cleanly", d.find_element(By.ID, "flash-error").text)
                self.assertEqual(read_bytes(path), before)
        self.assertEqual(stack.problems(), [])

    def test_repaired_as_text_then_saved_with_its_comments(self):
        broken, _ = self.broken_cases()["unclosed quote of ourUrl"]
        stack.proxy.write_config(broken)
        d = stack.page("configtext.php")
        box = d.find_element(By.ID, "config-edit")
        self.assertEqual(box.get_attribute("value"), broken)
        # A text the proxy's own check reports on is refused too.
        d.execute_script("arguments[0].value = arguments[1];", box, self.clean().replace("'pid_file'", "'pid_fiel'"))
        support.click_and_wait(d, d.find_element(By.ID, "save-text"))
        self.assertIn("Unknown setting", d.find_element(By.ID, "proxy-messages").text)
        self.assertEqual(stack.proxy.read_cache_file("config.php"), broken)

        box = d.find_element(By.ID, "config-edit")
        d.execute_script("arguments[0].value = arguments[1];", box, self.clean())
        support.click_and_wait(d, d.find_element(By.ID, "save-text"))
        self.assertTrue(d.find_elements(By.ID, "flash-ok"), d.find_element(By.TAG_NAME, "main").text)
        self.assertEqual(stack.proxy.read_cache_file("config.php"), self.clean())

        save_settings({"maxCacheMegs": "66"})
        add_rule([("Host", "is", "added.example")], "Block", "added")
        press("up", 1)
        text = stack.proxy.read_cache_file("config.php")
        for comment in ("// edited by hand: keep this line", "/* the front end */", "// guards the origin"):
            self.assertIn(comment, text)
        # The rule's comment moved with it.
        self.assertLess(text.index("added.example"), text.index("// guards the origin"))
        self.assertLess(text.index("// guards the origin"), text.index("kept.example"))
        self.assertEqual(file_config()["settings"]["maxCacheMegs"], "66")
        self.assertEqual(stack.problems(), [])


class RulesTest(unittest.TestCase):
    def tearDown(self):
        # Leave no rule behind for the next test.
        d = stack.page("rules.php")
        while d.find_elements(By.CSS_SELECTOR, "button.rule-delete"):
            support.click_and_wait(d, d.find_elements(By.CSS_SELECTOR, "button.rule-delete")[0])

    def test_block_rule_takes_effect_and_its_removal_too(self):
        url = origin.url("/guarded")
        # An earlier test may have just put back its file; the daemon looks
        # at it within 5 seconds.
        self.assertTrue(support.wait_for(lambda: support.fetch_via_proxy(stack.proxy.port, url)[0] == 200, 8))
        d = add_rule([("Host", "is", origin.host)], "Block", "Blocked from the browser test")
        self.assertTrue(d.find_elements(By.ID, "flash-ok"), d.find_element(By.TAG_NAME, "main").text)
        self.assertEqual(rule_rows(), [("Host", "is", origin.host, "Block", "Blocked from the browser test")])
        self.assertTrue(support.wait_for(lambda: support.fetch_via_proxy(stack.proxy.port, url)[0] == 403, 8))
        self.assertIn("Blocked from the browser test", support.fetch_via_proxy(stack.proxy.port, url)[1])

        press("delete", 0)
        self.assertTrue(d.find_elements(By.ID, "no-rules"))
        self.assertTrue(support.wait_for(lambda: support.fetch_via_proxy(stack.proxy.port, url)[0] == 200, 8))
        self.assertEqual(stack.problems(), [])

    def test_awkward_values_survive_the_round_trip(self):
        values = ["it's \"quoted\"", "back\\slash\\", "(paren) ) ((", "Grüße 日本", "?> <?php //"]
        for value in values:
            add_rule([("Url Path", "is not", value)], "Block", "arg " + value)
        self.assertEqual([r[2] for r in rule_rows()], values)
        self.assertEqual({r[1] for r in rule_rows()}, {"is not"})
        self.assertEqual([r[4] for r in rule_rows()], ["arg " + v for v in values])
        rules = file_config()["rules"]
        self.assertEqual([r["conditions"][0][2] for r in rules], values)
        # The proxy reads the file without complaint.
        self.assertTrue(stack.driver.find_elements(By.ID, "proxy-check-clean"))

    def test_edit_move_and_and_groups(self):
        add_rule([("Host", "is", "a.example"), ("Url", "is", "/x")], "And..", "")
        add_rule([("Day of Week", "is not", "Sun")], "Block", "weekdays only")
        add_rule([("User IP", "is", "10.0.0.0/8")], "Allow", "")
        d = stack.page("rules.php")
        groups = d.find_elements(By.CSS_SELECTOR, "#rules tr.group-start")
        self.assertEqual(len(groups), 2)  # the And.. rule and the one it joins form one group
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "#rules tr.group-member")), 1)

        press("up", 2)
        self.assertEqual([r[3] for r in rule_rows()], ["And..", "Allow", "Block"])
        press("down", 1)
        self.assertEqual([r[3] for r in rule_rows()], ["And..", "Block", "Allow"])

        support.click_and_wait(d, d.find_element(By.CSS_SELECTOR, "a.rule-edit[data-index='1']"))
        field = d.find_elements(By.CSS_SELECTOR, "#rule-editor tr.condition-row input")[0]
        self.assertEqual(field.get_attribute("value"), "Sun")
        field.clear()
        field.send_keys("Sat")
        support.click_and_wait(d, d.find_element(By.ID, "save-rule"))
        self.assertEqual(rule_rows()[1], ("Day of Week", "is not", "Sat", "Block", "weekdays only"))
        self.assertEqual(len(file_config()["rules"][0]["conditions"]), 2)
        self.assertEqual(stack.problems(), [])

    def test_proxy_messages_are_shown(self):
        d = add_rule([("Label", "is", "never-defined")], "Allow", "")
        messages = d.find_element(By.ID, "proxy-messages").text
        self.assertIn("Unknown label: never-defined", messages)

    def test_bad_rules_are_refused(self):
        cases = [
            ([("Port", "is", "80,443")], "Block", ""),
            ([("User IP", "is", "10.0.0.300")], "Block", ""),
            ([("Time", "is", "25:00")], "Block", ""),
            ([("Host", "is", "h.example")], "Label", ""),
            ([("User Auth", "is", "/bin/true %s %s")], "Allow", ""),
            ([("Host", "is", "h.example")], "Block", "x" * 9000),
        ]
        before = read_bytes(stack.proxy.cache_path("config.php"))
        for conditions, action, argument in cases:
            with self.subTest(conditions=conditions, action=action):
                d = add_rule(conditions, action, argument)
                self.assertTrue(d.find_elements(By.CSS_SELECTOR, ".form-error"))
                self.assertEqual(read_bytes(stack.proxy.cache_path("config.php")), before)

    def test_form_from_an_outdated_page_is_refused(self):
        d = stack.page("rules.php")
        config = stack.proxy.read_cache_file("config.php")
        stack.proxy.write_config(config.replace("'access' => array(",
                                                                  "'access' => array(\n        array(array('Host', 'is', 'late.example'), 'Allow', ''),"))
        d.execute_script("arguments[0].value = 'h.example';",
                         d.find_elements(By.CSS_SELECTOR, "#rule-editor tr.condition-row input")[0])
        Select(d.find_elements(By.CSS_SELECTOR, "#rule-editor tr.condition-row select")[0]).select_by_value("Host")
        support.click_and_wait(d, d.find_element(By.ID, "save-rule"))
        self.assertIn("changed since", d.find_element(By.ID, "flash-error").text)
        self.assertEqual([r[2] for r in rule_rows()], ["late.example"])


class LongRuleListTest(unittest.TestCase):
    def test_is_paged_searchable_and_edited_in_place(self):
        saved = stack.proxy.read_cache_file("config.php")
        rules = "".join(f"        array(array('Host', 'is', 'h{i}.blocked.example'), 'Block', ''),\n" for i in range(450))
        try:
            stack.proxy.write_config(support.config_text(stack.proxy.port, "http://127.0.0.1/", "",
                                                                           rules))
            d = stack.page("rules.php")
            self.assertEqual(d.find_element(By.ID, "rule-count").text, "450 rules")
            self.assertEqual(len(rule_rows()), 200)
            support.click_and_wait(d, d.find_element(By.ID, "later-rules"))
            support.click_and_wait(d, d.find_element(By.ID, "later-rules"))
            self.assertEqual(rule_rows()[0][2], "h400.blocked.example")
            press("delete", 400)
            self.assertIn("page=3", d.current_url)  # back where the change was made
            self.assertEqual(rule_rows()[0][2], "h401.blocked.example")
            d = stack.page("rules.php?find=h42.blocked")
            self.assertEqual([r[2] for r in rule_rows()], ["h42.blocked.example"])
            self.assertEqual(len(file_config()["rules"]), 449)
            self.assertEqual(stack.problems(), [])
        finally:
            stack.proxy.write_config(saved)


class UnwritableInputTest(unittest.TestCase):
    def test_nul_in_a_value_is_never_written(self):
        d = stack.page("settings.php")
        token = d.find_element(By.NAME, "csrf").get_attribute("value")
        before = read_bytes(stack.proxy.cache_path("config.php"))
        fields = {"csrf": token}
        for e in d.find_elements(By.CSS_SELECTOR, "#settings-form input[name^='s[']"):
            if e.get_attribute("type") != "checkbox":
                fields[e.get_attribute("name")] = e.get_attribute("value")
        fields["s[userAuthCmd]"] = "/bin/check\0 %s"
        status, _, body = support.http_post(stack.frontend.url + "settings.php", fields,
                                            cookie=support.session_cookie(d))
        self.assertIn("NUL", body)
        self.assertEqual(read_bytes(stack.proxy.cache_path("config.php")), before)


if __name__ == "__main__":
    unittest.main()
