#!/usr/bin/env node
// Builds and reads LoRaWAN 1.0 frames for the process tests with lora-packet, an implementation
// independent of the gateway's. Every identifier is given and printed in frame (over-the-air) byte
// order, as the gateway's configuration writes it; lora-packet itself shows them reversed.
//
//   node make-frames.js join <appKey> <appEui> <devEui> <devNonce>
//       prints the join request's PHYPayload (hex)
//   node make-frames.js accept <appKey> <joinAccept> <devNonce>
//       decrypts a join accept and prints {"micOk","appNonce","netId","devAddr","nwkSKey","appSKey"}
//   node make-frames.js uplink <nwkSKey> <appSKey> <devAddr> <fCnt> <fPort> <payload>
//       prints an unconfirmed data uplink's PHYPayload (hex); fCnt is the device's 32-bit counter,
//       whose low 16 bits the frame carries and whose upper half goes into the MIC and encryption
//   node make-frames.js confirmed <nwkSKey> <appSKey> <devAddr> <fCnt> <fPort> <payload>
//       the same for a confirmed data uplink
//   node make-frames.js downlink <nwkSKey> <appSKey> <fCnt> <frame>
//       reads a data downlink sent at the 32-bit counter fCnt and prints
//       {"micOk","fCnt" (the frame's 16-bit FCnt),"fPort","payload" (decrypted, hex)}
"use strict";
const lora = require("lora-packet").default || require("lora-packet");

const wire = (hex) => Buffer.from(hex, "hex");
const reversed = (hex) => Buffer.from(hex, "hex").reverse();
const wireHex = (buffer) => Buffer.from(buffer).reverse().toString("hex").toUpperCase();
const hex = (buffer) => Buffer.from(buffer).toString("hex").toUpperCase();

function join(appKey, appEui, devEui, devNonce) {
  const packet = lora.fromFields(
    { MType: "Join Request", AppEUI: reversed(appEui), DevEUI: reversed(devEui), DevNonce: reversed(devNonce) },
    null, null, wire(appKey));
  return hex(packet.getPHYPayload());
}

function accept(appKey, joinAccept, devNonce) {
  const key = wire(appKey);
  const clear = lora.fromWire(lora.decryptJoinAccept(lora.fromWire(wire(joinAccept)), key));
  const keys = lora.generateSessionKeys(key, clear.NetID, clear.AppNonce, reversed(devNonce));
  return JSON.stringify({
    micOk: lora.verifyMIC(clear, null, key),
    appNonce: wireHex(clear.AppNonce),
    netId: wireHex(clear.NetID),
    devAddr: wireHex(clear.DevAddr),
    nwkSKey: hex(keys.NwkSKey),
    appSKey: hex(keys.AppSKey),
  });
}

// The upper half of a 32-bit frame counter as lora-packet takes it (bits 16-23, then 24-31).
const upperBytes = (fCnt) => Buffer.from([(Number(fCnt) >>> 16) & 0xff, (Number(fCnt) >>> 24) & 0xff]);

function dataUp(mType, nwkSKey, appSKey, devAddr, fCnt, fPort, payload) {
  const packet = lora.fromFields(
    { MType: mType, DevAddr: reversed(devAddr), FCnt: Number(fCnt) & 0xffff, FPort: Number(fPort),
      payload: wire(payload) },
    wire(appSKey), wire(nwkSKey), undefined, upperBytes(fCnt));
  return hex(packet.getPHYPayload());
}

const uplink = (...args) => dataUp("Unconfirmed Data Up", ...args);
const confirmed = (...args) => dataUp("Confirmed Data Up", ...args);

function downlink(nwkSKey, appSKey, fCnt, frame) {
  const packet = lora.fromWire(wire(frame));
  return JSON.stringify({
    micOk: lora.verifyMIC(packet, wire(nwkSKey), undefined, upperBytes(fCnt)),
    fCnt: packet.getFCnt(),
    fPort: packet.getFPort(),
    payload: hex(lora.decrypt(packet, wire(appSKey), wire(nwkSKey), upperBytes(fCnt))),
  });
}

const commands = {
  join: [join, 4], accept: [accept, 3], uplink: [uplink, 6], confirmed: [confirmed, 6], downlink: [downlink, 4],
};
const [name, ...args] = process.argv.slice(2);
const command = commands[name];
if (!command || args.length !== command[1]) {
  process.stderr.write("usage: make-frames.js join|accept|uplink|confirmed|downlink <arguments>\n");
  process.exit(2);
}
process.stdout.write(command[0](...args) + "\n");
