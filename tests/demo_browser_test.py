#!/usr/bin/env python3
"""The -demo page in a real browser: headless Chromium pages against the real binary.

    demo_browser_test.py VELMORA_BINARY SCREENSHOT_FOLDER

Each scenario starts its own service on a loopback port and its own browsers (desktop and
phone sized). The pages bid against each other and must tell each bidder the truth; a page
opened late must show the true state; hostile texts must stay text and keep the layout; a
too-long bid must not be sent; a restart must clear stale rows; the accessibility audit must
find nothing serious, in light and dark schemes. Screenshots of the bidding go to
SCREENSHOT_FOLDER as demo-desktop.png and demo-phone.png.
"""

import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

import websockets
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
from service_process import free_port, start_redis  # noqa: E402

AXE = os.path.join(HERE, "browser", "node_modules", "axe-core", "axe.min.js")
HOSTILE_NAME = "<img src=x onerror=alert(1)>"
WAIT_SECONDS = 15
DESKTOP = (1200, 900)
PHONE = (390, 844)


# ---- the service ----

class Velmora:
    """The real binary with -demo on a free loopback port; stopped by its own PID only."""

    def __init__(self, binary, *extra, port=None):
        self.binary, self.extra = binary, extra
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([self.binary, "-demo", "-addr", f"127.0.0.1:{self.port}",
                                      *self.extra], stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def api(self, path="/api/auctions"):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=5) as r:
            return json.loads(r.read())


def wait_listening(port, proc):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"the process on port {port} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise AssertionError(f"nothing listens on port {port}")


def ws_bids(port, bids):
    """Sends each bid on one WebSocket and gives the text that answered it."""
    async def run():
        answers = []
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as ws:
            for bid in bids:
                await ws.send(json.dumps(bid, ensure_ascii=False))
                answers.append(await asyncio.wait_for(ws.recv(), WAIT_SECONDS))
        return answers
    return asyncio.run(run())


def bid_of(auction, user, amount):
    return {"auction_id": auction, "user_id": user, "amount": amount}


# ---- the browser ----

def browser(size, lang="en-US", dark=False, before_load=None):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     f"--lang={lang}", f"--window-size={size[0]},{size[1]}"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    # A window cannot be made narrower than the browser allows; the viewport can.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": size[0], "height": size[1], "deviceScaleFactor": 1,
        "mobile": size[0] < 600})
    if dark:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    if before_load:
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": before_load})
    return driver


class Browsers:
    """Every browser a scenario opened, closed at its end."""

    def __init__(self):
        self.drivers = []

    def open(self, url, size, name=None, **options):
        driver = browser(size, **options)
        self.drivers.append(driver)
        driver.get(url)
        if name is not None:
            driver.execute_script("localStorage.setItem('velmora.name', arguments[0]);", name)
            driver.refresh()
        wait_live(driver)
        return driver

    def close(self):
        for driver in self.drivers:
            driver.quit()


def wait_until(driver, what, condition, seconds=WAIT_SECONDS):
    last = [None]

    def check(d):
        last[0] = condition(d)
        return last[0]
    try:
        return WebDriverWait(driver, seconds).until(check)
    except TimeoutException:
        raise AssertionError(f"timed out waiting for {what} (last: {last[0]!r})") from None


def text_of(driver, element_id):
    return driver.execute_script(
        "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
        element_id)


def wait_live(driver):
    wait_until(driver, "the connection", lambda d: text_of(d, "state") == "live")
    # The state at open has been read when the list or its empty note shows.
    wait_until(driver, "the auction list", lambda d: d.execute_script(
        "return !document.getElementById('auctions').hidden ||"
        "       !document.getElementById('empty').hidden;"))


ROWS_JS = """
return Array.from(document.querySelectorAll('#auctions tbody tr')).map(function (r) {
  const leader = r.cells[2].querySelector('bdi'), badge = r.cells[2].querySelector('.badge');
  return {id: r.cells[0].textContent, price: r.cells[1].textContent,
          leader: leader ? leader.textContent : '', badge: badge ? badge.textContent : '',
          left: r.cells[3].textContent};
});
"""


def rows(driver):
    return driver.execute_script(ROWS_JS)


def row_of(driver, auction):
    return next((r for r in rows(driver) if r["id"] == auction), None)


