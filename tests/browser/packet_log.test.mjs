// The packet log on the live feed: an injected frame shows up decoded, the filters work on what
// is shown, at most the last 1,000 frames are kept (newest first) and "Clear" empties the log, and
// a lost feed is shown and opened again while the token is valid.
import assert from "node:assert/strict";
import { test } from "node:test";

import { choosePage, click, login, openPage, waitForText } from "./lib/browser.mjs";
import { PASSWORD, Relay, sleep, waitFor } from "./lib/gateway.mjs";
import { useGatewayAndBrowser } from "./lib/fixture.mjs";

const live = useGatewayAndBrowser();

async function openLog(page, base) {
  await login(page, base, PASSWORD);
  await choosePage(page, "packet_log");
  await page.waitForSelector(".feed-live");
}

// The rows as shown, top first: status, content and payload of each visible row.
function shownRows(page) {
  return page.$$eval(".packet-row", (rows) => rows.filter((row) => !row.hidden).map((row) => {
    const cells = [...row.children].map((cell) => cell.textContent);
    return { status: cells[2], content: cells[10], payload: cells[11] };
  }));
}

// The "#" of each visible row as the browser renders it (the style sheet numbers them), read from
// what assistive technology is given.
async function shownNumbers(page) {
  const numbers = [];
  for (const cell of await page.$$(".packet-row:not([hidden]) > .cell-num")) {
    const text = [];
    const walk = (node) => {
      if (node.role === "StaticText" && node.name) text.push(node.name);
      for (const child of node.children || []) walk(child);
    };
    walk(await page.accessibility.snapshot({ root: cell, interestingOnly: false }));
    numbers.push(text.join(""));
  }
  return numbers;
}

// A confirmed uplink of a device without a session.
const CONFIRMED_UP = "8011223344000700010203";

