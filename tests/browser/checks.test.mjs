// The console's checks of what the user types and its packet filters, run in node on the very
// module the browser loads (no page needed).
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  checkFrequency, checkHex, checkHost, checkOffset, checkPayload, checkPort, checkUrl, keysDevAddr, keysMatch, packetKeys,
} from "../../assets/ui/static/js/2.a558f740.chunk.js";

test("field checks", () => {
  const cases = [
    // [check, text, expected message ("" = fine)]
    [(t) => checkPort(t, "Server Port"), "1700", ""],
    [(t) => checkPort(t, "Server Port"), " 65535 ", ""],
    [(t) => checkPort(t, "Server Port"), "1", ""],
    [(t) => checkPort(t, "Server Port"), "0", "Server Port must be a whole number from 1 to 65,535"],
    [(t) => checkPort(t, "Server Port"), "65536", "Server Port must be a whole number from 1 to 65,535"],
    [(t) => checkPort(t, "Server Port"), "17.5", "Server Port must be a whole number from 1 to 65,535"],
    [(t) => checkPort(t, "Server Port"), "1e3", "Server Port must be a whole number from 1 to 65,535"],
    [(t) => checkPort(t, "Server Port"), "", "Server Port must be a whole number from 1 to 65,535"],
    [(t) => checkHex(t, "Gateway ID", 16), "AA555A0000000000", ""],
    [(t) => checkHex(t, "Gateway ID", 16), "aa555a000000000f", ""],
    [(t) => checkHex(t, "Gateway ID", 16), "hello", "Gateway ID must be 16 hexadecimal digits"],
    [(t) => checkHex(t, "Gateway ID", 16), "AA555A00000000000", "Gateway ID must be 16 hexadecimal digits"],
    [(t) => checkHex(t, "Gateway ID", 16), "AA555A000000000G", "Gateway ID must be 16 hexadecimal digits"],
    [(t) => checkFrequency(t, "Base Frequency", "SX1257"), "923600000", ""],
    [(t) => checkFrequency(t, "Base Frequency", "SX1257"), "470000000",
      "Base Frequency must be a whole number from 862,000,000 to 1,020,000,000 Hz"],
    [(t) => checkFrequency(t, "Base Frequency", "SX1255"), "470000000", ""],
    [(t) => checkFrequency(t, "Base Frequency", "SX1255"), "923600000",
      "Base Frequency must be a whole number from 400,000,000 to 510,000,000 Hz"],
    [(t) => checkFrequency(t, "Base Frequency", undefined), "923.6",
      "Base Frequency must be a whole number from 400,000,000 to 1,020,000,000 Hz"],
    [(t) => checkOffset(t, "Channel 0 frequency offset"), "-400000", ""],
    [(t) => checkOffset(t, "Channel 0 frequency offset"), "500000", ""],
    [(t) => checkOffset(t, "Channel 0 frequency offset"), "923200000",
      "Channel 0 frequency offset must be a whole number from -500,000 to 500,000 Hz"],
    [(t) => checkPayload(t, "Payload"), "", ""],
    [(t) => checkPayload(t, "Payload"), "01020304", ""],
    [(t) => checkPayload(t, "Payload"), "cafe", ""],
    [(t) => checkPayload(t, "Payload"), "CAF", "Payload must have an even number of digits (two per byte)"],
    [(t) => checkPayload(t, "Payload"), "ZZ", "Payload must be hexadecimal digits (0-9, A-F)"],
    [(t) => checkPayload(t, "Payload"), "00".repeat(256), ""],
    [(t) => checkPayload(t, "Payload"), "00".repeat(257), "Payload must be at most 256 bytes"],
    [(t) => checkUrl(t, "URL"), "", ""],
    [(t) => checkUrl(t, "URL"), "https://example.net/uplink", ""],
    [(t) => checkUrl(t, "URL"), "http://10.0.0.5:8080", ""],
    [(t) => checkUrl(t, "URL"), "example.net/uplink", "URL must begin with http:// or https:// and a host"],
    [(t) => checkUrl(t, "URL"), "ftp://example.net/", "URL must begin with http:// or https:// and a host"],
    [(t) => checkUrl(t, "URL"), "https:///path", "URL must begin with http:// or https:// and a host"],
    [(t) => checkUrl(t, "URL"), "http://[::1]:8443/up?x=1", ""],
    [(t) => checkUrl(t, "URL"), "http://[::1", "URL must begin with http:// or https:// and a host"],
    [(t) => checkUrl(t, "URL"), "http://-bad-/up", "URL must have an IP address or a host name as its host"],
    [(t) => checkUrl(t, "URL"), "http://300.300.300.300/", "URL must have an IP address or a host name as its host"],
    [(t) => checkUrl(t, "URL"), "http://gw.example:99999/", "URL must have a port from 1 to 65,535"],
    [(t) => checkHost(t, "Server Address"), "", ""],
    [(t) => checkHost(t, "Server Address"), "router.lan", ""],
    [(t) => checkHost(t, "Server Address"), " 192.0.2.1 ", ""],
    [(t) => checkHost(t, "Server Address"), "gw.example.org.", ""],
    [(t) => checkHost(t, "Server Address"), "router lan", "Server Address must be an IPv4 address or a host name"],
    [(t) => checkHost(t, "Server Address"), "300.300.300.300", "Server Address must be an IPv4 address or a host name"],
    [(t) => checkHost(t, "Server Address"), "-bad-", "Server Address must be an IPv4 address or a host name"],
    [(t) => checkHost(t, "Server Address"), "gw_1.lan", "Server Address must be an IPv4 address or a host name"],
    [(t) => checkHost(t, "Server Address"), "::1", "Server Address must be an IPv4 address or a host name"],
    [(t) => checkHost(t, "Server Address"), "a".repeat(64) + ".lan", "Server Address must be an IPv4 address or a host name"],
  ];
  for (const [check, text, expected] of cases) assert.equal(check(text), expected, JSON.stringify(text));
});

