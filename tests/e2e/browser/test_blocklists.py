"""Block lists imported and removed from the browser through the import
command, taking effect in the running daemon."""

import unittest

from selenium.webdriver.common.by import By

import support

stack = origin = None


def setUpModule():
    global stack, origin
    stack = support.Stack()
    origin = support.Origin("127.0.0.9")


def tearDownModule():
    for item in (stack, origin):
        if item:
            item.stop()


class BlockListTest(unittest.TestCase):
    def import_list(self, label, names):
        d = stack.page("blocklists.php")
        d.find_element(By.ID, "list-label").send_keys(label)
        d.execute_script("arguments[0].value = arguments[1];", d.find_element(By.ID, "list-names"), names)
        support.click_and_wait(d, d.find_element(By.ID, "import"))
        return d

    def test_import_blocks_and_remove_restores(self):
        url = origin.url("/listed")
        self.assertEqual(support.fetch_via_proxy(stack.proxy.port, url)[0], 200)
        d = self.import_list("test-list", f"# a hosts file\n0.0.0.0 {origin.host} ads.example\nnot_a_name\n")
        self.assertIn("imported 2 names into list test-list", d.find_element(By.ID, "flash-ok").text)
        self.assertIn("line 3", d.find_element(By.ID, "flash-ok").text)
        self.assertEqual(d.find_element(By.CSS_SELECTOR, "#lists tr[data-label='test-list'] td.num").text, "2")
        self.assertTrue(support.wait_for(lambda: support.fetch_via_proxy(stack.proxy.port, url)[0] == 403, 8))
        # The rules page shows the list's rules like any other.
        self.assertIn("Blocked by the list test-list", stack.page("rules.php").page_source)

        d = stack.page("blocklists.php")
        support.click_and_wait(d, d.find_element(By.CSS_SELECTOR, "#lists tr[data-label='test-list'] button"))
        self.assertIn("removed list test-list", d.find_element(By.ID, "flash-ok").text)
        self.assertTrue(d.find_elements(By.ID, "no-lists"))
        self.assertTrue(support.wait_for(lambda: support.fetch_via_proxy(stack.proxy.port, url)[0] == 200, 8))
        self.assertEqual(stack.problems(), [])

    def test_bad_label_is_refused(self):
        d = self.import_list("bad label!", "ads.example\n")
        self.assertIn("A label is", d.find_element(By.ID, "flash-error").text)
        self.assertTrue(d.find_elements(By.ID, "no-lists"))


if __name__ == "__main__":
    unittest.main()
