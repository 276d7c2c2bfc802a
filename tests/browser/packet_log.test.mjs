// The packet log on the live feed: an injected frame shows up decoded, the filters work on what
// is shown, at most the last 1,000 frames are kept (newest first) and "Clear" empties the log, a
// lost feed is shown and opened again while the token is valid, and each frame reads without
// sideways scrolling from a laptop's screen down to a phone's.
import assert from "node:assert/strict";
import { test } from "node:test";

import { DESKTOP, PHONE, choosePage, click, layoutProblems, login, openPage, picture, waitForText } from "./lib/browser.mjs";
import { PASSWORD, Relay, sleep, waitFor } from "./lib/gateway.mjs";
import { useGatewayAndBrowser } from "./lib/fixture.mjs";

const live = useGatewayAndBrowser();

async function openLog(page, base) {
  await login(page, base, PASSWORD);
  await choosePage(page, "packet_log");
  await page.waitForSelector(".feed-live");
}

// The rows as shown, top first: what each visible row says.
function shownRows(page) {
  return page.$$eval(".packet-row", (rows) => rows.filter((row) => !row.hidden).map((row) => {
    const text = (name) => row.querySelector(".cell-" + name).textContent;
    return { devAddr: text("addr"), type: text("type"), status: text("status"), content: text("content"), payload: text("payload") };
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
// Unconfirmed uplinks of the example configuration's ABP device 26011F2E (port 2, frame counters
// 1 to 4) carrying a climate reading, which the gateway decrypts and decodes.
const ABP_CLIMATE = [
  "4026011F2E000100027E723CCEF9E107F27CB461F019A4",
  "4026011F2E000200023AC08F5409E9D85DCAFDDDACE4FE",
  "4026011F2E00030002F677DFFEC127F173EB9E14C5AFF3",
  "4026011F2E0004000231D7F6AD48777C0637C24E11A4E4",
];
const CLIMATE_CONTENT = '{"deviceType":"climate_sensor","devAddr":"26011F2E","fPort":2,"temperature2":25,' +
  '"pressure":1013.25,"temperature1":23.436927490234375,"vcc":3300}';

test("frames from the air show up, filtered in place", async () => {
  const page = await openPage(live.browser);
  await openLog(page, live.gateway.url(""));
  await page.waitForSelector(".table-empty:not([hidden])");

  await live.gateway.inject({ payload: "00" + "AA".repeat(22), rssi: -90 });            // join request
  await live.gateway.inject({ payload: "40F17DBE4900020001954378762B11FF0D" });          // data up, no session
  await live.gateway.inject({ payload: "40F17DBE4900030001", status: 17 });              // bad CRC
  await live.gateway.inject({ payload: ABP_CLIMATE[0] });
  await live.gateway.inject({ payload: CONFIRMED_UP });
  await waitFor(async () => (await shownRows(page)).length === 4, "four frames with a good CRC", 15000);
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
  await waitFor(async () => (await shownRows(page)).length === 1, "the DevAddr filter", 15000);
  rows = await shownRows(page);
  assert.equal(rows[0].payload, "40F17DBE4900020001954378762B11FF0D");
  assert.deepEqual(await shownNumbers(page), ["1"], "numbered within the filtered list");

  // CRC "Any" brings the bad frame of that device back.
  await click(page, "label.ui-switch:has(#f-crc)");
  await waitFor(async () => (await shownRows(page)).length === 2, "the CRC switch", 15000);
  await page.$eval("#f-devAddr", (el) => { el.value = ""; el.dispatchEvent(new Event("input")); });
  await page.select("#f-type", "0");
  await waitFor(async () => (await shownRows(page)).length === 1, "the type filter", 15000);
  assert.equal((await shownRows(page))[0].payload.slice(0, 2), "00");
  await page.select("#f-type", "-1");
  await waitFor(async () => (await shownRows(page)).length === 5, "all frames", 15000);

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
  await waitFor(async () => (await state()).payloads.length === 50, "25 more rows", 15000);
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
  }, "the newest confirmed uplink on top", 15000);
  assert.ok([25, 50].includes(shown.payloads.length), shown.payloads.length + " rows");
  assert.deepEqual(shown.payloads, shown.payloads.map((_, k) => frame(1027 - 4 * k)), "the newest matching frames in order");
  assert.ok(shown.types.every((type) => type === "Confirmed Data Up"));
  assert.equal(shown.more, "Show 25 more of " + (250 - shown.payloads.length));
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

// What keeps the newest frame from being read at a glance: a cell of what the frame is (time,
// DevAddr, type, content) missing, outside the window or cutting its text, the table scrolling
// sideways, or (as a table row) a row taller than the text of the cells in view (padding and
// line spacing allowed for).
function firstFrameProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    const scroller = document.querySelector(".packet-scroll");
    if (scroller.scrollWidth > scroller.clientWidth + 1) {
      problems.push("the table scrolls sideways: " + scroller.scrollWidth + " px in " + scroller.clientWidth);
    }
    const row = document.querySelector(".packet-row");
    for (const name of ["time", "addr", "type", "content"]) {
      const cell = row.querySelector(".cell-" + name);
      const rect = cell.getBoundingClientRect();
      if (cell.offsetParent === null || rect.width === 0 || cell.textContent === "") problems.push(name + " is not shown");
      else if (rect.left < 0 || rect.right > width) problems.push(name + " lies outside the window (" + Math.round(rect.left) + " to " + Math.round(rect.right) + ")");
      else if (cell.scrollWidth > cell.clientWidth + 1) problems.push(name + " cuts its text");
    }
    if (getComputedStyle(row).display === "table-row") {
      const view = scroller.getBoundingClientRect();
      const range = document.createRange();
      let tallest = 0;
      for (const cell of row.children) {
        const rect = cell.getBoundingClientRect();
        if (rect.right <= view.left || rect.left >= Math.min(view.right, width)) continue;
        range.selectNodeContents(cell);
        tallest = Math.max(tallest, range.getBoundingClientRect().height);
      }
      const height = row.getBoundingClientRect().height;
      if (height > tallest + 32) problems.push("the row is " + Math.round(height) + " px tall for " + Math.round(tallest) + " px of text in view");
    }
    return problems;
  });
}

const radioHeadings = (page) => page.$$eval(".packet-table th.cell-radio", (cells) => cells
  .filter((cell) => cell.offsetParent !== null).map((cell) => cell.textContent));
const RADIO_HEADINGS = ["Bandwidth (kHz)", "Data Rate", "Code Rate", "Freq (MHz)", "Min SNR (dB)", "SNR (dB)", "Max SNR (dB)"];

// From a laptop's screen (a table) down to a phone's (a card per frame): the newest frame's time,
// DevAddr, type and decoded content are read without scrolling sideways, as is the empty log.
const SIZES = [
  ["laptop", DESKTOP, "table-row"],
  ["phone", PHONE, "block"],
  ["small tablet", { width: 640, height: 960, isMobile: true, hasTouch: true }, "block"],
];
for (const [index, [name, viewport, rowDisplay]] of SIZES.entries()) {
  test(`each frame reads without sideways scrolling at ${viewport.width} x ${viewport.height} (${name})`, async () => {
    const page = await openPage(live.browser, viewport);
    await openLog(page, live.gateway.url(""));
    const empty = await page.$eval(".table-empty", (el) => {
      const rect = el.getBoundingClientRect();
      return { text: el.textContent, inside: el.offsetParent !== null && rect.left >= 0 && rect.right <= document.documentElement.clientWidth
        && rect.top >= 0 && rect.bottom <= window.innerHeight };
    });
    assert.deepEqual(empty, { text: "No Data", inside: true }, "the empty log says so on the first screen");

    await live.gateway.inject({ payload: "00" + "AA".repeat(22) });
    await live.gateway.inject({ payload: "40F17DBE4900020001954378762B11FF0D" + "AB".repeat(40) });
    await live.gateway.inject({ payload: ABP_CLIMATE[1 + index], freq_hz: 923400000, bandwidth: 3, datarate: 32,
      coderate: 2, snr: 9.25, snr_min: 8, snr_max: 10.5 });
    await waitFor(async () => (await shownRows(page)).length === 3, "three frames", 15000);
    const [first] = await shownRows(page);
    assert.equal(first.content, CLIMATE_CONTENT);
    assert.equal(first.devAddr, "26011F2E");
    assert.equal(first.type, "Unconfirmed Data Up");
    assert.equal(await page.$eval(".packet-row", (row) => getComputedStyle(row).display), rowDisplay);
    await picture(page, "packet_log-" + viewport.width);
    assert.deepEqual(await firstFrameProblems(page), []);
    assert.deepEqual(await radioHeadings(page), [], "the radio readings wait for the switch");

    // "Radio details" adds the readings: as columns that the table may scroll sideways to reach,
    // or as lines of each card.
    await click(page, "label.ui-switch:has(#f-radioDetails)");
    await page.waitForSelector(".packet-table.show-radio");
    await picture(page, "packet_log-" + viewport.width + "-radio");
    const labels = await page.$eval(".packet-row", (row) => [...row.querySelectorAll(".cell-radio")]
      .filter((cell) => cell.offsetParent !== null).map((cell) => cell.getAttribute("data-label") + " " + cell.textContent));
    assert.deepEqual(labels, ["Bandwidth (kHz) 125", "Data Rate SF11", "Code Rate 4/6", "Freq (MHz) 923.4",
      "Min SNR (dB) 8", "SNR (dB) 9.25", "Max SNR (dB) 10.5"]);
    if (rowDisplay === "table-row") {
      assert.deepEqual(await radioHeadings(page), RADIO_HEADINGS);
      const reach = await page.evaluate(() => {
        const box = document.querySelector(".packet-scroll");
        box.scrollLeft = box.scrollWidth;
        const boxRect = box.getBoundingClientRect();
        const headings = document.querySelectorAll(".packet-table th");
        const last = headings[headings.length - 1].getBoundingClientRect();
        return last.left >= boxRect.left - 1 && last.right <= boxRect.right + 1;
      });
      assert.ok(reach, "the last reading is reached by scrolling the table");
    } else {
      assert.deepEqual(await firstFrameProblems(page), []);
    }
    assert.deepEqual(await layoutProblems(page), []);
    assert.deepEqual(page.jsErrors, []);
    await page.closeContext();
  });
}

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
