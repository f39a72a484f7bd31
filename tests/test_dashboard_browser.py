"""The dashboard in a real browser: headless Chromium, driven by Selenium
through the system's chromedriver (nothing is fetched), opens the page while
a generated market with planted anomalies streams into the server.

Leaves a screenshot of the page in build/dashboard.png.
"""
from __future__ import annotations

import json
import os
import shutil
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


def server_command() -> list[str]:
    return [sys.executable, "-m", "quelta_radar", "serve", "-", "--port", "0", "--token", TOKEN,
            "--check-every", "1m"]


@pytest.fixture
def server() -> Iterator[tuple[subprocess.Popen, str]]:
    proc = subprocess.Popen(server_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
        assert not any(b"Traceback" in line for line in errors), b"".join(errors).decode()


@pytest.fixture
def browser() -> Iterator[webdriver.Chrome]:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM  # type: ignore[assignment]
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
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

    browser.get(url)  # the token in the address becomes a cookie; the address loses it
    assert browser.current_url.endswith("/") and TOKEN not in browser.current_url
    send(proc, first)
    wait.until(lambda d: len(log_texts(d)) >= 3 and len(rows(d)) >= 3)
    opened_before = [text for text in log_texts(browser) if "opened" in text.split()]
    assert set(rows(browser)) <= planted, rows(browser)
    browser.execute_script("window.notReloaded = true;")

    send(proc, rest)
    proc.stdin.close()  # type: ignore[union-attr]
    wait.until(lambda d: d.find_element(By.ID, "connection").text == "input ended")
    wait.until(lambda d: len([t for t in log_texts(d) if "opened" in t.split()]) > len(opened_before))
    assert browser.execute_script("return window.notReloaded === true;")  # live, no reload
    assert "opened" in log_texts(browser)[0].split()  # newest first
    top = rows(browser)
    assert set(top[:5]) == planted, top  # the planted symbols rank on top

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
