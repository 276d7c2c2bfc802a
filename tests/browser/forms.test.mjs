// The console's forms on the real gateway: a session added and a downlink sent from LoRa tools
// reaching the stand-in's transmit file, and the last session deleted through its pop-up; a
// forwarder change reaching the file on disk, a change the gateway refuses leaving the file as it
// was with the reason shown, a save that leaves what the page does not show as the file holds it;
// the password change and the logins it ends; the reasons the service manager and a worker that
// could not start give.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";

import { DESKTOP, PHONE, choosePage, click, clickAsShown, fill, hiddenBecause, login, noticeTexts, openPage,
  waitForNotice, waitForText } from "./lib/browser.mjs";
import { Gateway, PASSWORD, exampleConf, waitFor } from "./lib/gateway.mjs";
import { useGatewayAndBrowser } from "./lib/fixture.mjs";

// A service manager that refuses as systemd does for a unit it does not know, first on the
// gateway's PATH.
const fakeBin = mkdtempSync(path.join(tmpdir(), "tavrin-systemctl-"));
writeFileSync(path.join(fakeBin, "systemctl"),
  "#!/bin/sh\necho \"Failed to $1 ssh.service: Unit ssh.service not loaded.\" >&2\nexit 5\n", { mode: 0o755 });
after(() => rmSync(fakeBin, { recursive: true, force: true }));

const live = useGatewayAndBrowser({ env: { PATH: fakeBin + ":" + process.env.PATH } });

const fieldError = (page, id) => page.$eval("#" + id + "-error", (el) => el.textContent);