test("packet filters", () => {
  const joinRequest = { status: 16, payload: "00" + "AB".repeat(18) };
  const dataUp = { status: 16, payload: "40F17DBE4900020001" };
  const badCrc = { status: 17, payload: "80F17DBE4900020001" };
  const proprietary = { status: 16, payload: "E0F17DBE49" };
  const all = { type: -1, devAddr: "", crcOkOnly: false };
  const cases = [
    // [packet, filter, shown]
    [dataUp, all, true],
    [badCrc, { ...all, crcOkOnly: true }, false],
    [badCrc, all, true],
    [dataUp, { ...all, type: 2 }, true],
    [dataUp, { ...all, type: 4 }, false],
    [joinRequest, { ...all, type: 0 }, true],
    [proprietary, { ...all, type: 7 }, true],
    [dataUp, { ...all, devAddr: "f17d" }, true],
    [dataUp, { ...all, devAddr: "F17DBE49" }, true],
    [dataUp, { ...all, devAddr: "17DB" }, false],
    [badCrc, { ...all, devAddr: "F17D" }, true],   // confirmed data up
    [joinRequest, { ...all, devAddr: "AB" }, false],  // only data frames have an address
    [proprietary, { ...all, devAddr: "F17D" }, false],
    [{ status: 16 }, { ...all, type: 0 }, false],
  ];
  for (const [packet, filter, shown] of cases) {
    assert.equal(keysMatch(packetKeys(packet), filter), shown, JSON.stringify([packet, filter]));
  }
});

test("the DevAddr shown for a frame", () => {
  const cases = [
    // [payload, shown]: data frames only, as the DevAddr filter reads them (over-the-air order)
    ["40F17DBE4900020001", "F17DBE49"],
    ["6026011f2e00010002", "26011F2E"],   // unconfirmed data down, lower case
    ["8011223344000700010203", "11223344"],
    ["A011223344", "11223344"],            // confirmed data down
    ["00" + "AA".repeat(22), ""],          // join request
    ["2011223344556677", ""],              // join accept
    ["E0F17DBE49", ""],                    // proprietary
    ["40F17D", ""],                        // too short to hold one
    ["", ""],
  ];
  for (const [payload, shown] of cases) assert.equal(keysDevAddr(packetKeys({ payload })), shown, payload);
});