def expect_row(pages, auction, price, leader):
    for driver in pages:
        wait_until(driver, f"{auction} at {price} led by {leader!r}",
                   lambda d: (lambda r: r and (r["price"], r["leader"]) == (price, leader))(
                       row_of(d, auction)))


def expect_reply(driver, text):
    wait_until(driver, f"the reply {text!r}", lambda d: text_of(d, "reply") == text)


def notices(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#notices .text'), e => e.textContent);")


def bid(driver, auction, user, amount):
    for field, value in (("auction", auction), ("user", user), ("amount", amount)):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    driver.find_element(By.ID, "send").click()


def open_detail(driver, auction):
    for row in driver.find_elements(By.CSS_SELECTOR, "#auctions tbody tr"):
        if row.find_element(By.TAG_NAME, "td").get_attribute("textContent") == auction:
            button = row.find_element(By.CSS_SELECTOR, "button.open")
            # Clear of the sticky header, as a reader would have it before clicking.
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", button)
            button.click()
            return
    raise AssertionError(f"no row for {auction}")


def expect_no_alert(driver):
    try:
        text = driver.switch_to.alert.text
    except NoAlertPresentException:
        return
    raise AssertionError(f"a script from a bidder's name ran: alert({text!r})")


def seconds_of(left):
    match = re.fullmatch(r"(\d+):(\d\d)", left)
    assert match, f"time left {left!r} is not minutes:seconds"
    return int(match.group(1)) * 60 + int(match.group(2))


def overflowing(driver):
    """Elements that reach past the viewport's right edge, and the page's sideways overflow."""
    return driver.execute_script("""
      const width = document.documentElement.clientWidth, out = [];
      document.querySelectorAll('header *, main *').forEach(function (e) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5))
          if (out.length < 10)
            out.push(e.tagName + '.' + e.className + ' ' + Math.round(r.left) + '..' +
                     Math.round(r.right));
      });
      return [out, document.documentElement.scrollWidth - width];""")


# ---- scenarios ----

def bidding_war(binary, shots):
    """Two pages bid against each other: each tells its bidder the truth after every update."""
    service = Velmora(binary)
    browsers = Browsers()
    try:
        alice = browsers.open(service.url, DESKTOP, name="alice")
        bob = browsers.open(service.url, PHONE, name="bob")
        both = (alice, bob)
        for driver, name in ((alice, "alice"), (bob, "bob")):
            assert driver.find_element(By.ID, "user").get_attribute("value") == name, \
                "the remembered name is not in the form"

        bid(alice, "lot-1", "alice", "1100")
        expect_row(both, "lot-1", "1,100.00", "alice")
        expect_reply(alice, "Your bid of 1,100.00 leads lot-1.")
        assert row_of(alice, "lot-1")["badge"] == "you lead"
        assert row_of(bob, "lot-1")["badge"] == ""

        bid(bob, "lot-1", "bob", "1250.5")
        expect_row(both, "lot-1", "1,250.50", "bob")
        expect_reply(bob, "Your bid of 1,250.50 leads lot-1.")
        expect_reply(alice, "You were outbid on lot-1: bob bid 1,250.50")
        wait_until(alice, "alice's outbid notice",
                   lambda d: notices(d) == ["You were outbid on lot-1: bob bid 1,250.50"])
        assert notices(bob) == [], notices(bob)
        assert row_of(alice, "lot-1")["badge"] == ""
        assert row_of(bob, "lot-1")["badge"] == "you lead"

        # An underbid: only alice hears why, in plain words; bob's line stays as it was.
        bid(alice, "lot-1", "alice", "1200")
        expect_reply(alice, "Not accepted: your bid of 1,200.00 is not above the current "
                            "price of 1,250.50 on lot-1.")
        assert text_of(bob, "reply") == "Your bid of 1,250.50 leads lot-1.", text_of(bob, "reply")

        # A bidder's name is markup: it arrives everywhere as the same text and runs nothing.
        ws_bids(service.port, [bid_of("lot-2", HOSTILE_NAME, 2000)])
        expect_row(both, "lot-2", "2,000.00", HOSTILE_NAME)
        for driver in both:
            assert not driver.find_elements(By.CSS_SELECTOR, "header img, main img")
            expect_no_alert(driver)

        bid(alice, "lot-1", "alice", "1300")
        expect_row(both, "lot-1", "1,300.00", "alice")
        expect_reply(alice, "Your bid of 1,300.00 leads lot-1.")
        expect_reply(bob, "You were outbid on lot-1: alice bid 1,300.00")
        wait_until(bob, "bob's outbid notice",
                   lambda d: notices(d) == ["You were outbid on lot-1: alice bid 1,300.00"])
        bid(bob, "lot-3", "bob", "1500")
        expect_row(both, "lot-3", "1,500.00", "bob")
        bid(alice, "lot-3", "alice", "1600")
        expect_row(both, "lot-3", "1,600.00", "alice")
        expect_reply(alice, "Your bid of 1,600.00 leads lot-3.")
        expect_reply(bob, "You were outbid on lot-3: alice bid 1,600.00")
        wait_until(bob, "bob's second notice", lambda d: notices(d) == [
            "You were outbid on lot-3: alice bid 1,600.00",
            "You were outbid on lot-1: alice bid 1,300.00"])
        assert notices(alice) == [], notices(alice)
        bid(alice, "lot-2", "alice", "2100")
        expect_row(both, "lot-2", "2,100.00", "alice")
        bid(bob, "lot-2", "bob", "2250")
        expect_row(both, "lot-2", "2,250.00", "bob")
        expect_reply(alice, "You were outbid on lot-2: bob bid 2,250.00")
        expect_reply(bob, "Your bid of 2,250.00 leads lot-2.")
        wait_until(alice, "alice's notice on lot-2",
                   lambda d: notices(d) == ["You were outbid on lot-2: bob bid 2,250.00"])

        # The detail: every bid seen, newest first, her own marked; a chart; the form
        # prefilled with the lowest amount that can win.
        open_detail(alice, "lot-1")
        history = alice.execute_script(
            "return Array.from(document.querySelectorAll('#history li'), e => e.textContent);")
        assert history == ["1,300.00alice (you)", "1,250.50bob", "1,100.00alice (you)"], history
        assert alice.find_element(By.ID, "auction").get_attribute("value") == "lot-1"
        assert alice.find_element(By.ID, "amount").get_attribute("value") == "1300.01"
        dots = alice.execute_script(
            "return Array.from(document.querySelectorAll('#chart circle'),"
            "                  c => [Number(c.getAttribute('cy')), c.getAttribute('class')]);")
        assert [d[1] for d in dots] == ["dot own", "dot", "dot own"], dots
        assert dots[0][0] > dots[1][0] > dots[2][0], f"the price line does not rise: {dots}"
        assert alice.execute_script("return document.querySelector('#chart path') !== null;")
        alice.find_element(By.ID, "send").click()
        expect_reply(alice, "Your bid of 1,300.01 leads lot-1.")
        open_detail(bob, "lot-1")
        wait_until(bob, "bob's detail", lambda d: d.execute_script(
            "return document.querySelectorAll('#history li').length;") == 4)

        alice.execute_script("window.scrollTo(0, 0);")
        alice.save_screenshot(os.path.join(shots, "demo-desktop.png"))
        bob.save_screenshot(os.path.join(shots, "demo-phone.png"))

        # The header stays on screen when the phone scrolls to the bottom.
        assert bob.execute_script(
            "return document.documentElement.scrollHeight > window.innerHeight + 100;"), \
            "the phone page is too short to scroll"
        bob.execute_script("window.scrollTo(0, document.documentElement.scrollHeight);")
        wait_until(bob, "the page to scroll", lambda d: d.execute_script(
            "return window.scrollY > 100;"))
        top, bottom = bob.execute_script(
            "const r = document.getElementById('state').getBoundingClientRect();"
            "return [r.top, r.bottom];")
        assert 0 <= top and bottom <= PHONE[1], f"the state is off screen at {top}..{bottom}"
        for driver in both:
            out, extra = overflowing(driver)
            assert not out and extra <= 0, (out, extra)
            # Everything the page loaded came from the service itself.
            origin, loaded = driver.execute_script(
                "return [location.origin,"
                "        performance.getEntriesByType('resource').map(e => e.name)];")
            assert origin + "/api/auctions?limit=1000" in loaded, loaded
            assert all(n.startswith(origin + "/") for n in loaded), loaded
    finally:
        browsers.close()
        service.stop()


def opened_late(binary, _shots):
    """A page opened after bids shows every live auction's true state and time left."""
    service = Velmora(binary)
    browsers = Browsers()
    try:
        answers = ws_bids(service.port, [bid_of("a1", "u1", 1250.5), bid_of("a2", "u2", 1100),
                                         bid_of("a1", "u3", 1300), bid_of("a3", "u1", 5000)])
        assert all('"BID_UPDATE"' in a for a in answers), answers
        # The browser's clock is two hours behind: the countdown must not care.
        skewed = "(function(){const n=Date.now;Date.now=function(){return n()-7200e3;};})();"
        for size in (DESKTOP, PHONE):
            page = browsers.open(service.url, size, before_load=skewed)
            listed = service.api()
            shown = rows(page)
            want = {a["auction_id"]: a for a in listed["auctions"]}
            assert [r["id"] for r in shown] == [a["auction_id"] for a in listed["auctions"]], \
                (shown, listed)
            assert {r["id"]: (r["price"], r["leader"]) for r in shown} == {
                "a1": ("1,300.00", "u3"), "a2": ("1,100.00", "u2"),
                "a3": ("5,000.00", "u1")}, shown
            for r in shown:
                true_left = want[r["id"]]["end_time"] - listed["now"]
                assert abs(seconds_of(r["left"]) - true_left) <= 2, (r, true_left)
            # It counts down by itself.
            first = seconds_of(row_of(page, "a1")["left"])
            wait_until(page, "the countdown", lambda d: seconds_of(row_of(d, "a1")["left"]) <=
                       first - 2, seconds=6)
            # An hour later on this browser's clock, every auction has ended.
            page.execute_script(
                "const n = Date.now; Date.now = function () { return n() + 3601e3; };")
            wait_until(page, "the auctions to end",
                       lambda d: {r["left"] for r in rows(d)} == {"ended"}, seconds=4)
    finally:
        browsers.close()
        service.stop()


# Network texts and how the page must show them: control characters as visible symbols,
# everything else as sent.
HOSTILE = [
    ("\u202eecilA", "\u27e8U+202E\u27e9ecilA"),
    ("x" * 200, "x" * 200),
    ("\u0645\u0632\u0627\u062f \u0627\u0644\u0639\u0644\u0628\u0629", None),
    ("Z\u0351\u036b\u0343\u036a\u0302\u036b\u033d\u034f\u0334\u0319\u0324\u031e\u0349"
     "\u035a\u032f\u031e\u0320\u034dA\u0334\u0335\u031c\u0330\u0354\u036b\u0357\u0362L", None),
    ("tab\tbell\x07end", "tab\u2409bell\u2407end"),
    ("<b>bold</b>&amp;", None),
    ("lot/1?x=%41#y", None),
]


def hostile_texts(binary, _shots):
    """Hostile ids and names show as sent, isolated, without pushing anything off screen."""
    service = Velmora(binary)
    browsers = Browsers()
    try:
        pages = [browsers.open(service.url, DESKTOP, name="watcher"),
                 browsers.open(service.url, PHONE, name="watcher")]
        for i, (text, _) in enumerate(HOSTILE):
            # Each text as an auction id (with a plain name) and as a name (on its own lot).
            answers = ws_bids(service.port, [bid_of(text, "plain", 1001),
                                             bid_of(f"by-{i}", text, 1001)])
            assert all('"BID_UPDATE"' in a for a in answers), answers
        # And an amount with thirty digits once formatted.
        assert '"BID_UPDATE"' in ws_bids(service.port, [bid_of("huge", "plain", 1e20)])[0]
        for page in pages:
            wait_until(page, "every row", lambda d: len(rows(d)) == 2 * len(HOSTILE) + 1)
            shown = rows(page)
            ids = {r["id"] for r in shown}
            leaders = {r["leader"] for r in shown}
            for text, visible in HOSTILE:
                assert (visible or text) in ids, (visible or text, ids)
                assert (visible or text) in leaders, (visible or text, leaders)
            assert not page.find_elements(By.CSS_SELECTOR, "main b")
            # Each auction's true end time came from /api/auctions/{id}: no upper bound left.
            wait_until(page, "the true end times", lambda d: all(
                re.fullmatch(r"\d+:\d\d", r["left"]) for r in rows(d)))
            isolated = page.execute_script(
                "return Array.from(document.querySelectorAll('#auctions tbody bdi'),"
                "                  e => getComputedStyle(e).unicodeBidi);")
            assert isolated and set(isolated) == {"isolate"}, isolated
            out, extra = overflowing(page)
            assert not out and extra <= 0, (out, extra)
            # The time-left column keeps room for its text beside the 200-character id.
            # (A price too long for its column is cut with an ellipsis, the column stays.)
            squeezed = page.execute_script(
                "return Array.from(document.querySelectorAll("
                "    '#auctions td.left, #auctions td.price'))"
                "  .filter(e => e.clientWidth < 60 ||"
                "               (e.className === 'left' && e.scrollWidth > e.clientWidth))"
                "  .map(e => [e.textContent, e.clientWidth, e.scrollWidth]);")
            assert not squeezed, squeezed
            # The long name is clipped; focused, it shows whole.
            whole = page.execute_script("""
              const e = Array.from(document.querySelectorAll('#auctions td.leader bdi'))
                  .find(e => e.textContent === 'x'.repeat(200));
              if (e.tabIndex !== 0 || e.scrollWidth <= e.clientWidth) return 'not clipped';
              e.focus();
              return e.scrollWidth <= e.clientWidth + 1 ? 'whole' : 'still clipped';""")
            assert whole == "whole", whole
            # The detail panel of the longest id and of the largest amount fits as well.
            for auction in ("x" * 200, "huge"):
                open_detail(page, auction)
                out, extra = overflowing(page)
                assert not out and extra <= 0, (auction[:10], out, extra)
            expect_no_alert(page)
    finally:
        browsers.close()
        service.stop()


COUNT_SENDS = ("(function(){const s=WebSocket.prototype.send;window.sent=0;"
               "WebSocket.prototype.send=function(d){window.sent++;return s.call(this,d);};})();")


def message_size(binary, _shots):
    """The form sends a bid of at most 512 bytes and stops a longer one, saying why."""
    service = Velmora(binary)
    browsers = Browsers()
    try:
        page = browsers.open(service.url, DESKTOP, before_load=COUNT_SENDS)

        def size(name):
            return len(json.dumps(bid_of("lot-1", name, 1500), ensure_ascii=False,
                                  separators=(",", ":")).encode())
        room = 512 - size("")
        cases = [("x" * room, True), ("x" * (room + 1), False), ("\u20ac" * 200, False),
                 ("\u20ac" * (room // 3), True)]
        amount = 1500
        for name, fits in cases:
            before = page.execute_script("return window.sent;")
            bid(page, "lot-1", name, str(amount))
            if fits:
                expect_reply(page, f"Your bid of {amount:,}.00 leads lot-1.")
                assert page.execute_script("return window.sent;") == before + 1
                amount += 100
            else:
                expect_reply(page, f"Not sent: this bid is {size(name)} bytes as a message and "
                                   "the service takes at most 512; shorten the auction id or "
                                   "your name.")
                assert page.execute_script("return window.sent;") == before, name
                assert text_of(page, "state") == "live"
    finally:
        browsers.close()
        service.stop()


def restart(binary, _shots):
    """The reply line through a stall, a drop and a restart; the restart clears stale rows."""
    service = Velmora(binary)
    browsers = Browsers()
    try:
        page = browsers.open(service.url, DESKTOP, name="alice")
        other = browsers.open(service.url, PHONE)
        bid(page, "lot-1", "alice", "1100")
        expect_row((page, other), "lot-1", "1,100.00", "alice")

        # Sent while the service is stalled: waiting; the connection drops: said so.
        service.pause()
        bid(page, "lot-1", "alice", "1200")
        expect_reply(page, "Sent your bid of 1,200.00 on lot-1; waiting for the answer\u2026")
        service.stop()  # still stopped: the bid stays unanswered
        expect_reply(page, "The connection dropped before the answer to your bid of 1,200.00 "
                           "on lot-1; reconnecting to find out.")

        # The service comes back empty: the old rows go, and what became of the bid is said.
        service.start()
        for driver in (page, other):
            wait_live(driver)
            wait_until(driver, "the stale rows to go", lambda d: rows(d) == [])
            assert driver.find_element(By.ID, "empty").is_displayed()
        expect_reply(page, "lot-1 is not open on the service any more.")
        bid(other, "lot-1", "bob", "1001")
        expect_row((page, other), "lot-1", "1,001.00", "bob")

        # A bid while the page is offline is not sent, and the line says so.
        service.stop()
        wait_until(page, "the lost connection",
                   lambda d: text_of(d, "state").startswith("offline"))
        bid(page, "lot-1", "alice", "1300")
        expect_reply(page, "Not sent: the page is offline; it reconnects by itself.")
    finally:
        browsers.close()
        service.stop()


def slow_store(binary, _shots):
    """A bid the store answers late: "may still be accepted", then its update settles it."""
    with tempfile.TemporaryDirectory() as folder:
        redis, redis_port = start_redis(folder)
        service = browsers = None
        try:
            service = Velmora(binary, "-store", "redis", "-redis", f"127.0.0.1:{redis_port}")
            browsers = Browsers()
            page = browsers.open(service.url, DESKTOP, name="alice")
            bid(page, "lot-1", "alice", "1100")
            expect_reply(page, "Your bid of 1,100.00 leads lot-1.")
            redis.send_signal(signal.SIGSTOP)
            try:
                bid(page, "lot-1", "alice", "1200")
                expect_reply(page, "The service's store is slow to answer your bid of 1,200.00 "
                                   "on lot-1; it may still be accepted.")
            finally:
                redis.send_signal(signal.SIGCONT)
            expect_row((page,), "lot-1", "1,200.00", "alice")
            expect_reply(page, "Your bid of 1,200.00 leads lot-1.")
        finally:
            if browsers:
                browsers.close()
            if service:
                service.stop()
            redis.kill()
            redis.wait()


def locale(binary, _shots):
    """Numbers follow the reader's locale."""
    service = Velmora(binary)
    browsers = Browsers()
    try:
        ws_bids(service.port, [bid_of("lot-1", "u1", 1234567.5)])
        page = browsers.open(service.url, DESKTOP, lang="de-DE")
        assert row_of(page, "lot-1")["price"] == "1.234.567,50", rows(page)
    finally:
        browsers.close()
        service.stop()


def accessibility(binary, _shots):
    """axe finds no serious or critical violation, light and dark, desktop and phone."""
    with open(AXE, encoding="utf-8") as f:
        axe = f.read()
    service = Velmora(binary)
    browsers = Browsers()
    try:
        ws_bids(service.port, [bid_of("lot-1", "alice", 1100), bid_of("lot-1", "bob", 1300)])
        failures = []
        for dark in (False, True):
            for size in (DESKTOP, PHONE):
                page = browsers.open(service.url, size, name="alice", dark=dark)
                # Fill every part: a notice, a reply, the detail panel.
                lot = f"lot-{'dark' if dark else 'light'}-{size[0]}"
                bid(page, lot, "alice", "1250")
                expect_row((page,), lot, "1,250.00", "alice")
                ws_bids(service.port, [bid_of(lot, "bob", 1400)])
                wait_until(page, "a notice", lambda d: len(notices(d)) == 1)
                bid(page, lot, "alice", "1")
                wait_until(page, "a refusal", lambda d: text_of(d, "reply").startswith(
                    "Not accepted"))
                open_detail(page, "lot-1")
                page.execute_script(axe)
                result = page.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "axe.run(document, {resultTypes: ['violations']})"
                    "   .then(r => done(r.violations.map(v => [v.id, v.impact,"
                    "        v.nodes.map(n => n.target.join(' ')).slice(0, 3)])));")
                serious = [v for v in result if v[1] in ("serious", "critical")]
                if serious:
                    failures.append((("dark" if dark else "light"), size, serious))
        assert not failures, failures
    finally:
        browsers.close()
        service.stop()


SCENARIOS = [bidding_war, opened_late, hostile_texts, message_size, restart, slow_store,
             locale, accessibility]


def main():
    binary, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    only = sys.argv[3:]
    passed = failed = 0
    for scenario in SCENARIOS:
        if only and scenario.__name__ not in only:
            continue
        try:
            scenario(binary, shots)
            passed += 1
            print(f"ok: {scenario.__name__}", flush=True)
        except Exception:  # noqa: BLE001 - every scenario's failure is reported, then the next runs
            failed += 1
            print(f"FAILED: {scenario.__name__}", flush=True)
            traceback.print_exc()
    print(f"demo browser: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
