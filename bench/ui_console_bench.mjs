// Web console benchmark (not a test): the real gateway with the stand-in concentrator, Debian's
// Chromium headless on loopback (the browser tests' set-up, tests/browser/lib).
//
//   node bench/ui_console_bench.mjs [loads]
//
// 1. First load of /ui in a fresh profile (nothing cached): bytes transferred and the time from
//    the start of the navigation until the login form can be used, over `loads` loads (default 10).
// 2. The packet log with 1,000 frames: main-thread time per keystroke in the DevAddr filter (the
//    key's own handling, the delayed filter pass, style, layout and paint), and per change of the
//    Type choice, from Chromium's own task accounting.
//
// Set TAVRIN_BINARY to the gateway to measure (default build-rel/bin/tavrin, else build-test's).
// Targets: under 100 KB and under 600 ms for the first load; under 50 ms per keystroke.
import { existsSync } from "node:fs";
import path from "node:path";

import { DESKTOP, launchBrowser, login, openPage, choosePage } from "../tests/browser/lib/browser.mjs";
import { Gateway, PASSWORD, SOURCE_DIR, sleep, waitFor } from "../tests/browser/lib/gateway.mjs";

if (!process.env.TAVRIN_BINARY) {
  for (const build of ["build-rel", "build-test"]) {
    const binary = path.join(SOURCE_DIR, build, "bin/tavrin");
    if (existsSync(binary)) {
      process.env.TAVRIN_BINARY = binary;
      break;
    }
  }
}

const loads = Number(process.argv[2] || 10);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const max = (values) => Math.max(...values);
const ms = (value) => value.toFixed(1) + " ms";

async function firstLoad(browser, gateway) {
  const page = await openPage(browser, DESKTOP);
  const client = await page.createCDPSession();
  await client.send("Network.enable");
  await client.send("Network.setCacheDisabled", { cacheDisabled: true });
  let bytes = 0;
  client.on("Network.loadingFinished", (event) => { bytes += event.encodedDataLength; });
  // The moment the password field exists, as the page's own clock sees it.
  await page.evaluateOnNewDocument(() => {
    new MutationObserver((_, observer) => {
      if (document.getElementById("f-password")) {
        window.__ready = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(gateway.url("/ui"), { waitUntil: "networkidle0" });
  const ready = await page.evaluate(() => window.__ready);
  const nav = await page.evaluate(() => {
    const entry = performance.getEntriesByType("navigation")[0];
    return { domContentLoaded: entry.domContentLoadedEventEnd, load: entry.loadEventEnd };
  });
  await page.closeContext();
  return { bytes, ready, ...nav };
}

// Main-thread time Chromium spent on tasks since the last call, in ms.
async function taskClock(client) {
  const { metrics } = await client.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration").value * 1000;
}

async function filtering(browser, gateway) {
  const page = await openPage(browser, DESKTOP);
  await login(page, gateway.url(""), PASSWORD);
  await choosePage(page, "packet_log");
  await page.waitForSelector(".feed-live");
  for (let i = 0; i < 1000; i++) {
    // Half of the frames are of device F17DBE49, the rest of others; all with a good CRC.
    const address = i % 2 === 0 ? "F17DBE49" : (0x10000000 + i * 7919).toString(16).toUpperCase();
    const devAddr = address.match(/../g).reverse().join("");
    await gateway.inject({ payload: "40" + devAddr + "00" + i.toString(16).padStart(4, "0") + "01" + "AB".repeat(12) });
    if (i % 100 === 99) await sleep(20);
  }
  await waitFor(() => page.$eval(".packet-count", (el) => el.textContent.startsWith("1000 of 1000")), "1,000 frames", 60000, 100);
  await sleep(500);

  const client = await page.createCDPSession();
  await client.send("Performance.enable");
  const settle = () => sleep(400);  // longer than the filter's pause after the last key, then idle
  const keystrokes = [];
  await page.click("#f-devAddr");
  await settle();
  for (const key of ["4", "9", "B", "E", "Backspace", "Backspace", "Backspace", "Backspace",
    "4", "9", "B", "E", "7", "D", "Backspace", "Backspace", "Backspace", "Backspace", "Backspace", "Backspace"]) {
    const before = await taskClock(client);
    await page.keyboard.press(key);
    await settle();
    keystrokes.push(await taskClock(client) - before);
  }
  const choices = [];
  for (const value of ["2", "0", "-1", "2", "-1"]) {
    const before = await taskClock(client);
    await page.select("#f-type", value);
    await settle();
    choices.push(await taskClock(client) - before);
  }
  // The same measure with nothing typed: what the page costs at rest (timers, the feed, the clock).
  const idle = [];
  for (let i = 0; i < 5; i++) {
    const before = await taskClock(client);
    await settle();
    idle.push(await taskClock(client) - before);
  }
  await page.closeContext();
  return { keystrokes, choices, idle };
}

const gateway = new Gateway();
await gateway.start();
const browser = await launchBrowser();
try {
  await firstLoad(browser, gateway);  // warms the gateway and the browser, not counted
  const results = [];
  for (let i = 0; i < loads; i++) results.push(await firstLoad(browser, gateway));
  const bytes = results.map((r) => r.bytes);
  const ready = results.map((r) => r.ready);
  console.log("first load of /ui, " + loads + " loads, nothing cached:");
  console.log("  transferred: " + (median(bytes) / 1024).toFixed(1) + " KB (max " + (max(bytes) / 1024).toFixed(1) + " KB)");
  console.log("  login form usable: median " + ms(median(ready)) + ", max " + ms(max(ready)));
  console.log("  DOMContentLoaded: median " + ms(median(results.map((r) => r.domContentLoaded))) +
    ", load: median " + ms(median(results.map((r) => r.load))));

  const { keystrokes, choices, idle } = await filtering(browser, gateway);
  console.log("packet log with 1,000 frames, main-thread time per change (incl. style, layout, paint):");
  console.log("  DevAddr keystroke: median " + ms(median(keystrokes)) + ", max " + ms(max(keystrokes)) + " (" + keystrokes.length + " keys)");
  console.log("  Type choice: median " + ms(median(choices)) + ", max " + ms(max(choices)));
  console.log("  nothing typed, same interval: median " + ms(median(idle)));
} finally {
  await browser.close();
  await gateway.dispose();
}
