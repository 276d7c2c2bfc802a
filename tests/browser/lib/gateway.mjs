// The real gateway for browser tests and the console benchmark: the executable of this build with
// the stand-in concentrator beside it, in a temporary working folder with its own configuration,
// serving the console on a free loopback port. Frames go into the stand-in over UDP; what it
// transmits is read from its transmit file. Every wait is bounded.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const PASSWORD = "browser-test-password";

export function tavrinBinary() {
  const binary = process.env.TAVRIN_BINARY || path.join(SOURCE_DIR, "build-test/bin/tavrin");
  if (!existsSync(binary)) throw new Error("no gateway executable at " + binary + " (set TAVRIN_BINARY)");
  // The gateway runs in a folder of its own: a path relative to here must not be read from there.
  return path.resolve(binary);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long a wait for the page or the gateway lasts unless it says otherwise: a loaded 2-core
// machine takes that long for some of the page's own updates.
export const WAIT_MS = 15000;

// Polls `condition` (sync or async) until it gives a truthy value, which it returns.
export async function waitFor(condition, what, timeoutMs = WAIT_MS, stepMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out after " + timeoutMs + " ms waiting for " + what);
    await sleep(stepMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function exampleConf() {
  // The example is commented JSON; the console rewrites such files without comments.
  const text = readFileSync(path.join(SOURCE_DIR, "examples/global_conf.json"), "utf8");
  return JSON.parse(text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^(([^"\n]|"([^"\\\n]|\\.)*")*?)\s*\/\/.*$/gm, "$1"));
}

// Sanitizer and crash reports that fail a run.
const FATAL = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|unhandled error/;

export class Gateway {
  // options.env: variables added to the process's environment; options.expectedErrors: a pattern
  // of lines on its standard error that the test expects (they do not fail the run).
  constructor(conf = exampleConf(), options = {}) {
    this.dir = mkdtempSync(path.join(tmpdir(), "tavrin-browser-"));
    this.env = options.env || {};
    this.expectedErrors = options.expectedErrors || null;
    this.conf = conf;
    this.confPath = path.join(this.dir, "global_conf.json");
    this.txPath = path.join(this.dir, "tx.jsonl");
    this.child = null;
    this.out = "";
    this.err = "";
    this.runs = [];  // output of earlier runs
  }

  async start() {
    if (!this.port) {
      this.port = await freePort();
      this.conf.gateway_conf = Object.assign({}, this.conf.gateway_conf, { listen: "127.0.0.1", port: this.port, server_address: "" });
      writeFileSync(this.confPath, JSON.stringify(this.conf, null, 2));
    }
    this.out = "";
    this.err = "";
    const child = spawn(tavrinBinary(), ["start", "-c", this.confPath], {
      cwd: this.dir,
      env: Object.assign({}, process.env, {
        LORAGW_SIM_RX_PORT: "0",
        LORAGW_SIM_TX_FILE: this.txPath,
        LORAGW_SIM_TX_BUSY_MS: "5",
        TAVRIN_INITIAL_PASSWORD: PASSWORD,
      }, this.env),
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.child = child;
    this.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    child.stdout.setEncoding("utf8").on("data", (text) => { this.out += text; });
    child.stderr.setEncoding("utf8").on("data", (text) => { this.err += text; });
    await waitFor(() => this.out.includes("Listening 127.0.0.1:" + this.port + "\n") || this.child.exitCode !== null,
      "the console to listen", 30000);
    if (this.child.exitCode !== null) throw new Error("the gateway ended at start:\n" + this.out + this.err);
    const sim = await waitFor(() => /loragw-sim: listening on 127\.0\.0\.1:(\d+)/.exec(this.err), "the stand-in's port", 10000);
    this.simPort = Number(sim[1]);
    await waitFor(async () => {
      try {
        return (await fetch(this.url("/health"))).status === 200;
      } catch (e) {
        return false;
      }
    }, "the first answer of the console", 10000);
  }

  // Ends the process (SIGTERM, then SIGKILL) and fails on any sanitizer report it wrote.
  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    this.runs.push({ out: this.out, err: this.err });
    const unexpected = this.expectedErrors
      ? this.err.split("\n").filter((line) => !this.expectedErrors.test(line)).join("\n") : this.err;
    const report = FATAL.exec(unexpected);
    if (report) throw new Error("the gateway reported an error:\n" + this.err);
  }

  // A new process on the same port, folder and configuration file: a new token key.
  async restart() {
    await this.stop();
    await this.start();
  }

  async dispose() {
    try {
      await this.stop();
    } finally {
      rmSync(this.dir, { recursive: true, force: true });
    }
  }

  url(route = "/ui") {
    return "http://127.0.0.1:" + this.port + route;
  }

  async rpc(route, body) {
    const response = await fetch(this.url("/rpc/" + route), {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  }

  async login(password = PASSWORD) {
    const reply = await this.rpc("login/password", { username: "admin", password });
    return reply.body.output && reply.body.output.auth;
  }

  // One received frame pushed into the stand-in; members it lacks take the stand-in's defaults.
  inject(frame) {
    return new Promise((resolve, reject) => {
      const socket = dgram.createSocket("udp4");
      socket.send(JSON.stringify(frame), this.simPort, "127.0.0.1", (error) => {
        socket.close();
        if (error) reject(error);
        else resolve();
      });
    });
  }

  // The stand-in's transmit log: one object per accepted send.
  transmissions() {
    if (!existsSync(this.txPath)) return [];
    return readFileSync(this.txPath, "utf8").split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
  }

  confText() {
    return readFileSync(this.confPath, "utf8");
  }
}

// A TCP relay in front of the console: the browser talks to it, and a test can cut every
// connection through it at once (as a dropped network would) while new ones still get through.
export class Relay {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.sockets = new Set();
    this.server = net.createServer((client) => {
      const upstream = net.connect(targetPort, "127.0.0.1");
      for (const [a, b] of [[client, upstream], [upstream, client]]) {
        this.sockets.add(a);
        a.on("error", () => b.destroy());
        a.on("close", () => { this.sockets.delete(a); b.destroy(); });
        a.pipe(b);
      }
    });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    return this.port;
  }

  cutAll() {
    for (const socket of this.sockets) socket.destroy();
  }

  // Cuts every connection and refuses new ones until resume().
  async pause() {
    await new Promise((resolve) => { this.server.close(resolve); this.cutAll(); });
  }

  async resume() {
    await new Promise((resolve) => this.server.listen(this.port, "127.0.0.1", resolve));
  }

  close() {
    this.cutAll();
    return new Promise((resolve) => (this.server.listening ? this.server.close(resolve) : resolve()));
  }
}
