// Login with the right and a wrong password (whose notice ends with the login page), the device
// cookie a login leaves and what it does while others guess from the same address, and every
// page of the console at a desktop and a phone size: nothing wider than the window, the side bar
// folded behind a menu button on the phone, no JavaScript error anywhere.
import assert from "node:assert/strict";
import { test } from "node:test";

import { DESKTOP, PHONE, choosePage, click, fill, layoutProblems, login, noticeTexts, openPage, picture, waitForNotice }
  from "./lib/browser.mjs";
import { PASSWORD, waitFor } from "./lib/gateway.mjs";
import { useGatewayAndBrowser } from "./lib/fixture.mjs";

const live = useGatewayAndBrowser();

test("a wrong password and a login refused during guessing show their reasons; the right one opens the console and leaves a device cookie", async () => {
  const page = await openPage(live.browser);
  await page.goto(live.gateway.url("/ui"), { waitUntil: "domcontentloaded" });
  await page.waitForSelector(".login-dialog");
  assert.equal(new URL(page.url()).pathname, "/ui/login");

  // An empty password never leaves the page.
  await click(page, "button[type=submit]");
  await page.waitForFunction(() => document.querySelector("#f-password-error").textContent === "Password is required");

  await fill(page, "#f-password", PASSWORD + "-wrong");
  await click(page, "button[type=submit]");
  await waitForNotice(page, "Invalid password");
  assert.equal(new URL(page.url()).pathname, "/ui/login");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("auth") || localStorage.getItem("auth")), null);

  // The right password opens the console, and the notice of the typo goes with the login page
  // (it would otherwise stay for seconds over the main page).
  await fill(page, "#f-password", PASSWORD);
  assert.deepEqual(await noticeTexts(page), ["Invalid password"]);
  await click(page, "button[type=submit]");
  await page.waitForSelector(".forwarder-form");
  assert.deepEqual(await noticeTexts(page), []);
  assert.equal(new URL(page.url()).pathname, "/ui/");
  assert.ok(await page.evaluate(() => sessionStorage.getItem("auth")), "the token is kept for the tab");

  // The login left the browser a device cookie for the login route only, out of the page's
  // scripts' reach.
  const context = page.browserContext();
  const device = (await context.cookies()).find((c) => c.name === "tavrin_device");
  assert.ok(device, "a device cookie is kept");
  assert.equal(device.path, "/rpc/v1/login/password");
  assert.equal(device.httpOnly, true);
  assert.equal(device.sameSite, "Strict");
  assert.ok(device.expires > Date.now() / 1000 + 300 * 24 * 3600, "kept for about a year");
  assert.equal(await page.evaluate(() => document.cookie), "");

  // Someone guesses from the same address (a proxy's, say): after five wrong passwords an
  // attempt sent while another one of the address waits its turn is refused without its password
  // being checked. A browser without the cookie is told so, for the right password too; the
  // browser that has it gets in at once, sending it by itself.
  await choosePage(page, "logout");
  await page.waitForSelector(".login-dialog");
  const firstAnswer = await page.evaluate(async (wrong, right) => {
    const attempt = (password) => fetch("/rpc/v1/login/password", {
      method: "POST", credentials: "omit", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: "admin", password }),
    });
    // Seven: the delay after the last is 4 s, time enough on a loaded machine for the steps
    // below to happen while an attempt waits.
    for (let i = 0; i < 7; ++i) await attempt(wrong);
    // Two at once: one waits its turn (and ends the throttling), the other is refused at once.
    const both = [attempt(right), attempt(right)];
    window.heldAttempts = Promise.all(both);
    return (await Promise.race(both)).status;
  }, PASSWORD + "-wrong", PASSWORD);
  assert.equal(firstAnswer, 429);
  await context.deleteCookie(device);
  await fill(page, "#f-password", PASSWORD);
  await click(page, "button[type=submit]");
  await page.waitForFunction(() => [...document.querySelectorAll(".ui-notice")]
    .some((el) => /^too many login attempts: try again in [1-9] s$/.test(el.textContent)));
  await context.setCookie(device);
  await click(page, "button[type=submit]");
  await page.waitForSelector(".forwarder-form");
  await page.evaluate(() => window.heldAttempts);
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

const PAGES = [
  ["forwarder", ".forwarder-form"],
  ["packet_log", ".filter-bar"],
  ["lora_session", ".tools-grid .session-list > *"],
  ["setting", ".setting-form"],
  ["dev", ".ssh-buttons"],
];

