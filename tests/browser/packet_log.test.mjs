// The packet log on the live feed: an injected frame shows up decoded, the filters work on what
// is shown, at most the last 1,000 frames are kept (newest first) and "Clear" empties the log, and
// a lost feed is shown and opened again while the token is valid.
import assert from "node:assert/strict";
import { test } from "node:test";

import { click, openPage, waitForText } from "./lib/browser.mjs";
import { Relay, sleep, waitFor } from "./lib/gateway.mjs";
import { useGatewayAndBrowser } from "./lib/fixture.mjs";
import { ABP_CLIMATE, CLIMATE_CONTENT, injectInOrder, openLog, recordFeedStatus, shownRows } from "./lib/packet_log.mjs";

const live = useGatewayAndBrowser();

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

  await injectInOrder(page, live.gateway, [
    { payload: "00" + "AA".repeat(22), rssi: -90 },            // join request
    { payload: "40F17DBE4900020001954378762B11FF0D" },          // data up, no session
    { payload: "40F17DBE4900030001", status: 17 },              // bad CRC
    { payload: ABP_CLIMATE[0] },
    { payload: CONFIRMED_UP },
  ]);
  let rows = await shownRows(page);
  assert.deepEqual(rows, [
    { devAddr: "11223344", type: "Confirmed Data Up", status: "CRC OK", content: "(encrypted)", payload: CONFIRMED_UP },
    { devAddr: "26011F2E", type: "Unconfirmed Data Up", status: "CRC OK", content: CLIMATE_CONTENT, payload: ABP_CLIMATE[0] },
    { devAddr: "F17DBE49", type: "Unconfirmed Data Up", status: "CRC OK", content: "(encrypted)",
      payload: "40F17DBE4900020001954378762B11FF0D" },
    { devAddr: "", type: "Join Request", status: "CRC OK", content: "(encrypted)", payload: "00" + "AA".repeat(22) },
  ], "newest first");
  assert.deepEqual(await shownNumbers(page), ["1", "2", "3", "4"]);
  await waitForText(page, ".packet-count", "4 of 5 frames shown");

  // DevAddr keeps data frames of that device; typing waits for a pause before it applies.
  await page.type("#f-devAddr", "f17d");
  await waitFor(async () => (await shownRows(page)).length === 1, "the DevAddr filter");
  rows = await shownRows(page);
  assert.equal(rows[0].payload, "40F17DBE4900020001954378762B11FF0D");
  assert.deepEqual(await shownNumbers(page), ["1"], "numbered within the filtered list");

  // CRC "Any" brings the bad frame of that device back.
  await click(page, "label.ui-switch:has(#f-crc)");
  await waitFor(async () => (await shownRows(page)).length === 2, "the CRC switch");
  await page.$eval("#f-devAddr", (el) => { el.value = ""; el.dispatchEvent(new Event("input")); });
  await page.select("#f-type", "0");
  await waitFor(async () => (await shownRows(page)).length === 1, "the type filter");
  assert.equal((await shownRows(page))[0].payload.slice(0, 2), "00");
  await page.select("#f-type", "-1");
  await waitFor(async () => (await shownRows(page)).length === 5, "all frames");

  await click(page, ".filter-actions .ui-btn");
  await page.waitForSelector(".table-empty:not([hidden])");
  assert.equal(await page.$$eval(".packet-row", (r) => r.length), 0);
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

test("the log keeps the newest 1,000 frames", async () => {
  const page = await openPage(live.browser);
  await openLog(page, live.gateway.url(""));
  // Every fourth frame is a confirmed uplink, the others unconfirmed ones.
  const frame = (i) => (i % 4 === 3 ? "80" : "40") + "F17DBE49" + i.toString(16).toUpperCase().padStart(4, "0");
  const total = 1030;
  for (let i = 0; i < total; i++) {
    await live.gateway.inject({ payload: frame(i) });
    if (i % 100 === 99) await sleep(20);  // the stand-in's queue is large; this only spreads the load
  }
  const state = () => page.evaluate(() => ({
    payloads: [...document.querySelectorAll(".packet-row .cell-payload")].map((cell) => cell.textContent),
    types: [...document.querySelectorAll(".packet-row .cell-type")].map((cell) => cell.textContent),
    count: document.querySelector(".packet-count").textContent,
    more: document.querySelector(".packet-more").hidden ? "" : document.querySelector(".packet-more").textContent,
  }));
  await waitFor(async () => (await state()).payloads[0] === frame(total - 1), "the last frame on top", 60000, 100);
  await waitForText(page, ".packet-count", "1000 of 1000 frames shown");
  // The table holds the newest 25 and brings more as its end is reached, down to the oldest kept.
  assert.equal((await state()).payloads.length, 25);
  await waitForText(page, ".packet-more", "Show 25 more of 975");
  // Scrolling to the end of the table brings the next 25.
  await page.$eval(".packet-more", (el) => el.scrollIntoView());
  await waitFor(async () => (await state()).payloads.length === 50, "25 more rows");
  // The button does the same, down to the oldest frame kept.
  await page.$eval(".packet-more", (button) => { while (!button.hidden) button.click(); });
  let shown = await state();
  assert.equal(shown.payloads.length, 1000);
  assert.equal(shown.more, "");
  assert.equal(shown.payloads[999], frame(total - 1000), "the oldest kept");

  // A filter change starts the table over from the newest matching frame. Back at the filter bar
  // (as a user would scroll), the table's end is normally out of view; where it is in view, the
  // table brings its next 25 at once, so 25 or 50 rows are both right.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.select("#f-type", "4");
  shown = await waitFor(async () => {
    const now = await state();
    return now.payloads[0] === frame(1027) && now.count.startsWith("250 of 1000 frames shown") ? now : null;
  }, "the newest confirmed uplink on top");
  assert.ok([25, 50].includes(shown.payloads.length), shown.payloads.length + " rows");
  assert.deepEqual(shown.payloads, shown.payloads.map((_, k) => frame(1027 - 4 * k)), "the newest matching frames in order");
  assert.ok(shown.types.every((type) => type === "Confirmed Data Up"));
  assert.equal(shown.more, "Show 25 more of " + (250 - shown.payloads.length));
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

test("a lost feed is shown and opened again", async () => {
  const relay = new Relay(live.gateway.port);
  await relay.listen();
  const page = await openPage(live.browser);
  try {
    await openLog(page, "http://127.0.0.1:" + relay.port);
    // Each state lasts a second or so: on a loaded machine a look at the page can come too late
    // for one, so every text the status shows is recorded and the sequence checked.
    const statuses = await recordFeedStatus(page);
    relay.cutAll();
    await statuses.waitFor(["Disconnected", "Live"], 20000);
    assert.equal(new URL(page.url()).pathname, "/ui/", "the token is still good: no logout");

    // While the gateway cannot be reached, the pause before each new try grows; the longest
    // pause is 8 s, and the try after it waits as long.
    await statuses.clear();
    await relay.pause();
    await statuses.waitFor(["reconnecting in 1 s", "reconnecting in 2 s", "reconnecting in 4 s", "reconnecting in 8 s",
      "Disconnected", "reconnecting in 8 s"], 60000);
    await statuses.clear();
    await relay.resume();
    await statuses.waitFor(["Live"], 20000);

    await live.gateway.inject({ payload: "40F17DBE4900090001" });
    await waitFor(async () => (await shownRows(page)).some((row) => row.payload === "40F17DBE4900090001"),
      "a frame after the reconnection");
    assert.deepEqual(page.jsErrors, []);
  } finally {
    await page.closeContext();
    await relay.close();
  }
});
