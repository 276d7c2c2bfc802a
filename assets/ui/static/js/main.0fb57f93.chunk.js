// The gateway console: login, the main page with its side bar and pages (forwarder settings,
// live packet log, LoRa tools, system setting), client routes under /ui.
import {
  h, clear, notifySuccess, notifyError, spinner, card, button, select, switchControl, field,
  checkFields, textInput, numberInput, confirmPopup, rpc, errorMessage, setTokenRefusedHandler, tokenStore,
  checkWhole, checkHex, checkPort, checkFrequency, checkOffset, checkPayload, checkUrl, checkHost, radioRange,
  packetKeys, keysMatch, keysDevAddr, ANY_RADIO_RANGE, clearNotices,
} from "./2.a558f740.chunk.js";

const VERSION = "1.2.0";
const BASE = "/ui";
const LOGO = BASE + "/static/media/logo.74c58eb2.png";

const root = document.getElementById("root");
root.setAttribute("data-started", "1");

const app = {
  token: null,       // the login token, once loaded or issued
  devMode: false,    // set by the key sequence; shows the SSH page in the menu
  leavePage: null,   // clean-up of the page on show (closes the packet feed)
  collapsed: false,
  menuKey: "forwarder",
  loginNotice: "",   // shown on the login page after a refused token
};

// Why the login page is shown after the session ended.
const PASSWORD_CHANGED_NOTICE = "Password changed: log in with the new password.";
const RESTARTED_NOTICE = "Your session has ended (the gateway may have been restarted). Please log in again.";
// The gateway's message for a token issued before the password was changed.
const RETIRED_TOKEN_MESSAGE = "Invalid auth token: the password was changed after this login";

// Ends the session: back to the login page, which says why.
function endSession(notice) {
  leave();
  tokenStore.remove();
  app.token = null;
  app.menuKey = "forwarder";
  app.loginNotice = notice;
  navigate("login", true);
}

// A token the gateway refuses ends the session: the password was changed (here or elsewhere), or
// the gateway was restarted, which draws a new key.
setTokenRefusedHandler((reply) => {
  if (!app.token) return;
  endSession(errorMessage(reply) === RETIRED_TOKEN_MESSAGE ? PASSWORD_CHANGED_NOTICE : RESTARTED_NOTICE);
});

// ---- Client routes --------------------------------------------------------------------------

function currentRoute() {
  let path = location.pathname;
  if (path.startsWith(BASE)) path = path.slice(BASE.length);
  return path.replace(/^\/+|\/+$/g, "");
}

function navigate(route, replace) {
  const url = BASE + "/" + route;
  if (replace) history.replaceState(null, "", url);
  else history.pushState(null, "", url);
  render();
}

window.addEventListener("popstate", render);

function leave() {
  if (app.leavePage) {
    const cleanup = app.leavePage;
    app.leavePage = null;
    cleanup();
  }
}

let notFoundTimer = null;

function render() {
  leave();
  clearNotices();
  clearTimeout(notFoundTimer);
  clear(root);
  const route = currentRoute();
  if (route === "") mainPage();
  else if (route === "login") loginPage();
  else notFoundPage();
}

function notFoundPage() {
  root.appendChild(h("div", { class: "page-not-found" },
    h("h1", {}, "Page Not Found"),
    h("p", {}, "You are redirecting to homepage...")));
  notFoundTimer = setTimeout(() => navigate("", true), 1000);
}

// ---- Login ----------------------------------------------------------------------------------

function loginPage() {
  const stored = tokenStore.load();
  if (stored) {
    app.token = stored;
    navigate("", true);
    return;
  }
  const username = field("Username", textInput("username", "admin", { autocomplete: "username", autocapitalize: "none" }),
    { required: "Username is required" });
  const password = field("Password", textInput("password", "", { type: "password", autocomplete: "current-password" }),
    { required: "Password is required" });
  const keep = h("input", { type: "checkbox", name: "remember", id: "f-remember" });
  const submit = h("button", { type: "submit", class: "ui-btn ui-btn-primary ui-btn-block" }, "Login");
  const notice = app.loginNotice ? h("div", { class: "login-notice", role: "alert" }, app.loginNotice) : null;
  const form = h("form", { class: "login-form", novalidate: true },
    username, password,
    h("div", { class: "ui-field" }, h("label", { class: "ui-check" }, keep, " Keep me logged in")),
    submit);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!checkFields([username, password])) return;
    submit.disabled = true;
    const reply = await rpc("/rpc/v1/login/password", {
      username: username.control.value,
      password: password.control.value,
    });
    submit.disabled = false;
    if (reply.error) {
      notifyError(errorMessage(reply));
      return;
    }
    const token = reply.output && reply.output.auth;
    if (typeof token !== "string" || token === "") {
      notifyError("Invalid reply");
      return;
    }
    tokenStore.save(token, keep.checked);
    app.token = token;
    app.loginNotice = "";
    navigate("");
  });
  root.appendChild(h("div", { class: "login-page", style: `background-image:url("${BASE}/static/media/bg.479314e4.jpg")` },
    h("div", { class: "login-dialog", role: "dialog", "aria-labelledby": "login-title" },
      h("img", { class: "login-logo", src: LOGO, alt: "" }),
      h("h1", { id: "login-title", class: "login-title" }, "Quillmoor LoRa Gateway"),
      notice,
      form),
    h("div", { class: "login-version" }, "v" + VERSION)));
  password.control.focus();
}

