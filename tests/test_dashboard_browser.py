"""The dashboard in a real browser: headless Chromium, driven by Selenium
through the system's chromedriver (nothing is fetched), opens the page while
a generated market with planted anomalies streams into the server.

Leaves screenshots of the page in build/dashboard*.png; with
QUELTA_UPDATE_SCREENSHOT=1 the one of the bundled sample at 1600x1000 also
replaces the README's (docs/dashboard.png).
"""
from __future__ import annotations

import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest

pytest.importorskip("aiohttp")
selenium = pytest.importorskip("selenium")

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from quelta_radar import sample  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CHROMEDRIVER = os.environ.get("QUELTA_CHROMEDRIVER", "/usr/bin/chromedriver")
CHROMIUM = os.environ.get("QUELTA_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
TOKEN = "browser-test-token"
WAIT = 60  # seconds; a loaded CI machine starts a browser slowly

HAVE_BROWSER = bool(CHROMIUM and os.access(CHROMEDRIVER, os.X_OK))
if not HAVE_BROWSER and os.environ.get("QUELTA_REQUIRE_BROWSER"):  # CI's browser stage: never skip
    raise RuntimeError(f"the browser tests need chromium and {CHROMEDRIVER}")

pytestmark = [
    pytest.mark.browser,
    pytest.mark.skipif(not HAVE_BROWSER, reason="needs chromium and chromium-driver"),
]

SPLIT_MINUTE = 48  # the planted onsets fall at minutes 27, 33, 39, 45 and 51 of 60


def market() -> tuple[list[bytes], list[bytes]]:
    """A 60-minute market of 30 symbols, cut where four anomalies have begun."""
    lines = [line.encode() + b"\n" for line in sample.generate(30, 60, 7)]
    cut = next(i for i, line in enumerate(lines)
               if json.loads(line)["ts"] >= sample.EPOCH_MS + SPLIT_MINUTE * sample.MINUTE_MS)
    return lines[:cut], lines[cut:]


def server_command(*extra: str) -> list[str]:
    return [sys.executable, "-m", "quelta_radar", "serve", "-", "--port", "0", "--token", TOKEN,
            "--check-every", "1m", "--stalled-after", "2", *extra]


@pytest.fixture
def server(request: pytest.FixtureRequest) -> Iterator[tuple[subprocess.Popen, str]]:
    command = server_command(*getattr(request, "param", ()))
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=ROOT)
    assert proc.stdout is not None
    first = proc.stdout.readline().decode()
    if "http://" not in first:
        proc.kill()
        pytest.fail(f"no address printed: {first!r} {proc.stderr.read().decode()!r}")  # type: ignore[union-attr]
    url = first[first.index("http://"):].split()[0]
    errors: list[bytes] = []
    drain = threading.Thread(target=lambda: errors.extend(proc.stderr), daemon=True)  # type: ignore[arg-type]
    drain.start()
    try:
        yield proc, url
    finally:
        if proc.stdin is not None and not proc.stdin.closed:
            proc.stdin.close()  # the feed thread ends at once rather than at the stop's timeout
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        assert not any(b"Traceback" in line for line in errors), b"".join(errors).decode()


@pytest.fixture
def browser(request: pytest.FixtureRequest) -> Iterator[webdriver.Chrome]:
    size = getattr(request, "param", "1400,900")  # the window, for a test that asks for one
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM  # type: ignore[assignment]
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={size}", "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
    if hasattr(request, "param"):  # that size is the page's, not the window's with its frame
        width, height = map(int, size.split(","))
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    try:
        yield driver
    finally:
        driver.quit()


# The page redraws its table and log from scratch, so they are read in one
# script call rather than element by element.
def rows(driver: webdriver.Chrome) -> list[str]:
    return driver.execute_script(
        "return [...document.querySelectorAll('#alerts tbody tr')].map((tr) => tr.dataset.symbol);")


def log_texts(driver: webdriver.Chrome) -> list[str]:
    return driver.execute_script("return [...document.querySelectorAll('#log li')].map((li) => li.innerText);")


def click(driver: webdriver.Chrome, selector: str) -> None:
    """A real click on an element that a redraw may replace meanwhile."""
    WebDriverWait(driver, WAIT, ignored_exceptions=(StaleElementReferenceException,)).until(
        lambda d: d.find_element(By.CSS_SELECTOR, selector).click() or True)


def send(proc: subprocess.Popen, lines: list[bytes]) -> None:
    assert proc.stdin is not None
    proc.stdin.writelines(lines)
    proc.stdin.flush()


