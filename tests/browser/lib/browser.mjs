// Debian's Chromium, headless, driven by puppeteer-core (which never downloads a browser), with a
// new empty profile per launch. Pages record every JavaScript error they raise.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

import { WAIT_MS } from "./gateway.mjs";

export function chromiumPath() {
  for (const candidate of [process.env.TAVRIN_CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"]) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  throw new Error("Chromium is not installed (scripts/install-deps.sh installs it)");
}

// Chromium running as root needs --no-sandbox; the other switches keep it off the network and
// away from anything but the page under test.
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-dev-shm-usage", "--hide-scrollbars", "--mute-audio"];

export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "tavrin-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    userDataDir: profile,
    args: CHROMIUM_ARGS,
    protocolTimeout: 60000,
    timeout: 60000,
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      rmSync(profile, { recursive: true, force: true });
    }
  };
  return browser;
}

export const DESKTOP = { width: 1366, height: 768 };
export const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

// The browser's own report of a refused request or socket is no error of the page's code.
const NETWORK_NOTE = /^Failed to load resource|^WebSocket connection to .* failed/;

// A page of its own context (its own storage) whose JavaScript errors are kept in page.jsErrors.
export async function openPage(browser, viewport = DESKTOP) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.jsErrors = [];
  page.on("pageerror", (error) => page.jsErrors.push("page error: " + (error && error.message ? error.message : String(error))));
  page.on("console", (message) => {
    if (message.type() === "error" && !NETWORK_NOTE.test(message.text())) page.jsErrors.push("console: " + message.text());
  });
  page.setDefaultTimeout(WAIT_MS);
  await page.setViewport(viewport);
  page.closeContext = () => context.close();
  return page;
}

// ---- Interaction helpers --------------------------------------------------------------------

// Waits until an element matching the selector shows text containing `text`.
export async function waitForText(page, selector, text, timeout = WAIT_MS) {
  // Shown: laid out (a fixed pop-up has no offset parent, but boxes of its own).
  await page.waitForFunction((sel, want) => [...document.querySelectorAll(sel)].some((el) => el.getClientRects().length > 0
    && el.textContent.includes(want)), { timeout, polling: 50 }, selector, text);
}

export async function noticeTexts(page) {
  return page.$$eval(".ui-notice", (els) => els.map((el) => el.textContent));
}

export async function waitForNotice(page, text, timeout = WAIT_MS) {
  await waitForText(page, ".ui-notice", text, timeout);
}

// Clicks the element once it is visible. On a loaded machine the page can render the element anew
// between finding and clicking it ("Node is either not clickable or not an Element"): it is found
// and clicked again, at most kClickTries times.
const kClickTries = 4;
export async function click(page, selector) {
  for (let attempt = 1; ; ++attempt) {
    const element = await page.waitForSelector(selector, { visible: true });
    try {
      await element.click();
      return;
    } catch (error) {
      if (attempt >= kClickTries || !/not clickable|detached/i.test(String(error.message))) throw error;
    }
  }
}

// Why a user could not see the whole element as the window shows it now (no scrolling), or "":
// its box must lie wholly inside the window with nothing over its middle.
export async function hiddenBecause(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const width = document.documentElement.clientWidth;
    const height = window.innerHeight;
    if (r.width === 0 || r.height === 0) return "it has no size";
    if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height) {
      return `it is not wholly inside the ${width} x ${height} window (${Math.round(r.left)}, ${Math.round(r.top)} to ` +
        `${Math.round(r.right)}, ${Math.round(r.bottom)})`;
    }
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!top || !(top === el || el.contains(top))) {
      return "its middle is covered by " + (top ? top.tagName.toLowerCase() + "." + String(top.className).split(" ").join(".") : "nothing");
    }
    return "";
  });
}

// Clicks the middle of the element where the window shows it now, as a user would, without
// scrolling it into view first (unlike click()); fails when the user could not see it.
export async function clickAsShown(page, selector) {
  await page.waitForSelector(selector, { visible: true });
  const why = await hiddenBecause(page, selector);
  if (why) throw new Error(selector + " cannot be clicked where it is: " + why);
  const box = await (await page.$(selector)).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

// Replaces an input's text as a user would (select all, type).
export async function fill(page, selector, text) {
  const input = await page.waitForSelector(selector, { visible: true });
  await input.click({ clickCount: 3 });
  await page.keyboard.press("Backspace");
  await page.evaluate((sel) => { document.querySelector(sel).value = ""; }, selector);
  if (text !== "") await input.type(text);
}

// Logs in with Enter in the password field: unlike a click, a key press cannot land beside a
// button that a loaded machine is still laying out.
export async function login(page, gatewayUrl, password) {
  await page.goto(gatewayUrl + "/ui/login", { waitUntil: "domcontentloaded" });
  await fill(page, "#f-password", password);
  await page.focus("#f-password");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".layout", { visible: true, timeout: 30000 });
}

// Chooses a menu entry, through the menu button when the side bar is folded away.
export async function choosePage(page, key) {
  const menuButton = await page.$(".topbar-menu");
  if (menuButton && await menuButton.isVisible()) {
    await menuButton.click();
    await page.waitForSelector(`.layout.menu-open .side-item[data-key="${key}"]`, { visible: true });
  }
  await click(page, `.side-item[data-key="${key}"]`);
  if (key === "logout") return;
  // On a loaded machine a click can land while the side bar is still being laid out and be lost:
  // click again while the entry is not chosen yet.
  for (let attempt = 1; ; ++attempt) {
    try {
      await page.waitForSelector(`.side-item.selected[data-key="${key}"]`, { timeout: 5000 });
      return;
    } catch (error) {
      if (attempt >= 4) throw error;
      await click(page, `.side-item[data-key="${key}"]`);
    }
  }
}

// With TAVRIN_BROWSER_SHOTS set to a folder, a picture of the page goes there (for a person to look at).
export async function picture(page, name) {
  const folder = process.env.TAVRIN_BROWSER_SHOTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name + ".png"), fullPage: true });
}

// What overflows the window sideways: the page itself, and any visible control that sticks out
// of the window or is narrower than its content.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) {
      problems.push("the page is " + document.documentElement.scrollWidth + " px wide in a " + width + " px window");
    }
    const describe = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + (el.className && typeof el.className === "string" ? "." + el.className.split(" ").join(".") : "") + " \"" + (el.textContent || el.value || "").trim().slice(0, 30) + "\"";
    for (const el of document.querySelectorAll("input, select, button, textarea")) {
      if (el.offsetParent === null || el.type === "checkbox" || el.type === "hidden") continue;
      // Controls inside a sideways-scrolling area may extend past the window.
      if (el.closest(".table-scroll")) continue;
      const rect = el.getBoundingClientRect();
      if (rect.left < -1 || rect.right > width + 1) problems.push(describe(el) + " sticks out of the window (" + Math.round(rect.left) + " to " + Math.round(rect.right) + ")");
      if (el.tagName !== "BUTTON" && rect.width < 64) problems.push(describe(el) + " is only " + Math.round(rect.width) + " px wide");
      if (el.scrollWidth > el.clientWidth + 1 && el.tagName === "BUTTON") problems.push(describe(el) + " cuts its text");
    }
    return problems;
  });
}