// ---- Main page ------------------------------------------------------------------------------

// Menu entries: key, text, icon (SVG path data on a 24 x 24 grid, drawn as strokes).
const MENU = [
  ["forwarder", "Forwarder", "M4 8h14l-4-4M20 16H6l4 4"],
  ["packet_log", "LoRa Packet Log", "M4 6h16M4 12h16M4 18h10"],
  ["lora_session", "LoRa Tools", "M12 20v-8M8 8a6 6 0 0 1 8 0M5 5a10 10 0 0 1 14 0M12 12a1 1 0 1 0 0-.1"],
  ["setting", "System Setting", "M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3"],
  ["logout", "Logout", "M12 3v8M7 6.5a7 7 0 1 0 10 0"],
];
const DEV_MENU = ["dev", "SSH", "M3 5h18v14H3zM7 10l3 2-3 2M12 15h5"];
const MENU_ICON = "M4 6h16M4 12h16M4 18h16";

function icon(pathData, className) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", className || "side-icon");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", pathData);
  svg.appendChild(path);
  return svg;
}

const PAGES = {
  overview: overviewPage,
  forwarder: forwarderPage,
  packet_log: packetLogPage,
  lora_session: loraToolsPage,
  setting: settingPage,
  dev: sshPage,
};

function mainPage() {
  if (!app.token) {
    root.appendChild(h("div", { class: "redirecting" }, spinner(), h("div", {}, "Redirecting to " + "/login")));
    setTimeout(() => { if (currentRoute() === "") navigate("login", true); }, 0);
    return;
  }
  const content = h("main", { class: "layout-content" });
  const menu = h("ul", { class: "side-menu", role: "menu" });
  const title = h("span", { class: "topbar-title" });
  const menuButton = button(icon(MENU_ICON, "topbar-icon"), {
    class: "topbar-menu", "aria-label": "Menu", "aria-expanded": "false", title: "Menu",
    onclick: () => setMenuOpen(!layout.classList.contains("menu-open")),
  });
  const side = h("aside", { class: "layout-side" + (app.collapsed ? " collapsed" : "") },
    h("div", { class: "side-brand" }, h("img", { class: "side-logo", src: LOGO, alt: "" }),
      h("span", { class: "side-caption" }, "Quillmoor")),
    menu,
    h("div", { class: "side-bottom" },
      button(app.collapsed ? "\u00bb" : "\u00ab", {
        class: "side-collapse", title: "Collapse or expand",
        onclick: (e) => {
          app.collapsed = !app.collapsed;
          side.classList.toggle("collapsed", app.collapsed);
          e.currentTarget.textContent = app.collapsed ? "\u00bb" : "\u00ab";
        },
      }),
      h("div", { class: "side-version" }, "v" + VERSION)));
  const layout = h("div", { class: "layout" },
    side,
    h("div", { class: "layout-backdrop", onclick: () => setMenuOpen(false) }),
    h("div", { class: "layout-main" },
      h("header", { class: "layout-topbar" }, menuButton, title),
      content));

  // Below the wide layout the side bar is a menu that the button opens over the page.
  function setMenuOpen(open) {
    layout.classList.toggle("menu-open", open);
    menuButton.setAttribute("aria-expanded", open ? "true" : "false");
  }

  function fillMenu() {
    clear(menu);
    const entries = app.devMode ? [...MENU.slice(0, 4), DEV_MENU, MENU[4]] : MENU;
    for (const [key, text, iconPath] of entries) {
      menu.appendChild(h("li", {
        class: "side-item" + (key === app.menuKey ? " selected" : ""), role: "menuitem", tabindex: "0",
        "data-key": key, title: text,
        onclick: () => choose(key),
        onkeydown: (e) => { if (e.key === "Enter") choose(key); },
      }, icon(iconPath), h("span", { class: "side-text" }, text)));
    }
    const chosen = entries.find(([key]) => key === app.menuKey);
    title.textContent = chosen ? chosen[1] : "";
  }

  function choose(key) {
    setMenuOpen(false);
    if (key === "logout") {
      logout();
      return;
    }
    app.menuKey = key;
    fillMenu();
    showPage();
  }

  function showPage() {
    leave();
    clearNotices();
    clear(content);
    window.scrollTo(0, 0);
    const page = PAGES[app.menuKey] || forwarderPage;
    app.leavePage = page(content) || null;
  }

  watchKeys(fillMenu);
  fillMenu();
  root.appendChild(layout);
  showPage();
}

function logout() {
  leave();
  tokenStore.remove();
  app.token = null;
  app.menuKey = "forwarder";
  navigate("login");
}

// The developer key sequence; a full match sets the developer flag.
const KEY_SEQUENCE = ["ArrowUp", "ArrowUp", "ArrowDown", "ArrowDown", "ArrowLeft", "ArrowRight",
  "ArrowLeft", "ArrowRight", "g", "w", "g", "w"];
let keyPosition = 0;
let keyListener = null;
function watchKeys(onMatch) {
  if (keyListener) document.removeEventListener("keydown", keyListener);
  keyListener = (event) => {
    if (typeof event.key !== "string") return;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    if (key === KEY_SEQUENCE[keyPosition]) keyPosition++;
    else keyPosition = key === KEY_SEQUENCE[0] ? 1 : 0;
    if (keyPosition === KEY_SEQUENCE.length) {
      keyPosition = 0;
      if (!app.devMode) {
        app.devMode = true;
        onMatch();
      }
    }
  };
  document.addEventListener("keydown", keyListener);
}