def test_the_page_follows_a_streaming_market_live(server, browser) -> None:
    proc, url = server
    first, rest = market()
    planted = set(sample.PLANTED)
    wait = WebDriverWait(browser, WAIT, poll_frequency=0.2)

    origin = url.split("/?")[0]
    browser.execute_cdp_cmd("Browser.grantPermissions", {"origin": origin, "permissions": ["notifications"]})
    browser.get(url)  # the one-time code in the address becomes a cookie; the address loses it
    assert browser.current_url.endswith("/") and "code=" not in browser.current_url
    send(proc, first)
    wait.until(lambda d: len(log_texts(d)) >= 3 and len(rows(d)) >= 3)
    opened_before = [text for text in log_texts(browser) if "opened" in text.split()]
    assert set(rows(browser)) <= planted, rows(browser)
    browser.execute_script("window.notReloaded = true;")

    # The input goes quiet: the badge says so after --stalled-after (2 s).
    badge = browser.find_element(By.ID, "connection")
    wait.until(lambda d: badge.text == "stalled")
    health = browser.find_element(By.ID, "health").text
    assert health.startswith("last data ") and " ago \u00b7 event time 00:4" in health, health
    assert health.endswith(" behind the clock"), health
    # Notifications and the tone are off by default, though "opened" came.
    assert browser.execute_script("return [quelta.stats.notifications.length, quelta.stats.tones]") == [0, 0]
    click(browser, "#notify")
    click(browser, "#sound")
    wait.until(lambda d: d.find_element(By.ID, "notify").get_attribute("aria-pressed") == "true")
    assert browser.find_element(By.ID, "sound").text == "sound: on"

    send(proc, rest)
    proc.stdin.close()  # type: ignore[union-attr]
    wait.until(lambda d: badge.text == "input ended")
    wait.until(lambda d: len([t for t in log_texts(d) if "opened" in t.split()]) > len(opened_before))
    assert browser.execute_script("return window.notReloaded === true;")  # live, no reload
    assert "opened" in log_texts(browser)[0].split()  # newest first
    top = rows(browser)
    assert set(top[:5]) == planted, top  # the planted symbols rank on top
    opened_after = [t.split()[3] for t in log_texts(browser) if "opened" in t.split()][::-1][len(opened_before):]
    notified = browser.execute_script("return quelta.stats.notifications")
    assert notified == [f"opened {symbol}" for symbol in opened_after], (notified, opened_after)
    wait.until(lambda d: d.execute_script("return quelta.stats.shown") == len(opened_after))  # Chromium showed them
    assert browser.execute_script("return quelta.stats.tones") >= 1

    # Sorting and the filter box.
    click(browser, 'th[data-sort="symbol"] button')
    wait.until(lambda d: rows(d) == sorted(rows(d)) and len(rows(d)) == len(top))
    search = browser.find_element(By.ID, "filter")
    search.send_keys("skew")
    wait.until(lambda d: rows(d) == ["SKEW-PERP"])
    assert "1 shown" in browser.find_element(By.ID, "count").text
    search.clear()
    search.send_keys(" ")  # an empty filter again (clear() fires no input event)
    wait.until(lambda d: len(rows(d)) == len(top))

    # The detail panel: severity and every factor over the recent checks.
    click(browser, 'tr[data-symbol="CASCADE-PERP"]')
    panel = browser.find_element(By.ID, "detail")
    wait.until(lambda d: panel.is_displayed() and len(d.find_elements(By.CSS_SELECTOR, "#detail-charts figure")) == 6)
    assert browser.find_element(By.ID, "detail-title").text == "CASCADE-PERP"
    captions = [f.text for f in browser.find_elements(By.CSS_SELECTOR, "#detail-charts figcaption")]
    assert captions[0].startswith("severity") and any(c.startswith("liq_cluster") for c in captions)
    assert "opened" in browser.find_element(By.ID, "detail-log").text
    (ROOT / "build").mkdir(exist_ok=True)
    browser.save_screenshot(str(ROOT / "build" / "dashboard.png"))
    browser.find_element(By.ID, "detail-close").click()
    wait.until(lambda d: not panel.is_displayed())
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


CONTRAST = """
const rgb = (text) => text.match(/[\\d.]+/g).slice(0, 3).map(Number);
const luminance = (c) => {
  const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const panel = rgb(getComputedStyle(document.querySelector("section")).backgroundColor);
const worst = (selector) => Math.min(...[...document.querySelectorAll(selector)]
  .map((el) => ratio(rgb(getComputedStyle(el).color), panel)));
return [rgb(getComputedStyle(document.body).backgroundColor), worst("td, h2"), worst(".muted, th")];
"""