test("a session added in LoRa tools takes a downlink that reaches the transmitter", async () => {
  const page = await openPage(live.browser, PHONE);
  await login(page, live.gateway.url(""), PASSWORD);
  await choosePage(page, "lora_session");
  await page.waitForSelector('.session-table tr[data-dev-addr="26011F2E"]');

  // A bad key is refused in the form, naming the field, and nothing is sent.
  await fill(page, "#f-netId", "000013");
  await fill(page, "#f-newDevAddr", "26aabbcc");
  await fill(page, "#f-nwkSKey", "00112233445566778899AABBCCDDEEF");
  await fill(page, "#f-appSKey", "FFEEDDCCBBAA99887766554433221100");
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.click(".tools-grid .ui-card:nth-child(2) button[type=submit]");
  assert.equal(await fieldError(page, "f-nwkSKey"), "Network Session Key must be 32 hexadecimal digits");
  // The message is brought into view.
  assert.ok(await page.$eval("#f-nwkSKey", (el) => {
    const rect = el.getBoundingClientRect();
    return rect.top >= 0 && rect.bottom <= window.innerHeight && document.activeElement === el;
  }), "the first wrong field is in view and focused");

  await fill(page, "#f-nwkSKey", "00112233445566778899AABBCCDDEEFF");
  await page.click(".tools-grid .ui-card:nth-child(2) button[type=submit]");
  await waitForNotice(page, "New session added");
  await page.waitForSelector('.session-table tr[data-dev-addr="26AABBCC"]');
  assert.deepEqual(await page.$$eval(".tools-grid .ui-card:nth-child(2) .ui-input", (els) => els.map((el) => el.value)),
    ["AS_923_925", "", "", "", ""], "the New Session form is empty again");

  // An odd number of payload digits is refused in the form.
  await page.select("#f-devAddr", "26AABBCC");
  await fill(page, "#f-payload", "CAF");
  await page.click(".tools-grid .ui-card:nth-child(1) button[type=submit]");
  assert.equal(await fieldError(page, "f-payload"), "Payload must have an even number of digits (two per byte)");

  await fill(page, "#f-payload", "CAFE01");
  await fill(page, "#f-freq", "923400000");
  await page.click(".tools-grid .ui-card:nth-child(1) button[type=submit]");
  await waitForNotice(page, "Packet queued");
  const sent = await waitFor(() => live.gateway.transmissions().find((tx) => tx.payload.startsWith("6026AABBCC")),
    "the downlink in the transmit file");
  assert.equal(sent.freq_hz, 923400000);
  assert.equal(sent.invert_pol, true);
  // The downlink count of the session is shown as it now is.
  await waitFor(() => page.$eval('tr[data-dev-addr="26AABBCC"] .cell-down', (el) => el.textContent === "1"),
    "the downlink count to be 1");

  // Stopping SSH asks first.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  for (const key of ["ArrowUp", "ArrowUp", "ArrowDown", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowLeft", "ArrowRight", "g", "w", "g", "w"]) {
    await page.keyboard.press(key);
  }

  await choosePage(page, "dev");
  await click(page, ".ui-btn-danger");
  await waitForText(page, ".ui-popconfirm", "Stop and disable SSH?");
  await page.click(".ui-popconfirm .ui-btn:not(.ui-btn-primary)");
  assert.equal(await page.$(".ui-popconfirm"), null);
  // A refusal of the service manager is shown in its own words.
  await click(page, ".ui-btn-danger");
  await clickAsShown(page, ".ui-popconfirm .ui-btn-primary");
  await waitForNotice(page,
    "systemctl stop ssh failed with exit status 5: Failed to stop ssh.service: Unit ssh.service not loaded.");
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

// Three sessions through the console's routes, the ones before them gone.
async function threeSessions(gateway) {
  const token = await gateway.login();
  const listed = (await gateway.rpc("lora-session/list", { auth: token })).body.output.items;
  for (const { devAddr } of listed) await gateway.rpc("lora-session/delete", { auth: token, input: { devAddr } });
  const keys = { nwkSKey: "00112233445566778899AABBCCDDEEFF", appSKey: "FFEEDDCCBBAA99887766554433221100" };
  for (const devAddr of ["26000001", "26000002", "26000003"]) {
    const added = await gateway.rpc("lora-session/add",
      { auth: token, input: Object.assign({ region: "AS_923_925", netId: "000013", devAddr }, keys) });
    assert.deepEqual(added.body, { output: {} });
  }
  return token;
}

for (const viewport of [DESKTOP, PHONE]) {
  test(`the last of three sessions is deleted through its pop-up at ${viewport.width} x ${viewport.height}`, async () => {
    const token = await threeSessions(live.gateway);
    const page = await openPage(live.browser, viewport);
    await login(page, live.gateway.url(""), PASSWORD);
    await choosePage(page, "lora_session");
    const last = 'tr[data-dev-addr="26000003"]';
    await page.waitForSelector(last);
    // The page scrolled to its end, as a user does to reach the last row: no room below it.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    // Every row's action is where the user can see and press it, without scrolling sideways.
    for (const devAddr of ["26000001", "26000002", "26000003"]) {
      const action = `tr[data-dev-addr="${devAddr}"] .cell-action .ui-link`;
      assert.ok(await page.$eval(action, (el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.left >= 0 && r.right <= document.documentElement.clientWidth;
      }), devAddr + ": its Delete is inside the window");
    }
    await clickAsShown(page, last + " .cell-action .ui-link");
    await waitForText(page, ".ui-popconfirm", "Confirm to delete session of 26000003?");
    assert.equal(await hiddenBecause(page, ".ui-popconfirm"), "", "the whole pop-up is in sight");
    await clickAsShown(page, ".ui-popconfirm .ui-btn-primary");
    await waitForNotice(page, "Session deleted");
    await page.waitForFunction((sel) => !document.querySelector(sel), {}, last);
    const left = (await live.gateway.rpc("lora-session/list", { auth: token })).body.output.items;
    assert.deepEqual(left.map((s) => s.devAddr).sort(), ["26000001", "26000002"]);
    assert.deepEqual(page.jsErrors, []);
    await page.closeContext();
  });
}

test("with forwarding down, LoRa tools names the device and the member the configuration got wrong", async () => {
  const conf = exampleConf();
  const device = conf.lorawan_conf.abp.find((d) => d.devAddr === "26011F2E");
  device.nwkSKey = device.nwkSKey.slice(1);
  // Every action asked of the worker while it is down is reported on its standard error.
  const gateway = new Gateway(conf, { expectedErrors: /^thread worker: unhandled error: worker not started: / });
  try {
    await gateway.start();
    const reason = "ABP device 26011F2E: nwkSKey must be 32 hexadecimal digits";
    await waitFor(() => gateway.out.includes("ERROR: worker not started: " + reason + "\n"), "the worker's line");
    const page = await openPage(live.browser);
    await login(page, gateway.url(""), PASSWORD);
    await choosePage(page, "lora_session");
    await waitForText(page, ".session-list", "Sessions unavailable: worker not started: " + reason);
    assert.equal(gateway.out.includes(device.nwkSKey), false, "the key's text is never logged");
    assert.deepEqual(page.jsErrors, []);
    await page.closeContext();
  } finally {
    await gateway.dispose();
  }
});

test("a forwarder change reaches the file; a refused one leaves it as it was and says why", async () => {
  const page = await openPage(live.browser);
  await login(page, live.gateway.url(""), PASSWORD);
  await page.waitForSelector(".forwarder-form");

  // The mouse wheel over a field with the focus scrolls the page and leaves the number alone.
  await page.focus("#f-freq0");
  const box = await (await page.$("#f-freq0")).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel({ deltaY: -120 });
  await page.mouse.wheel({ deltaY: 120 });
  assert.equal(await page.$eval("#f-freq0", (el) => el.value), "923600000");

  // Checked in the form: nothing is sent.
  const untouched = live.gateway.confText();
  await fill(page, "#f-serverPort", "");
  await fill(page, "#f-gatewayId", "hello");
  await fill(page, "#f-if2", "923200000");
  await click(page, ".forwarder-form button[type=submit]");
  assert.equal(await fieldError(page, "f-serverPort"), "Server Port is required");
  assert.equal(await fieldError(page, "f-gatewayId"), "Gateway ID must be 16 hexadecimal digits");
  assert.equal(await fieldError(page, "f-if2"), "Channel 2 frequency offset must be a whole number from -500,000 to 500,000 Hz");
  await fill(page, "#f-serverPort", "70000");
  await click(page, ".forwarder-form button[type=submit]");
  assert.equal(await fieldError(page, "f-serverPort"), "Server Port must be a whole number from 1 to 65,535");
  assert.equal(live.gateway.confText(), untouched);

  await fill(page, "#f-serverPort", "1701");
  await fill(page, "#f-gatewayId", "0102030405060708");
  await fill(page, "#f-if2", "100000");
  await fill(page, "#f-freq1", "924600000");
  await click(page, ".forwarder-form button[type=submit]");
  await waitForNotice(page, "Configuration updated");
  const saved = JSON.parse(live.gateway.confText());
  assert.equal(saved.gateway_conf.serv_port_up, 1701);
  assert.equal(saved.gateway_conf.serv_port_down, 1701);
  assert.equal(saved.gateway_conf.gateway_ID, "0102030405060708");
  assert.equal(saved.SX1301_conf.chan_multiSF_2.if, 100000);
  assert.equal(saved.SX1301_conf.radio_1.freq, 924600000);
  assert.equal(saved.gateway_conf.port, live.gateway.port, "members the form does not show stay");

  // The file was edited by hand meanwhile: the radio type is one the LoRa thread refuses. The
  // gateway refuses the merged document and keeps the file as it is; the form shows the reason.
  const broken = JSON.parse(live.gateway.confText());
  broken.SX1301_conf.radio_0.type = "SX1250";
  const brokenText = JSON.stringify(broken, null, 2);
  writeFileSync(live.gateway.confPath, brokenText);
  await fill(page, "#f-serverPort", "1702");
  await click(page, ".forwarder-form button[type=submit]");
  await waitForNotice(page, 'Update failed: SX1301_conf.radio_0.type "SX1250": "SX1255" or "SX1257" expected');
  assert.equal(live.gateway.confText(), brokenText);
  writeFileSync(live.gateway.confPath, JSON.stringify(saved, null, 2));
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

test("Save with nothing changed keeps the radio choices and ranges the page does not show", async () => {
  // A receive-only gateway: the transmitter off, radio 1 and its channels off, a transmit band and
  // a UDP port range of the owner's own. The page shows none of these members.
  const before = live.gateway.confText();
  const owned = JSON.parse(before);
  const sx = owned.SX1301_conf;
  sx.clksrc = 0;
  sx.radio_0.tx_enable = false;
  sx.radio_0.tx_freq_min = 920000000;
  delete sx.radio_0.tx_freq_max;
  sx.radio_1.enable = false;
  delete sx.radio_1.tx_enable;
  for (const chan of ["chan_multiSF_4", "chan_multiSF_5", "chan_multiSF_6", "chan_multiSF_7", "chan_FSK"]) sx[chan].enable = false;
  owned.gateway_conf.serv_port_down = 1700;
  owned.gateway_conf.serv_port_up = 1703;
  writeFileSync(live.gateway.confPath, JSON.stringify(owned, null, 2));

  const page = await openPage(live.browser);
  await login(page, live.gateway.url(""), PASSWORD);
  await page.waitForSelector(".forwarder-form");
  await click(page, ".forwarder-form button[type=submit]");
  await waitForNotice(page, "Configuration updated");

  // Only the fixed members the file lacked are added.
  const expected = structuredClone(owned);
  expected.SX1301_conf.radio_0.tx_freq_max = 925000000;
  expected.SX1301_conf.radio_1.tx_enable = false;
  const saved = JSON.parse(live.gateway.confText());
  assert.equal(saved.SX1301_conf.radio_1.enable, false);
  assert.equal(saved.SX1301_conf.radio_0.tx_enable, false);
  assert.deepEqual(saved, expected);

  // A change writes that field (the port: both ends of the range) and nothing else.
  await fill(page, "#f-serverPort", "1710");
  await click(page, ".forwarder-form button[type=submit]");
  await waitFor(() => JSON.parse(live.gateway.confText()).gateway_conf.serv_port_up === 1710, "the new port in the file");
  await page.waitForFunction(() => {
    const save = document.querySelector(".forwarder-form button[type=submit]");
    return save && !save.disabled && save.textContent === "Save";
  }, { timeout: 30000, polling: 50 });
  assert.ok((await noticeTexts(page)).every((text) => !text.startsWith("Update failed")), "no failure shown");
  expected.gateway_conf.serv_port_down = 1710;
  expected.gateway_conf.serv_port_up = 1710;
  assert.deepEqual(JSON.parse(live.gateway.confText()), expected);
  writeFileSync(live.gateway.confPath, before);
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});

test("the password is changed from System Setting; its logins end, saying why", async () => {
  const page = await openPage(live.browser);
  // The token of another login with the same password.
  const otherToken = await live.gateway.login();
  await login(page, live.gateway.url(""), PASSWORD);
  await choosePage(page, "setting");
  await fill(page, "#f-currentPassword", "not-the-password");
  await fill(page, "#f-newPassword", "new-secret");
  await fill(page, "#f-newPasswordAgain", "new-secrets");
  await click(page, ".setting-form button[type=submit]");
  assert.equal(await fieldError(page, "f-newPasswordAgain"), "New Passwords do not match");
  await fill(page, "#f-newPasswordAgain", "new-secret");
  await click(page, ".setting-form button[type=submit]");
  await waitForNotice(page, "Current password is wrong");
  // The notice speaks of this page: another page does not show it.
  await choosePage(page, "forwarder");
  assert.deepEqual(await noticeTexts(page), []);

  const changed = "Password changed: log in with the new password.";
  await choosePage(page, "setting");
  await fill(page, "#f-currentPassword", PASSWORD);
  await fill(page, "#f-newPassword", "new-secret");
  await fill(page, "#f-newPasswordAgain", "new-secret");
  await click(page, ".setting-form button[type=submit]");
  // The change ends this login: the login page says so.
  await page.waitForSelector(".login-dialog");
  await waitForText(page, ".login-notice", changed);
  assert.equal(await page.evaluate(() => sessionStorage.getItem("auth") || localStorage.getItem("auth")), null);
  assert.equal(await live.gateway.login(PASSWORD), undefined);
  assert.ok(await live.gateway.login("new-secret"));
  // Another login's console ends at its next request, with the same reason.
  await page.evaluate((token) => sessionStorage.setItem("auth", token), otherToken);
  await page.goto(live.gateway.url("/ui"), { waitUntil: "domcontentloaded" });
  await waitForText(page, ".login-notice", changed);
  assert.equal(new URL(page.url()).pathname, "/ui/login");

  await login(page, live.gateway.url(""), "new-secret");
  // Back to the first password for the other tests of this file.
  await choosePage(page, "setting");
  await fill(page, "#f-currentPassword", "new-secret");
  await fill(page, "#f-newPassword", PASSWORD);
  await fill(page, "#f-newPasswordAgain", PASSWORD);
  await click(page, ".setting-form button[type=submit]");
  await waitForText(page, ".login-notice", changed);
  assert.deepEqual(page.jsErrors, []);
  await page.closeContext();
});