test("frames from the air show up, filtered in place", async () => {
  const page = await openPage(live.browser);
  await openLog(page, live.gateway.url(""));
  await page.waitForSelector(".table-empty:not([hidden])");

  await live.gateway.inject({ payload: "00" + "AA".repeat(22), rssi: -90 });            // join request
  await live.gateway.inject({ payload: "40F17DBE4900020001954378762B11FF0D" });          // data up, another device
  await live.gateway.inject({ payload: "40F17DBE4900030001", status: 17 });              // bad CRC
  await live.gateway.inject({ payload: CONFIRMED_UP });
  await waitFor(async () => (await shownRows(page)).length === 3, "three frames with a good CRC", 15000);
  let rows = await shownRows(page);
  assert.equal(rows[0].payload, CONFIRMED_UP, "newest first");
  assert.deepEqual(await shownNumbers(page), ["1", "2", "3"]);
  assert.equal(rows[0].status, "CRC OK");
  assert.ok(rows[1].content === "(encrypted)");
  await waitForText(page, ".packet-count", "3 of 4 frames shown");

  // DevAddr keeps data frames of that device; typing waits for a pause before it applies.
  await page.type("#f-devAddr", "f17d");
  await waitFor(async () => (await shownRows(page)).length === 1, "the DevAddr filter", 15000);
  rows = await shownRows(page);
  assert.equal(rows[0].payload, "40F17DBE4900020001954378762B11FF0D");
  assert.deepEqual(await shownNumbers(page), ["1"], "numbered within the filtered list");

  // CRC "Any" brings the bad frame of that device back.
  await click(page, ".ui-switch");
  await waitFor(async () => (await shownRows(page)).length === 2, "the CRC switch", 15000);
  await page.$eval("#f-devAddr", (el) => { el.value = ""; el.dispatchEvent(new Event("input")); });
  await page.select("#f-type", "0");
  await waitFor(async () => (await shownRows(page)).length === 1, "the type filter", 15000);
  assert.equal((await shownRows(page))[0].payload.slice(0, 2), "00");
  await page.select("#f-type", "-1");
  await waitFor(async () => (await shownRows(page)).length === 4, "all frames", 15000);

  await click(page, ".filter-actions .ui-btn");
  await page.waitForSelector(".table-empty:not([hidden])");
  assert.equal(await page.$$eval(".packet-row", (r) => r.length), 0);
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

test("the log keeps the newest 1,000 frames", async () => {
  const page = await openPage(live.browser);
  await openLog(page, live.gateway.url(""));
  const total = 1030;
  for (let i = 0; i < total; i++) {
    await live.gateway.inject({ payload: "40F17DBE49" + i.toString(16).toUpperCase().padStart(4, "0") });
    if (i % 100 === 99) await sleep(20);  // the stand-in's queue is large; this only spreads the load
  }
  const last = "40F17DBE49" + (total - 1).toString(16).toUpperCase().padStart(4, "0");
  await waitFor(async () => (await page.$eval(".packet-row td:last-child", (cell) => cell.textContent)) === last,
    "the last frame on top", 60000, 100);
  await waitForText(page, ".packet-count", "1000 of 1000 frames shown");
  // The table holds the newest 25 and brings more as its end is reached, down to the oldest kept.
  assert.equal(await page.$$eval(".packet-row", (rows) => rows.length), 25);
  await waitForText(page, ".packet-more", "Show 25 more of 975");
  // Scrolling to the end of the table brings the next 25.
  await page.$eval(".packet-more", (el) => el.scrollIntoView());
  await waitFor(async () => (await page.$$eval(".packet-row", (rows) => rows.length)) === 50, "25 more rows", 15000);
  // The button does the same, down to the oldest frame kept.
  await page.$eval(".packet-more", (button) => { while (!button.hidden) button.click(); });
  assert.equal(await page.$$eval(".packet-row", (rows) => rows.length), 1000);
  assert.equal(await page.$(".packet-more:not([hidden])"), null);
  const bottom = await page.$$eval(".packet-row td:last-child", (cells) => cells[cells.length - 1].textContent);
  assert.equal(bottom, "40F17DBE49" + (total - 1000).toString(16).toUpperCase().padStart(4, "0"), "the oldest kept");
  // A filter change shows the newest 25 matching frames again.
  await page.select("#f-type", "2");
  await waitFor(async () => (await page.$$eval(".packet-row", (rows) => rows.length)) === 25, "25 rows again", 15000);
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

test("a lost feed is shown and opened again", async () => {
  const relay = new Relay(live.gateway.port);
  await relay.listen();
  const page = await openPage(live.browser);
  try {
    await openLog(page, "http://127.0.0.1:" + relay.port);
    relay.cutAll();
    await waitForText(page, ".feed-status", "Disconnected", 10000);
    await waitForText(page, ".feed-status", "Live", 20000);
    assert.equal(new URL(page.url()).pathname, "/ui/", "the token is still good: no logout");

    // While the gateway cannot be reached, the pause before each new try grows.
    await relay.pause();
    await waitForText(page, ".feed-status", "reconnecting in 1 s", 10000);
    await waitForText(page, ".feed-status", "reconnecting in 2 s", 10000);
    await waitForText(page, ".feed-status", "reconnecting in 4 s", 10000);
    await waitForText(page, ".feed-status", "reconnecting in 8 s", 10000);
    // The longest pause is 8 s: the try after it waits as long.
    await waitForText(page, ".feed-status", "Disconnected", 10000);
    await waitForText(page, ".feed-status", "reconnecting in 8 s", 10000);
    await relay.resume();
    await waitForText(page, ".feed-status", "Live", 20000);

    await live.gateway.inject({ payload: "40F17DBE4900090001" });
    await waitFor(async () => (await shownRows(page)).some((row) => row.payload === "40F17DBE4900090001"),
      "a frame after the reconnection", 15000);
    assert.deepEqual(page.jsErrors, []);
  } finally {
    await page.closeContext();
    await relay.close();
  }
});