// ---- Pages ----------------------------------------------------------------------------------

function overviewPage(content) {
  content.appendChild(h("div", { class: "overview-grid" }, card(""), card(""), card(""), card("")));
}

// Forwarder settings: field, label, member path, kind.
const FORWARDER_FIELDS = {
  serverAddress: ["Server Address", ["gateway_conf", "server_address"], "host"],
  serverPort: ["Server Port", ["gateway_conf", "serv_port_up"], "port"],
  gatewayId: ["Gateway ID", ["gateway_conf", "gateway_ID"], "gatewayId"],
  http_method: ["Method", ["gateway_conf", "http_method"], "method"],
  http_url: ["URL", ["gateway_conf", "http_url"], "url"],
  freq0: ["Base Frequency", ["SX1301_conf", "radio_0", "freq"], "frequency"],
  freq1: ["Base Frequency", ["SX1301_conf", "radio_1", "freq"], "frequency"],
};
for (let i = 0; i < 8; i++)
  FORWARDER_FIELDS["if" + i] = ["Channel " + i + " frequency offset", ["SX1301_conf", "chan_multiSF_" + i, "if"], "offset"];
const NUMBER_KINDS = new Set(["port", "frequency", "offset"]);
// Radio members the page does not show, with the values a save gives them where the file has
// none. A value the file holds (a receive-only gateway's radio_0.tx_enable false, a radio switched
// off, another transmit band) is the owner's choice and is never written over.
const FIXED_RADIO_MEMBERS = [
  [["SX1301_conf", "radio_0", "enable"], true],
  [["SX1301_conf", "radio_0", "tx_enable"], true],
  [["SX1301_conf", "radio_0", "tx_freq_min"], 923000000],
  [["SX1301_conf", "radio_0", "tx_freq_max"], 925000000],
  [["SX1301_conf", "radio_1", "enable"], true],
  [["SX1301_conf", "radio_1", "tx_enable"], false],
];

function memberAt(object, path) {
  let node = object;
  for (const key of path) {
    if (node === null || typeof node !== "object") return undefined;
    node = node[key];
  }
  return node;
}

function setMemberAt(object, path, value) {
  let node = object;
  for (const key of path.slice(0, -1)) {
    if (node[key] === null || typeof node[key] !== "object" || Array.isArray(node[key])) node[key] = {};
    node = node[key];
  }
  node[path[path.length - 1]] = value;
}

// The patch merged into `object` as the gateway merges it into the file: objects member by
// member, anything else replaced.
function mergeInto(object, patch) {
  for (const [key, value] of Object.entries(patch)) {
    const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
    if (isObject(value) && isObject(object[key])) mergeInto(object[key], value);
    else object[key] = value;
  }
  return object;
}

function forwarderPage(content) {
  const body = h("div", { class: "forwarder-body" }, spinner());
  content.appendChild(card("Forwarder Setting", body));
  let live = true;
  (async () => {
    const reply = await rpc("/rpc/forwarder-config/get", { auth: app.token });
    if (!live) return;
    if (!reply.output) {
      clear(body).appendChild(h("div", { class: "ui-empty ui-empty-error" }, "Failed to fetch configuration: " + errorMessage(reply)));
      notifyError("Failed to fetch configuration");
      return;
    }
    clear(body).appendChild(forwarderForm(reply.output));
  })();
  return () => { live = false; };
}

// The check of one forwarder field; `radioType` is the type of the radio a frequency belongs to.
function forwarderRules(name, label, kind, present, radioType) {
  const labelled = name === "freq0" ? "Radio 0 " + label : name === "freq1" ? "Radio 1 " + label : label;
  switch (kind) {
    case "port":
      return { required: label + " is required", check: (v) => checkPort(v, label) };
    case "gatewayId":
      return { required: label + " is required", check: (v) => checkHex(v, label, 16) };
    case "frequency":
      return { required: labelled + " is required", check: (v) => checkFrequency(v, labelled, radioType) };
    case "offset":
      // An offset the file has must stay a number; one it lacks may stay empty.
      return present ? { required: label + " is required", check: (v) => checkOffset(v, label) }
        : { check: (v) => (String(v).trim() === "" ? "" : checkOffset(v, label)) };
    case "url":
      return { check: (v) => checkUrl(v, label) };
    case "host":
      return { check: (v) => checkHost(v, label) };
    default:
      return null;
  }
}