@pytest.mark.parametrize("scheme", ["light", "dark"])
def test_the_page_is_readable_in_light_and_dark(server, browser, scheme: str) -> None:
    proc, url = server
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                            {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
    browser.get(url)
    send(proc, market()[0])
    WebDriverWait(browser, WAIT, poll_frequency=0.2).until(lambda d: len(rows(d)) >= 3)
    background, text, muted = browser.execute_script(CONTRAST)
    assert (sum(background) < 3 * 128) == (scheme == "dark")
    assert text >= 7 and muted >= 4.5  # contrast ratios of body text and secondary text
    (ROOT / "build").mkdir(exist_ok=True)
    browser.save_screenshot(str(ROOT / "build" / f"dashboard-{scheme}.png"))


def test_without_the_token_the_page_is_refused(server, browser) -> None:
    _, url = server
    browser.get(url.split("?")[0])
    assert "needs its token" in browser.find_element(By.TAG_NAME, "body").text


def visible_rows(driver: webdriver.Chrome) -> int:
    """Rows of the table wholly in sight in its scrolling box."""
    return driver.execute_script("""
const box = document.getElementById("table-wrap").getBoundingClientRect();
const head = document.querySelector("#alerts thead").getBoundingClientRect();
return [...document.querySelectorAll("#alerts tbody tr[data-symbol]")].filter((tr) => {
  const r = tr.getBoundingClientRect();
  return r.top >= head.bottom - 1 && r.bottom <= box.bottom + 1 && r.height > 0;
}).length;""")


def columns_in_sight(driver: webdriver.Chrome) -> tuple[list[str], bool]:
    """The column headings wholly in sight, and whether anything scrolls sideways."""
    return driver.execute_script("""
const wrap = document.getElementById("table-wrap");
const box = wrap.getBoundingClientRect();
const heads = [...document.querySelectorAll("#alerts thead th")];
const inSight = heads.filter((th) => { const r = th.getBoundingClientRect();
  return r.left >= box.left - 1 && r.right <= box.right + 1 && th.scrollWidth <= th.clientWidth + 1; });
return [inSight.map((th) => th.innerText.trim()),
        wrap.scrollWidth > wrap.clientWidth || document.documentElement.scrollWidth > window.innerWidth];""")


HEADINGS = ["#", "Symbol", "Severity", "Top factors", "Recent", "Price", "OI", "OI \u039415", "OI \u03941h",
            "Fund/h", "Fund/yr", "Liq long", "Liq short", "Bid/ask", "Last", "Open for"]


def price_text(value: float) -> str:
    return repr(float(f"{value:.6g}")).removesuffix(".0")


def change_text(now: float, then: float) -> str:
    return f"{(now - then) / then * 100:+.1f}%".replace("-", "\u2212")


@pytest.mark.parametrize("browser", ["1600,1000"], indirect=True)
@pytest.mark.parametrize("server", [("--threshold", "0", "--check-every", "10s")], indirect=True)
def test_a_second_screen_of_2000_symbols_at_1600_by_1000(server, browser) -> None:
    proc, url = server
    lines = [line.encode() + b"\n" for line in sample.generate(2000, 19, 5)]
    cut = next(i for i, line in enumerate(lines)
               if json.loads(line)["ts"] >= sample.EPOCH_MS + 16 * sample.MINUTE_MS)
    wait = WebDriverWait(browser, WAIT, poll_frequency=0.2)
    browser.get(url)
    send(proc, lines[:cut])
    count = browser.find_element(By.ID, "count")
    # Every symbol is at or above a threshold of 0; the spec's limit is 20.
    wait.until(lambda d: count.text == "2000 alerting of 2000 symbols (alerts: the top 20)")
    click(browser, "#view-all")
    wait.until(lambda d: count.text.startswith("2000 listed, 2000 alerting"))
    assert visible_rows(browser) >= 25
    headings, sideways = columns_in_sight(browser)
    assert headings[:1] == ["#"] and [h.rstrip(" \u25b2\u25bc") for h in headings] == HEADINGS and not sideways

    # The raw columns of one symbol, from the lines sent.
    symbol = "Q100-PERP"
    events = [json.loads(line) for line in lines[:cut]]
    derivatives = [e for e in events if e["symbol"] == symbol and e["kind"] == "derivatives"]
    book = [e for e in events if e["symbol"] == symbol and e["kind"] == "orderbook"][-1]
    shown_after = max(derivatives[-1]["ts"], book["ts"]) + 10_000  # a check past both (one every 10 s)
    wait.until(lambda d: d.execute_script("return quelta.state.ts") >= shown_after)
    cells = browser.execute_script(
        "const tr = document.querySelector(`tr[data-symbol='Q100-PERP']`) ||"
        " (document.getElementById('filter').value = '', null);"
        "return tr ? [...tr.cells].map((td) => td.innerText) : null;")
    if cells is None:  # not in sight: find it with the filter box
        browser.find_element(By.ID, "filter").send_keys("Q100-PERP")
        wait.until(lambda d: rows(d) == [symbol])
        cells = browser.execute_script(
            "return [...document.querySelector(`tr[data-symbol='Q100-PERP']`).cells].map((td) => td.innerText);")
        browser.find_element(By.ID, "filter").clear()
        browser.find_element(By.ID, "filter").send_keys(" ")
    newest = derivatives[-1]
    assert cells[5] == price_text(newest["mark_price"])
    assert cells[7] == change_text(newest["open_interest"], derivatives[-16]["open_interest"])  # lookback 15
    assert cells[8] == "-"  # sixteen minutes of history: no hour yet
    assert cells[9] == f"{newest['funding_rate'] * 100:.4f}%".replace("-", "\u2212")
    assert cells[13] == f"{book['bid_volume'] / book['ask_volume']:.2f}"

    # Frames while checks of 2000 symbols stream in, the table scrolls and sorts.
    browser.execute_script("quelta.stats.frames.length = 0;")
    rest = lines[cut:]
    for part in range(4):
        send(proc, rest[part * len(rest) // 4:(part + 1) * len(rest) // 4])
        for _ in range(10):  # a turn of the mouse wheel a frame
            browser.execute_async_script("const done = arguments[0];"
                                         "document.getElementById('table-wrap').scrollBy(0, 100);"
                                         "requestAnimationFrame(() => requestAnimationFrame(done));")
        click(browser, ("th[data-sort='price'] button", "th[data-sort='oi_lookback'] button",
                        "th[data-sort='liq_long'] button", "th[data-sort='rank'] button")[part])
    total = len(lines)
    wait.until(lambda d: d.find_element(By.ID, "progress").text == f"{total} lines read")
    wait.until(lambda d: d.execute_script("return quelta.stats.checks") >= 15)
    frames = browser.execute_script("return quelta.stats.frames")
    (ROOT / "build").mkdir(exist_ok=True)
    (ROOT / "build" / "dashboard-frames.json").write_text(json.dumps(
        {"symbols": 2000, "frames": len(frames), "median_ms": statistics.median(frames),
         "p90_ms": sorted(frames)[len(frames) * 9 // 10]}) + "\n")
    assert len(frames) >= 20
    assert statistics.median(frames) < 16, sorted(frames)
    proc.stdin.close()  # type: ignore[union-attr]


@pytest.mark.parametrize("browser", ["1600,1000"], indirect=True)
def test_the_bundled_sample_on_a_second_screen(browser) -> None:
    """The README's screenshot: the bundled sample played to its end, every
    symbol listed."""
    proc = subprocess.Popen([sys.executable, "-m", "quelta_radar", "serve", "examples/market.jsonl", "--port", "0",
                             "--check-every", "1m"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT)
    try:
        url = proc.stdout.readline().decode().split()[2]  # type: ignore[union-attr]
        browser.get(url)
        wait = WebDriverWait(browser, WAIT, poll_frequency=0.2)
        wait.until(lambda d: d.find_element(By.ID, "connection").text == "input ended")
        count = browser.find_element(By.ID, "count")
        wait.until(lambda d: count.text == "5 alerting of 16 symbols")
        click(browser, "#view-all")
        wait.until(lambda d: len(rows(d)) == 16)
        assert set(rows(browser)[:5]) == set(sample.PLANTED)
        (ROOT / "build").mkdir(exist_ok=True)
        browser.save_screenshot(str(ROOT / "build" / "dashboard-sample.png"))
        if os.environ.get("QUELTA_UPDATE_SCREENSHOT"):
            shutil.copyfile(ROOT / "build" / "dashboard-sample.png", ROOT / "docs" / "dashboard.png")
    finally:
        proc.terminate()
        proc.wait(10)
