// What the packet log tests share: opening the log, reading its rows, and frames of the example
// configuration's devices.
import { choosePage, login } from "./browser.mjs";
import { PASSWORD, waitFor } from "./gateway.mjs";

export async function openLog(page, base) {
  await login(page, base, PASSWORD);
  await choosePage(page, "packet_log");
  await page.waitForSelector(".feed-live");
}

// Records every text the feed's status shows from now on. `waitFor(texts)` waits until the
// record holds, in this order, a text containing each of `texts`; `clear()` starts a new record.
export async function recordFeedStatus(page) {
  await page.evaluate(() => {
    const status = document.querySelector(".feed-status");
    window.feedStatuses = [];
    new MutationObserver(() => window.feedStatuses.push(status.textContent))
      .observe(status, { childList: true, characterData: true, subtree: true });
  });
  const record = () => page.evaluate(() => window.feedStatuses.slice());
  const holds = (texts, seen) => {
    let next = 0;
    for (const text of seen) if (next < texts.length && text.includes(texts[next])) ++next;
    return next === texts.length;
  };
  return {
    clear: () => page.evaluate(() => { window.feedStatuses = []; }),
    waitFor: async (texts, timeoutMs) => {
      let seen = [];
      await waitFor(async () => holds(texts, (seen = await record())), "the feed status to show " + JSON.stringify(texts), timeoutMs)
        .catch((e) => { throw new Error(e.message + "; it showed " + JSON.stringify(seen)); });
    },
  };
}

// The rows as shown, top first: what each visible row says.
export function shownRows(page) {
  return page.$$eval(".packet-row", (rows) => rows.filter((row) => !row.hidden).map((row) => {
    const text = (name) => row.querySelector(".cell-" + name).textContent;
    return { devAddr: text("addr"), type: text("type"), status: text("status"), content: text("content"), payload: text("payload") };
  }));
}

// Pushes the frames into the stand-in one at a time, each once the log holds the one before: the
// first frames after the gateway starts can otherwise reach the feed out of order. `before` is the
// number of frames the log holds already.
export async function injectInOrder(page, gateway, frames, before = 0) {
  for (const [k, frame] of frames.entries()) {
    await gateway.inject(frame);
    const held = " of " + (before + k + 1) + " frames shown";
    await waitFor(() => page.$eval(".packet-count", (el, want) => el.textContent.includes(want), held), "frame " + (k + 1) + " in the log");
  }
}

// Unconfirmed uplinks of the example configuration's ABP device 26011F2E (port 2, frame counters
// 1 to 3) carrying a climate reading, which the gateway decrypts and decodes; each is decoded once
// per gateway run (the same frame again is a duplicate).
export const ABP_CLIMATE = [
  "4026011F2E000100027E723CCEF9E107F27CB461F019A4",
  "4026011F2E000200023AC08F5409E9D85DCAFDDDACE4FE",
  "4026011F2E00030002F677DFFEC127F173EB9E14C5AFF3",
];
export const CLIMATE_CONTENT = '{"deviceType":"climate_sensor","devAddr":"26011F2E","fPort":2,"temperature2":25,' +
  '"pressure":1013.25,"temperature1":23.436927490234375,"vcc":3300}';