function forwarderForm(config) {
  const rows = {};
  const present = {};
  const shown = {};  // each field's text as the file gave it (or the last save wrote it)
  for (const [name, [label, path, kind]] of Object.entries(FORWARDER_FIELDS)) {
    const value = memberAt(config, path);
    present[name] = value !== undefined && value !== null;
    let control;
    if (kind === "method") {
      control = select(name, [["", ""], ["POST", "POST"], ["PUT", "PUT"]], typeof value === "string" ? value : "");
    } else if (NUMBER_KINDS.has(kind)) {
      control = numberInput(name, typeof value === "number" ? String(value) : "",
        kind === "offset" ? { inputmode: "text" } : null);  // offsets may be negative
    } else {
      control = textInput(name, typeof value === "string" ? value : "", Object.assign(
        { autocapitalize: "none", spellcheck: "false" },
        name === "http_url" ? { placeholder: "https://example.com/lora/uplink", inputmode: "url" } : null,
        name === "gatewayId" ? { placeholder: "AA555A0000000000", maxlength: "16" } : null));
    }
    const radioType = name === "freq0" || name === "freq1"
      ? memberAt(config, ["SX1301_conf", name === "freq0" ? "radio_0" : "radio_1", "type"]) : undefined;
    rows[name] = field(label, control, forwarderRules(name, label, kind, present[name], radioType));
    shown[name] = control.value.trim();
    if (kind === "frequency") {
      const [low, high] = radioRange(radioType);
      rows[name].querySelector(".ui-field-control").appendChild(h("div", { class: "ui-field-hint" }, "Hz, " + low.toLocaleString("en-US") + " to " + high.toLocaleString("en-US")));
    }
  }
  const save = h("button", { type: "submit", class: "ui-btn ui-btn-primary" }, "Save");
  const section = (title, names) => h("fieldset", { class: "form-section" }, h("legend", {}, title), names.map((n) => rows[n]));
  const form = h("form", { class: "forwarder-form", novalidate: true },
    section("UDP forwarding", ["serverAddress", "serverPort", "gatewayId"]),
    section("HTTP Forwarding", ["http_method", "http_url"]),
    section("Radio 0", ["freq0", "if0", "if1", "if2", "if3"]),
    section("Radio 1", ["freq1", "if4", "if5", "if6", "if7"]),
    h("div", { class: "form-actions" }, save));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!checkFields(Object.values(rows))) return;
    // Only what the owner changed is written, and the fixed radio members where the file lacks
    // them: whatever else the file holds (also what someone else saved meanwhile) stays.
    const patch = {};
    const sent = {};
    for (const [path, value] of FIXED_RADIO_MEMBERS)
      if (memberAt(config, path) === undefined) setMemberAt(patch, path, value);
    for (const [name, [, path, kind]] of Object.entries(FORWARDER_FIELDS)) {
      const raw = rows[name].control.value.trim();
      sent[name] = raw;
      // Unchanged, also a member the file did not have and the form left empty (it stays absent).
      if (raw === shown[name]) continue;
      if (NUMBER_KINDS.has(kind)) {
        const number = Number(raw);
        setMemberAt(patch, path, number);
        if (kind === "port") setMemberAt(patch, ["gateway_conf", "serv_port_down"], number);
      } else {
        setMemberAt(patch, path, raw);
      }
    }
    save.disabled = true;
    save.textContent = "Saving\u2026";
    const reply = await rpc("/rpc/forwarder-config/patch", { input: patch, auth: app.token });
    save.disabled = false;
    save.textContent = "Save";
    if (reply.output) {
      mergeInto(config, patch);
      Object.assign(shown, sent);
      notifySuccess("Configuration updated");
    } else {
      notifyError("Update failed: " + errorMessage(reply));
    }
  });
  return form;
}

// ---- Packet log -----------------------------------------------------------------------------

// The packet log keeps the newest MAX_PACKETS frames; older ones leave the table as new ones come.
const MAX_PACKETS = 1000;
// The table shows this many of the newest matching frames, and as many more each time its end is
// reached: a filter change lays out no more rows than that, however many frames are kept.
const TABLE_STEP = 25;
// Typing in the DevAddr filter waits this long after the last key before the rows are updated.
const FILTER_DELAY_MS = 150;
// A lost feed is opened again after a pause that doubles from the first to the longest, and
// then stays at the longest for as long as it takes (each try is one socket and one request).
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 8000;

const PACKET_TYPES = ["Join Request", "Join Accept", "Unconfirmed Data Up", "Unconfirmed Data Down",
  "Confirmed Data Up", "Confirmed Data Down", "Rejoin Request", "Proprietary"];
const STATUS_TEXT = { 1: "No CRC", 16: "CRC OK", 17: "Bad CRC" };
const BANDWIDTH_TEXT = { 1: "500", 2: "250", 3: "125", 4: "62.5", 5: "31.2", 6: "15.6", 7: "7.8" };
const DATARATE_TEXT = { 2: "SF7", 4: "SF8", 8: "SF9", 16: "SF10", 32: "SF11", 64: "SF12", 127: "MULTI" };
const CODERATE_TEXT = { 1: "4/5", 2: "4/6", 3: "4/7", 4: "4/8" };
const coded = (table, value) => (Object.prototype.hasOwnProperty.call(table, value) ? table[value] : "?");

// The packet table's columns: heading, cell class and the cell's text. What a frame is (time,
// address, type, status, content, payload) comes first; the radio readings follow and show only
// with "Radio details" (the switch puts the table's class "show-radio"). On a narrow screen each
// row is a card, and each cell shows its heading beside it.
const PACKET_COLUMNS = [
  ["Timestamp", "cell-time", (p) => {
    const time = new Date(p.timestamp);
    return Number.isNaN(time.getTime()) ? String(p.timestamp ?? "") : time.toLocaleString();
  }],
  ["DevAddr", "cell-mono cell-addr", (p, keys) => keysDevAddr(keys)],
  ["Type", "cell-type", (p, keys) => (keys.type >= 0 ? PACKET_TYPES[keys.type] : "?")],
  ["Status", "cell-status", (p) => coded(STATUS_TEXT, p.status)],
  ["Content", "cell-mono cell-content", (p) => {
    const content = p.content;
    const hasDevice = content !== null && typeof content === "object" && Object.prototype.hasOwnProperty.call(content, "deviceType");
    return hasDevice ? JSON.stringify(content) : "(encrypted)";
  }],
  ["Physical Payload", "cell-mono cell-payload", (p) => p.payload ?? ""],
  ["Bandwidth (kHz)", "cell-radio", (p) => coded(BANDWIDTH_TEXT, p.bandwidth)],
  ["Data Rate", "cell-radio", (p) => coded(DATARATE_TEXT, p.datarate)],
  ["Code Rate", "cell-radio", (p) => coded(CODERATE_TEXT, p.coderate)],
  ["Freq (MHz)", "cell-radio", (p) => (typeof p.freq === "number" ? (p.freq / 1000000).toFixed(1) : "")],
  ["Min SNR (dB)", "cell-radio", (p) => p.snr_min ?? ""],
  ["SNR (dB)", "cell-radio", (p) => p.snr ?? ""],
  ["Max SNR (dB)", "cell-radio", (p) => p.snr_max ?? ""],
];

