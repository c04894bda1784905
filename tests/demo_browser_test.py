#!/usr/bin/env python3
"""The -demo page in a real browser: two headless Chromium pages bid against each other.

    demo_browser_test.py VELMORA_BINARY SCREENSHOT.png

Both pages must see every accepted bid, the loser must see the server's error text, a name
made of HTML must show as text, the page must fit a phone's width, and it must reconnect by
itself when the service comes back. The screenshot is of the desktop page after the bidding.
"""

import os
import socket
import subprocess
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from service_process import free_port  # noqa: E402

HOSTILE_NAME = "<img src=x onerror=alert(1)>"
WAIT_SECONDS = 15


def start_server(binary, port):
    proc = subprocess.Popen([binary, "-demo", "-addr", f"127.0.0.1:{port}"],
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise AssertionError("the service did not start listening")


def stop_server(proc):
    proc.kill()
    proc.wait()


def browser(width, height):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--disable-gpu", f"--window-size={width},{height}"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait_until(driver, what, condition):
    try:
        return WebDriverWait(driver, WAIT_SECONDS).until(lambda d: condition(d))
    except TimeoutException:
        raise AssertionError(f"timed out waiting for {what}") from None


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def row_of(driver, auction):
    """The cells of the auction's row as text, or None; rows are found by their text."""
    for row in driver.find_elements(By.CSS_SELECTOR, "#auctions tbody tr"):
        cells = [td.get_attribute("textContent") for td in row.find_elements(By.TAG_NAME, "td")]
        if cells and cells[0] == auction:
            return cells
    return None


def wait_live(driver):
    wait_until(driver, "the connection", lambda d: text_of(d, "state") == "live")


def bid(driver, auction, user, amount):
    for field, value in (("auction", auction), ("user", user), ("amount", amount)):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    driver.find_element(By.ID, "send").click()


def expect_row(pages, auction, price, leader):
    for name, driver in pages.items():
        wait_until(driver, f"{name} to show {auction} at {price} led by {leader!r}",
                   lambda d: (row_of(d, auction) or [None] * 3)[1:3] == [price, leader])


def expect_no_alert(driver):
    try:
        text = driver.switch_to.alert.text
    except NoAlertPresentException:
        return
    raise AssertionError(f"a script from a bidder's name ran: alert({text!r})")


def main():
    binary, screenshot = sys.argv[1], sys.argv[2]
    port = free_port()
    url = f"http://127.0.0.1:{port}/"
    server = start_server(binary, port)
    alice = bob = None
    try:
        alice = browser(1200, 760)
        bob = browser(390, 844)  # a phone
        pages = {"alice": alice, "bob": bob}
        for driver in pages.values():
            driver.get(url)
            wait_live(driver)

        bid(alice, "lot-1", "alice", "1100")
        expect_row(pages, "lot-1", "1100.00", "alice")
        wait_until(alice, "alice's confirmation",
                   lambda d: text_of(d, "reply") == "Your bid of 1100.00 leads lot-1.")

        # Bob's name is markup; it must arrive everywhere as the same text, and nothing in
        # it may become an element or run.
        bid(bob, "lot-1", HOSTILE_NAME, "1200.5")
        expect_row(pages, "lot-1", "1200.50", HOSTILE_NAME)
        for name, driver in pages.items():
            assert not driver.find_elements(By.CSS_SELECTOR, "main img"), name
            expect_no_alert(driver)

        # Alice underbids: she alone gets the server's reason.
        bid(alice, "lot-1", "alice", "1150")
        wait_until(alice, "alice's error", lambda d: text_of(d, "reply") ==
                   "error: bid amount 1150.00 must be higher than current price 1200.50")
        assert text_of(bob, "reply") == "Your bid of 1200.50 leads lot-1.", text_of(bob, "reply")

        bid(bob, "lot-2", HOSTILE_NAME, "2000")
        expect_row(pages, "lot-2", "2000.00", HOSTILE_NAME)
        bid(alice, "lot-1", "alice", "1300")
        expect_row(pages, "lot-1", "1300.00", "alice")
        expect_row(pages, "lot-2", "2000.00", HOSTILE_NAME)
        for name, driver in pages.items():
            left = row_of(driver, "lot-1")[3]
            assert left.startswith("\u2264 59:") or left.startswith("\u2264 60:"), (name, left)

        alice.save_screenshot(screenshot)

        # Nothing sticks out sideways on the phone.
        overflow = bob.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth;")
        assert overflow <= 0, f"the phone page is {overflow}px wider than the screen"

        # The service goes away and comes back on the same address: both pages say so and
        # reconnect by themselves, and bidding works again (the auctions were in memory).
        stop_server(server)
        for name, driver in pages.items():
            wait_until(driver, f"{name} to show the lost connection",
                       lambda d: text_of(d, "state").startswith("offline"))
        server = start_server(binary, port)
        for driver in pages.values():
            wait_live(driver)
        bid(bob, "lot-1", "bob", "1001")
        expect_row(pages, "lot-1", "1001.00", "bob")
    finally:
        for driver in (alice, bob):
            if driver:
                driver.quit()
        stop_server(server)
    print("demo browser: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
