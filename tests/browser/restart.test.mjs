// A restart of the gateway draws a new token key, so every token issued before it is refused:
// the console notices (from its packet feed or from any request) and goes back to the login page
// with a notice, and a new login works.
import assert from "node:assert/strict";
import { test } from "node:test";

import { choosePage, click, login, openPage, waitForText } from "./lib/browser.mjs";
import { PASSWORD } from "./lib/gateway.mjs";
import { useGatewayAndBrowser } from "./lib/fixture.mjs";

const live = useGatewayAndBrowser();

const NOTICE = "Your session has ended (the gateway may have been restarted). Please log in again.";

async function expectLoginPage(page) {
  await page.waitForSelector(".login-dialog", { timeout: 30000 });
  await waitForText(page, ".login-notice", NOTICE);
  assert.equal(new URL(page.url()).pathname, "/ui/login");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("auth") || localStorage.getItem("auth")), null);
}

test("the packet log's feed notices the restart", async () => {
  const page = await openPage(live.browser);
  await login(page, live.gateway.url(""), PASSWORD);
  await choosePage(page, "packet_log");
  await page.waitForSelector(".feed-live");
  await live.gateway.restart();
  await expectLoginPage(page);

  // Logging in again opens the console; the notice is gone.
  await login(page, live.gateway.url(""), PASSWORD);
  await page.waitForSelector(".forwarder-form");
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

test("a request with a token from before the restart goes back to login", async () => {
  const page = await openPage(live.browser);
  // "Keep me logged in": the token is in the local storage, and still goes after the restart.
  await page.goto(live.gateway.url("/ui/login"), { waitUntil: "domcontentloaded" });
  await page.type("#f-password", PASSWORD);
  await page.click("#f-remember");
  await click(page, "button[type=submit]");
  await page.waitForSelector(".forwarder-form");
  assert.ok(await page.evaluate(() => localStorage.getItem("auth")));

  await live.gateway.restart();
  await click(page, '.side-item[data-key="lora_session"]');
  await expectLoginPage(page);

  // The same after a reload of the page with the old token stored.
  await login(page, live.gateway.url(""), PASSWORD);
  await page.waitForSelector(".forwarder-form");
  await live.gateway.restart();
  await page.reload({ waitUntil: "domcontentloaded" });
  await expectLoginPage(page);
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});