// The text of a cell; a JSON text may break after each comma rather than inside a value.
function setCellText(cell, text) {
  if (!cell.classList.contains("cell-content") || !text.includes(",")) {
    cell.textContent = text;
    return;
  }
  const pieces = text.split(",");
  for (let i = 0; i < pieces.length; i++) {
    if (i > 0) cell.append(",", document.createElement("wbr"));
    cell.append(pieces[i]);
  }
}

// One table row; its "#" cell is numbered by the style sheet, counting only the rows shown.
function packetRow(packet, keys) {
  const row = document.createElement("tr");
  row.className = "packet-row";
  const number = document.createElement("td");
  number.className = "cell-num";
  row.appendChild(number);
  for (const [heading, className, text] of PACKET_COLUMNS) {
    const cell = document.createElement("td");
    cell.className = className;
    cell.setAttribute("data-label", heading);
    setCellText(cell, String(text(packet, keys)));
    row.appendChild(cell);
  }
  return row;
}

function packetLogPage(content) {
  const filter = { type: -1, devAddr: "", crcOkOnly: true };
  // Every kept frame, oldest first: {packet, keys, shown (matches the filter), row (made when first
  // put in the table)}. The table holds only the newest matching frames, `limit` of them at most,
  // so a filter change never lays out more than that.
  let entries = [];
  let arrived = [];       // received, not yet taken (oldest first)
  let inTable = [];       // the entries whose rows are in the table, newest first
  let limit = TABLE_STEP;
  let shownCount = 0;     // entries that match the filter
  let live = true;
  let flushQueued = false;
  let filterTimer = null;

  const typeChoice = select("type", [["-1", "All"], ...PACKET_TYPES.map((t, i) => [String(i), t])], "-1");
  const devAddr = textInput("devAddr", "", { placeholder: "e.g. 04030201", autocapitalize: "characters", spellcheck: "false" });
  const crc = switchControl("crc", "OK Only", "Any", true);
  const radioDetails = switchControl("radioDetails", "Shown", "Hidden", false);
  const clearButton = button("Clear", { class: "ui-btn ui-btn-small", title: "Remove every frame from the log" });
  const feedStatus = h("span", { class: "feed-status", role: "status", "aria-live": "polite" });
  const counter = h("span", { class: "packet-count" });
  const tbody = h("tbody");
  const empty = h("div", { class: "ui-empty table-empty" }, "No Data");
  const more = button("", { class: "ui-btn ui-btn-small packet-more" });
  const table = h("table", { class: "ui-table packet-table" },
    h("thead", {}, h("tr", {}, h("th", { class: "cell-num" }, "#"),
      PACKET_COLUMNS.map(([heading, className]) => h("th", { class: className.split(" ").pop() }, heading)))),
    tbody);

  const rowOf = (entry) => entry.row || (entry.row = packetRow(entry.packet, entry.keys));

  function updateSummary() {
    empty.hidden = shownCount !== 0;
    counter.textContent = entries.length === 0 ? "" :
      shownCount + " of " + entries.length + " frames shown (newest first; the last " + MAX_PACKETS.toLocaleString("en-US") + " are kept)";
    const rest = shownCount - inTable.length;
    more.hidden = rest <= 0;
    more.textContent = "Show " + Math.min(rest, TABLE_STEP) + " more of " + rest;
  }

  // Puts the newest `limit` matching frames in the table, reusing the rows made before; a table
  // that would hold the same rows is left alone.
  function fillTable() {
    const wanted = [];
    for (let i = entries.length - 1; i >= 0 && wanted.length < limit; i--) if (entries[i].shown) wanted.push(entries[i]);
    if (wanted.length !== inTable.length || wanted.some((entry, i) => entry !== inTable[i])) {
      inTable = wanted;
      const piece = document.createDocumentFragment();
      for (const entry of inTable) piece.appendChild(rowOf(entry));
      tbody.replaceChildren(piece);
    }
    updateSummary();
  }

  // New frames go on top; the table keeps its size, the log its limit.
  function flush() {
    flushQueued = false;
    if (!live || arrived.length === 0) return;
    const batch = arrived;
    arrived = [];
    const piece = document.createDocumentFragment();
    const added = [];
    for (let i = batch.length - 1; i >= 0; i--) {
      const keys = packetKeys(batch[i]);
      const entry = { packet: batch[i], keys, shown: keysMatch(keys, filter), row: null };
      if (entry.shown) {
        shownCount++;
        if (added.length < limit) {
          added.push(entry);
          piece.appendChild(rowOf(entry));
        }
      }
      batch[i] = entry;
    }
    tbody.insertBefore(piece, tbody.firstChild);
    inTable = added.concat(inTable);
    while (inTable.length > limit) inTable.pop().row.remove();
    entries = entries.concat(batch);
    if (entries.length > MAX_PACKETS) {
      const gone = entries.slice(0, entries.length - MAX_PACKETS);
      entries = entries.slice(entries.length - MAX_PACKETS);
      for (const entry of gone) {
        if (entry.shown) shownCount--;
        if (entry.row && entry.row.parentNode) {
          entry.row.remove();
          inTable = inTable.filter((e) => e !== entry);
        }
      }
    }
    updateSummary();
  }

  function receive(packet) {
    arrived.push(packet);
    if (arrived.length > MAX_PACKETS) arrived.splice(0, arrived.length - MAX_PACKETS);
    if (!flushQueued) {
      flushQueued = true;
      requestAnimationFrame(flush);
    }
  }

  // A filter change looks at the kept frames' keys and lays out only the table's rows.
  function applyFilter() {
    clearTimeout(filterTimer);
    filterTimer = null;
    shownCount = 0;
    for (const entry of entries) {
      entry.shown = keysMatch(entry.keys, filter);
      if (entry.shown) shownCount++;
    }
    limit = TABLE_STEP;
    fillTable();
  }

  typeChoice.addEventListener("change", () => { filter.type = Number(typeChoice.value); applyFilter(); });
  devAddr.addEventListener("input", () => {
    filter.devAddr = devAddr.value.trim();
    clearTimeout(filterTimer);
    filterTimer = setTimeout(applyFilter, FILTER_DELAY_MS);
  });
  crc.input.addEventListener("change", (e) => { filter.crcOkOnly = e.target.checked; applyFilter(); });
  radioDetails.input.addEventListener("change", (e) => table.classList.toggle("show-radio", e.target.checked));
  clearButton.addEventListener("click", () => {
    tbody.replaceChildren();
    entries = [];
    arrived = [];
    inTable = [];
    shownCount = 0;
    limit = TABLE_STEP;
    updateSummary();
  });
  // The next older matching frames go below the rows already in the table.
  more.addEventListener("click", () => {
    limit += TABLE_STEP;
    let i = inTable.length === 0 ? entries.length - 1 : entries.indexOf(inTable[inTable.length - 1]) - 1;
    const piece = document.createDocumentFragment();
    for (; i >= 0 && inTable.length < limit; i--) {
      if (!entries[i].shown) continue;
      inTable.push(entries[i]);
      piece.appendChild(rowOf(entries[i]));
    }
    tbody.appendChild(piece);
    updateSummary();
  });
  // Scrolling to the end of the table brings the next rows, as the button does.
  const moreInView = new IntersectionObserver((seen) => {
    if (live && seen.some((s) => s.isIntersecting) && !more.hidden) more.click();
  });
  moreInView.observe(more);

  content.appendChild(card("LoRa Packet Log",
    h("div", { class: "filter-bar" },
      h("label", { class: "filter-item" }, h("span", {}, "Type"), typeChoice),
      h("label", { class: "filter-item" }, h("span", {}, "DevAddr"), devAddr),
      h("div", { class: "filter-item" }, h("span", {}, "CRC"), crc),
      h("div", { class: "filter-item" }, h("span", {}, "Radio details"), radioDetails),
      h("div", { class: "filter-item filter-actions" }, feedStatus, clearButton)),
    h("div", { class: "packet-summary" }, counter),
    h("div", { class: "table-scroll packet-scroll" }, table),
    empty,
    h("div", { class: "packet-more-bar" }, more)));
  updateSummary();

  // The feed: the token goes along as the query parameter "auth". Through a TLS front (a page
  // loaded over https) the socket is wss://; a page loaded over plain http uses ws://, since a
  // secure socket to a plain-HTTP server can never open. A lost feed is opened again after a
  // growing pause, as long as the token is still accepted (a refused one ends the session).
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  let socket = null;
  let retryTimer = null;
  let retryDelay = RECONNECT_FIRST_MS;

  function setFeedStatus(state, text) {
    feedStatus.className = "feed-status feed-" + state;
    feedStatus.textContent = text;
  }

  function connect() {
    retryTimer = null;
    setFeedStatus("connecting", "Connecting\u2026");
    const ws = new WebSocket(scheme + location.host + "/ws?auth=" + encodeURIComponent(app.token || ""));
    socket = ws;
    ws.addEventListener("open", () => {
      if (socket !== ws) return;
      retryDelay = RECONNECT_FIRST_MS;
      setFeedStatus("live", "Live");
    });
    ws.addEventListener("message", (event) => {
      if (socket !== ws) return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      const items = message && message.event && Array.isArray(message.event.items) ? message.event.items : [];
      for (const packet of items) if (packet !== null && typeof packet === "object") receive(packet);
    });
    ws.addEventListener("close", () => {
      if (!live || socket !== ws) return;
      socket = null;
      lost();
    });
  }

  async function lost() {
    const delay = retryDelay;
    retryDelay = Math.min(retryDelay * 2, RECONNECT_MAX_MS);
    setFeedStatus("down", "Disconnected");
    // The feed does not say why it refused; a request does, and a refused token ends the session.
    await rpc("/rpc/v1/lora-session/list", { auth: app.token });
    if (!live) return;
    setFeedStatus("down", "Disconnected; reconnecting in " + Math.round(delay / 1000) + " s");
    retryTimer = setTimeout(connect, delay);
  }

  connect();
  return () => {
    live = false;
    moreInView.disconnect();
    clearTimeout(retryTimer);
    clearTimeout(filterTimer);
    if (socket) socket.close();
    socket = null;
  };
}

