// The packet log from a laptop's screen (a table) down to a phone's (a card per frame): the newest
// frame's time, DevAddr, type and decoded content are read without scrolling sideways, as is the
// empty log, and "Radio details" adds the radio readings.
import assert from "node:assert/strict";
import { test } from "node:test";

import { DESKTOP, PHONE, click, layoutProblems, openPage, picture } from "./lib/browser.mjs";
import { useGatewayAndBrowser } from "./lib/fixture.mjs";
import { ABP_CLIMATE, CLIMATE_CONTENT, injectInOrder, openLog, shownRows } from "./lib/packet_log.mjs";

const live = useGatewayAndBrowser();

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

    await injectInOrder(page, live.gateway, [
      { payload: "00" + "AA".repeat(22) },
      { payload: "40F17DBE4900020001954378762B11FF0D" + "AB".repeat(40) },
      { payload: ABP_CLIMATE[index], freq_hz: 923400000, bandwidth: 3, datarate: 32, coderate: 2, snr: 9.25, snr_min: 8, snr_max: 10.5 },
    ]);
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

