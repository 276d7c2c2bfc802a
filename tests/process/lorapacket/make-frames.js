#!/usr/bin/env node
// Builds and reads LoRaWAN 1.0 frames for the join process tests with lora-packet, an implementation
// independent of the gateway's. Every identifier is given and printed in frame (over-the-air) byte
// order, as the gateway's configuration writes it; lora-packet itself shows them reversed.
//
//   node make-frames.js join <appKey> <appEui> <devEui> <devNonce>
//       prints the join request's PHYPayload (hex)
//   node make-frames.js accept <appKey> <joinAccept> <devNonce>
//       decrypts a join accept and prints {"micOk","appNonce","netId","devAddr","nwkSKey","appSKey"}
//   node make-frames.js uplink <nwkSKey> <appSKey> <devAddr> <fCnt> <fPort> <payload>
//       prints an unconfirmed data uplink's PHYPayload (hex)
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

function uplink(nwkSKey, appSKey, devAddr, fCnt, fPort, payload) {
  const packet = lora.fromFields(
    { MType: "Unconfirmed Data Up", DevAddr: reversed(devAddr), FCnt: Number(fCnt), FPort: Number(fPort),
      payload: wire(payload) },
    wire(appSKey), wire(nwkSKey));
  return hex(packet.getPHYPayload());
}

const commands = { join: [join, 4], accept: [accept, 3], uplink: [uplink, 6] };
const [name, ...args] = process.argv.slice(2);
const command = commands[name];
if (!command || args.length !== command[1]) {
  process.stderr.write("usage: make-frames.js join|accept|uplink <arguments>\n");
  process.exit(2);
}
process.stdout.write(command[0](...args) + "\n");