// ---- LoRa tools -----------------------------------------------------------------------------

const REGIONS = ["AS_920_923", "AS_923_925", "AU_915_928", "CN_470_510", "CN_779_787", "EU_433",
  "EU_863_870", "IN_865_867", "KR_920_923", "US_902_928"];
const regionText = (name) => name.replace(/^([A-Z]+)_(\d+)_(\d+)$/, "$1$2-$3").replace(/^([A-Z]+)_(\d+)$/, "$1$2");

function loraToolsPage(content) {
  let live = true;
  let sessions = [];

  // Send LoRa Packet
  const addrChoice = select("devAddr", [["", ""]], "");
  const sendRows = {
    devAddr: field("Device Address (in hexadecimal)", addrChoice, { required: "Please select an active session" }),
    payload: field("Payload (in hexadecimal)", textInput("payload", "01020304", { placeholder: "01020304", autocapitalize: "characters", spellcheck: "false" }),
      { check: (v) => checkPayload(v, "Payload") }),
    freq: field("Frequency (Hz)", numberInput("freq", "923200000"),
      { required: "Frequency is required", check: (v) => checkWhole(v, "Frequency", ANY_RADIO_RANGE[0], ANY_RADIO_RANGE[1], "Hz") }),
  };
  const invert = switchControl("invert", "Downlink", "Uplink", true);
  const sf = select("sf", ["7", "8", "9", "10", "11", "12"].map((v) => [v, v]), "10");
  const cr = select("cr", [["5", "4/5"], ["6", "4/6"], ["7", "4/7"], ["8", "4/8"]], "5");
  const sendButton = h("button", { type: "submit", class: "ui-btn ui-btn-primary" }, "Send");
  const sendForm = h("form", { class: "tools-form", novalidate: true },
    sendRows.devAddr, sendRows.payload, sendRows.freq,
    field("Invert Polarity", invert), field("Spreading Factor", sf), field("Code Rate", cr),
    h("div", { class: "form-actions" }, sendButton));
  sendForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!checkFields(Object.values(sendRows))) return;
    const input = {
      devAddr: addrChoice.value,
      payload: sendRows.payload.control.value.trim(),
      freq: Number(sendRows.freq.control.value.trim()),
      invert: invert.input.checked,
      sf: Number(sf.value),
      cr: Number(cr.value),
    };
    sendButton.disabled = true;
    const reply = await rpc("/rpc/lora/send", { auth: app.token, input });
    sendButton.disabled = false;
    if (reply.output) {
      notifySuccess("Packet queued");
      loadSessions();  // the downlink count has moved
    } else {
      notifyError("Failed to send LoRa packet: " + errorMessage(reply));
    }
  });

  // New Session
  const hex32 = "00112233445566778899AABBCCDDEEFF";
  const hexAttrs = (placeholder, digits) => ({ placeholder, maxlength: String(digits), autocapitalize: "characters", spellcheck: "false", autocomplete: "off" });
  const newRows = {
    region: field("Region", select("region", REGIONS.map((r) => [r, regionText(r)]), "AS_923_925")),
    netId: field("Network ID", textInput("netId", "", hexAttrs("e.g. 112233", 6)),
      { required: "Network ID is required", check: (v) => checkHex(v, "Network ID", 6) }),
    devAddr: field("Device Address", textInput("newDevAddr", "", hexAttrs("e.g. 11223344", 8)),
      { required: "Device Address is required", check: (v) => checkHex(v, "Device Address", 8) }),
    nwkSKey: field("Network Session Key (NwkSKey)", textInput("nwkSKey", "", hexAttrs(hex32, 32)),
      { required: "Network Session Key is required", check: (v) => checkHex(v, "Network Session Key", 32) }),
    appSKey: field("Application Session Key (AppSKey)", textInput("appSKey", "", hexAttrs(hex32, 32)),
      { required: "Application Session Key is required", check: (v) => checkHex(v, "Application Session Key", 32) }),
  };
  const newButton = h("button", { type: "submit", class: "ui-btn ui-btn-primary" }, "New");
  const newForm = h("form", { class: "tools-form", novalidate: true }, Object.values(newRows),
    h("div", { class: "form-actions" }, newButton));
  newForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!checkFields(Object.values(newRows))) return;
    const input = {};
    for (const [name, row] of Object.entries(newRows)) input[name] = row.control.value.trim();
    newButton.disabled = true;
    const reply = await rpc("/rpc/lora-session/add", { auth: app.token, input });
    newButton.disabled = false;
    if (reply.output) {
      notifySuccess("New session added");
      newForm.reset();
      newRows.region.control.value = "AS_923_925";
      loadSessions();
    } else {
      notifyError(errorMessage(reply, "Invalid format"));
    }
  });

  // Active Sessions
  const sessionBox = h("div", { class: "session-list" });
  let sessionError = "";
  function showSessions() {
    clear(sessionBox);
    const chosen = addrChoice.value;
    clear(addrChoice).appendChild(h("option", { value: "" }, ""));
    for (const s of sessions) addrChoice.appendChild(h("option", { value: s.devAddr, selected: s.devAddr === chosen }, s.devAddr));
    if (sessionError) {
      sessionBox.appendChild(h("div", { class: "ui-empty ui-empty-error" }, "Sessions unavailable: " + sessionError));
      return;
    }
    if (sessions.length === 0) {
      sessionBox.appendChild(h("div", { class: "ui-empty" }, "No Active Sessions"));
      return;
    }
    // Where the card is too narrow for the table, each session is a card of its own (see the style
    // sheet): every value beside its heading, its action always in reach.
    const cell = (label, attrs, ...content) => h("td", Object.assign({ "data-label": label }, attrs), ...content);
    sessionBox.appendChild(h("div", { class: "table-scroll session-scroll" }, h("table", { class: "ui-table session-table" },
      h("thead", {}, h("tr", {}, ["Net ID", "Device Address", "Uplink Count", "Downlink Count", "Action"].map((c) => h("th", {}, c)))),
      h("tbody", {}, sessions.map((s) => {
        const del = h("a", { href: "#", class: "ui-link", role: "button" }, "Delete");
        del.addEventListener("click", (e) => {
          e.preventDefault();
          confirmPopup(del, "Confirm to delete session of " + s.devAddr + "?", () => deleteSession(s.devAddr));
        });
        return h("tr", { "data-dev-addr": s.devAddr }, cell("Net ID", {}, String(s.netId ?? "")),
          cell("Device Address", { class: "cell-mono" }, String(s.devAddr)),
          cell("Uplink Count", { class: "cell-up" }, String(s.fCntUp ?? "")),
          cell("Downlink Count", { class: "cell-down" }, String(s.fCntDn ?? "")),
          cell("Action", { class: "cell-action" }, del));
      })))));
  }
  async function loadSessions() {
    const reply = await rpc("/rpc/v1/lora-session/list", { auth: app.token });
    if (!live) return;
    if (!reply.output) {
      sessionError = errorMessage(reply);
      sessions = [];
    } else {
      sessionError = "";
      const items = Array.isArray(reply.output.items) ? reply.output.items : [];
      sessions = items.filter((s) => s && typeof s.devAddr === "string")
        .sort((a, b) => (a.devAddr < b.devAddr ? -1 : a.devAddr > b.devAddr ? 1 : 0));
    }
    showSessions();
  }
  async function deleteSession(devAddr) {
    const reply = await rpc("/rpc/v1/lora-session/delete", { auth: app.token, input: { devAddr } });
    if (reply.output) {
      notifySuccess("Session deleted");
      loadSessions();
    } else {
      notifyError("Failed to delete session: " + errorMessage(reply));
    }
  }

  content.appendChild(h("div", { class: "tools-grid" },
    card("Send LoRa Packet", sendForm), card("New Session", newForm), card("Active Sessions", sessionBox)));
  showSessions();
  loadSessions();
  return () => { live = false; };
}