for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
  test(`every page fits a ${viewport.width} x ${viewport.height} window (${name})`, async () => {
    const page = await openPage(live.browser, viewport);
    await page.goto(live.gateway.url("/ui/login"), { waitUntil: "domcontentloaded" });
    await page.waitForSelector(".login-dialog");
    await picture(page, name + "-login");
    assert.deepEqual(await layoutProblems(page), [], "login page");
    await login(page, live.gateway.url(""), PASSWORD);

    const menuButton = await page.$(".topbar-menu");
    const sideBarShown = await page.$eval(".layout-side", (el) => el.getBoundingClientRect().right > 0
      && getComputedStyle(el).visibility !== "hidden");
    if (viewport === PHONE) {
      assert.ok(await menuButton.isVisible(), "the menu button shows on a phone");
      assert.ok(!sideBarShown, "the side bar is folded away on a phone");
    } else {
      assert.ok(!(await menuButton.isVisible()), "no menu button on a desktop");
      assert.ok(sideBarShown, "the side bar shows on a desktop");
    }

    // The SSH page appears in the menu after the key sequence the README gives.
    for (const key of ["ArrowUp", "ArrowUp", "ArrowDown", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowLeft", "ArrowRight", "g", "w", "g", "w"]) {
      await page.keyboard.press(key);
    }
    await page.waitForSelector('.side-item[data-key="dev"]');

    for (const [key, ready] of PAGES) {
      await choosePage(page, key);
      await page.waitForSelector(ready, { visible: true });
      if (key === "packet_log") {
        // A frame with a long payload, the widest row.
        await page.waitForSelector(".feed-live");
        await live.gateway.inject({ payload: "40F17DBE4900020001954378762B11FF0D" + "CD".repeat(40) });
        await page.waitForSelector(".packet-row");
      }
      await picture(page, name + "-" + key);
      assert.deepEqual(await layoutProblems(page), [], key);
      if (viewport === PHONE && key !== "dev") {
        // Forms put their labels above the controls.
        const stacked = await page.$$eval(".ui-card .ui-field", (rows) => rows.every((row) => {
          const label = row.querySelector(".ui-field-label");
          const control = row.querySelector(".ui-field-control");
          return !label || !control || label.getBoundingClientRect().bottom <= control.getBoundingClientRect().top + 1;
        }));
        assert.ok(stacked, key + ": labels above their controls");
      }
    }

    if (viewport === PHONE) {
      // The menu opens over the page and closes on a choice.
      await click(page, ".topbar-menu");
      await page.waitForSelector(".layout.menu-open .layout-side", { visible: true });
      await picture(page, name + "-menu");
      assert.deepEqual(await layoutProblems(page), [], "open menu");
      await click(page, '.side-item[data-key="forwarder"]');
      await page.waitForFunction(() => !document.querySelector(".layout").classList.contains("menu-open"));
    }

    // Logout goes back to the login page and forgets the token.
    await choosePage(page, "logout");
    await page.waitForSelector(".login-dialog");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("auth") || localStorage.getItem("auth")), null);
    assert.deepEqual(page.jsErrors, [], "JavaScript errors");
    assert.deepEqual((await noticeTexts(page)).filter((text) => /fail|error/i.test(text)), []);
    await page.closeContext();
  });
}

// The narrowest and the widest windows the console is made for: every page without a sideways
// scroll of the page.
for (const viewport of [{ width: 360, height: 740, isMobile: true, hasTouch: true }, { width: 2560, height: 1440 }]) {
  test(`every page fits a ${viewport.width} px window`, async () => {
    const page = await openPage(live.browser, viewport);
    await login(page, live.gateway.url(""), PASSWORD);
    for (const [key, ready] of PAGES.filter(([key]) => key !== "dev")) {
      await choosePage(page, key);
      await page.waitForSelector(ready, { visible: true });
      assert.deepEqual(await layoutProblems(page), [], key);
    }
    assert.deepEqual(page.jsErrors, []);
    await page.closeContext();
  });
}

test("a page of the console that does not exist goes home", async () => {
  const page = await openPage(live.browser);
  // The notice shows for a second only, which a loaded machine can let pass between two looks:
  // the page itself records it.
  await page.evaluateOnNewDocument(() => {
    new MutationObserver(() => {
      const shown = document.querySelector(".page-not-found");
      if (shown && !window.notFoundText) window.notFoundText = shown.innerText;
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(live.gateway.url("/ui/no/such/page"), { waitUntil: "domcontentloaded" });
  await waitFor(() => page.url().endsWith("/ui/login"), "the move to the login page");
  assert.equal(await page.evaluate(() => window.notFoundText), "Page Not Found\n\nYou are redirecting to homepage...");
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});