// ---- System setting -------------------------------------------------------------------------

// The gateway's error code for a wrong current password; its own text ("Password mismatch") does
// not say which password.
const WRONG_PASSWORD_CODE = 24004;

function settingPage(content) {
  const current = field("Current Password", textInput("currentPassword", "", { type: "password", autocomplete: "current-password" }),
    { required: "Current password is required" });
  const next = field("New Password", textInput("newPassword", "", { type: "password", autocomplete: "new-password" }),
    { required: "New password is required" });
  const again = field("New Password Again", textInput("newPasswordAgain", "", { type: "password", autocomplete: "new-password" }), {
    required: "New password is required",
    check: (v) => (v !== next.control.value ? "New Passwords do not match" : ""),
  });
  const update = h("button", { type: "submit", class: "ui-btn ui-btn-primary" }, "Update");
  const form = h("form", { class: "setting-form", novalidate: true }, current, next, again, h("div", { class: "form-actions" }, update));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!checkFields([current, next, again])) return;
    update.disabled = true;
    const reply = await rpc("/rpc/password/update", {
      auth: app.token,
      input: { currentPassword: current.control.value, newPassword: next.control.value },
    });
    update.disabled = false;
    if (reply.error) notifyError(reply.error.code === WRONG_PASSWORD_CODE ? "Current password is wrong" : errorMessage(reply));
    else endSession(PASSWORD_CHANGED_NOTICE);  // every login of the old password has ended with it
  });
  content.appendChild(card("Update Password", form));
}

// ---- SSH (developer page) -------------------------------------------------------------------

function sshPage(content) {
  const call = async (path, okText, btn) => {
    btn.disabled = true;
    const reply = await rpc(path, { auth: app.token, input: {} });
    btn.disabled = false;
    if (reply.error) notifyError(errorMessage(reply));
    else notifySuccess(okText);
  };
  const start = button("Start and Enable SSH", { class: "ui-btn ui-btn-primary" });
  const stop = button("Stop and Disable SSH", { class: "ui-btn ui-btn-danger" });
  start.addEventListener("click", () => call("/rpc/sshd/start", "SSH has started", start));
  // Stopping SSH can cut the owner off a remote gateway: it asks first.
  stop.addEventListener("click", () => confirmPopup(stop, "Stop and disable SSH? Remote shell access ends until it is started again.",
    () => call("/rpc/sshd/stop", "SSH has stopped", stop)));
  content.appendChild(card("SSH", h("div", { class: "ssh-buttons" }, start, stop)));
}

render();
