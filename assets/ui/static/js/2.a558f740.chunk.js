// The console's small user-interface library: element building, notices, spinners, cards, form
// fields with their checks, choices, switches, a confirmation pop-up, the JSON requests, the token
// storage, and the checks and packet filters the pages share (plain functions, no page needed).
// Every text from the server or a device goes into the page as text, never as markup.

// h("div", {class: "x", onclick: f}, child, [children], "text") -> element. Attributes whose
// value is null, undefined or false are left out; "on..." attributes are event listeners.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") el.addEventListener(name.slice(2), value);
    else if (name === "value" || name === "checked" || name === "disabled" || name === "selected") el[name] = value;
    else el.setAttribute(name, value === true ? "" : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// Notices in the top right corner, each removed after a few seconds (errors stay longer, so that
// a cause can be read). At most MAX_NOTICES at once: the oldest goes first.
const MAX_NOTICES = 4;
let noticeBox = null;
export function notify(kind, text) {
  if (!noticeBox || !noticeBox.isConnected) {
    noticeBox = h("div", { class: "ui-notices", role: "status", "aria-live": "polite" });
    document.body.appendChild(noticeBox);
  }
  while (noticeBox.childElementCount >= MAX_NOTICES) noticeBox.firstElementChild.remove();
  const item = h("div", { class: "ui-notice ui-notice-" + kind }, h("span", { class: "ui-notice-icon" }),
    h("span", { class: "ui-notice-text" }, text));
  noticeBox.appendChild(item);
  setTimeout(() => item.remove(), kind === "error" ? 8000 : 4500);
  return item;
}
export const notifySuccess = (text) => notify("success", text);
export const notifyError = (text) => notify("error", text);

// Removes every notice: they speak of the page they were raised on, and end with it.
export function clearNotices() {
  if (noticeBox) clear(noticeBox);
}

export function spinner(text) {
  return h("div", { class: "ui-spin" }, h("span", { class: "ui-spin-dot" }), text ? h("div", { class: "ui-spin-text" }, text) : null);
}

export function card(title, ...children) {
  return h("section", { class: "ui-card" },
    title ? h("header", { class: "ui-card-head" }, title) : null,
    h("div", { class: "ui-card-body" }, children));
}

export function button(text, attrs) {
  return h("button", Object.assign({ type: "button", class: "ui-btn" }, attrs || {}), text);
}

// A choice: options are [value, text] pairs.
export function select(name, options, value) {
  const el = h("select", { class: "ui-input", name, id: "f-" + name },
    options.map(([v, text]) => h("option", { value: v }, text)));
  el.value = value;
  return el;
}

// A two-state switch; the label shows onText when checked, offText otherwise.
export function switchControl(name, onText, offText, checked) {
  const input = h("input", { type: "checkbox", name, id: "f-" + name, checked: !!checked });
  const label = h("span", { class: "ui-switch-text" });
  const update = () => { label.textContent = input.checked ? onText : offText; };
  input.addEventListener("change", update);
  update();
  const control = h("label", { class: "ui-switch" }, input, h("span", { class: "ui-switch-track" }), label);
  control.input = input;
  control.update = update;
  return control;
}

// A labelled form row around a control. rules: {required: "message"}, and/or a check(value) that
// returns an error text or "". The row's check() shows the first failing message under the control.
export function field(label, control, rules) {
  const message = h("div", { class: "ui-field-error", id: control.id ? control.id + "-error" : null });
  const row = h("div", { class: "ui-field" },
    h("label", { class: "ui-field-label" + (rules && rules.required ? " ui-required" : ""), for: control.id || null }, label),
    h("div", { class: "ui-field-control" }, control, message));
  row.control = control;
  row.check = () => {
    let error = "";
    const value = control.value;
    if (rules && rules.required && (value === undefined || String(value).trim() === "")) error = rules.required;
    else if (rules && rules.check) error = rules.check(value) || "";
    message.textContent = error;
    row.classList.toggle("ui-field-invalid", error !== "");
    if (control.setAttribute) control.setAttribute("aria-invalid", error !== "" ? "true" : "false");
    return error === "";
  };
  control.addEventListener("input", () => { if (row.classList.contains("ui-field-invalid")) row.check(); });
  control.addEventListener("change", () => { if (row.classList.contains("ui-field-invalid")) row.check(); });
  return row;
}

// Checks every row (all of them, so every message shows) and tells whether all passed. The first
// failing row is scrolled into view and its control focused, wherever the page was scrolled to.
export function checkFields(rows) {
  let first = null;
  for (const row of rows) if (!row.check() && !first) first = row;
  if (first) {
    first.scrollIntoView({ block: "center" });
    if (first.control && first.control.focus) first.control.focus({ preventScroll: true });
  }
  return first === null;
}

export function textInput(name, value, attrs) {
  return h("input", Object.assign({ class: "ui-input", type: "text", name, id: "f-" + name, value: value ?? "" }, attrs || {}));
}

// A whole number. A text field with the numeric keypad: the mouse wheel over it scrolls the page
// and never changes the value, as it would in a number field.
export function numberInput(name, value, attrs) {
  return textInput(name, value, Object.assign({ inputmode: "numeric", autocomplete: "off", spellcheck: "false" }, attrs || {}));
}

// A small pop-up with the question and "No" / "Yes"; onYes runs on "Yes". It lies over the page,
// fixed to the window beside its anchor: below it, or above it where there is no room below, and
// always inside the window, so that no scroll box, table or card cuts it off wherever its anchor
// is. It follows the anchor while anything scrolls (hidden while the anchor is out of sight) and
// closes on "No", on Escape, on a press elsewhere and once the anchor has left the page.
const POPUP_GAP = 4;     // between the anchor and the pop-up
const POPUP_MARGIN = 8;  // kept free at the window's edges
let closeOpenPopup = null;
export function confirmPopup(anchor, question, onYes) {
  if (closeOpenPopup) closeOpenPopup();
  const no = button("No", { class: "ui-btn ui-btn-small" });
  const yes = button("Yes", { class: "ui-btn ui-btn-small ui-btn-primary" });
  const pop = h("div", { class: "ui-popconfirm", role: "dialog", "aria-label": question },
    h("div", { class: "ui-popconfirm-text" }, question),
    h("div", { class: "ui-popconfirm-buttons" }, no, yes));

  function place() {
    if (!anchor.isConnected) {
      close();
      return;
    }
    const at = anchor.getBoundingClientRect();
    const width = pop.offsetWidth;
    const height = pop.offsetHeight;
    const windowWidth = document.documentElement.clientWidth;
    const windowHeight = window.innerHeight;
    const seen = at.bottom > 0 && at.top < windowHeight && at.right > 0 && at.left < windowWidth;
    pop.style.visibility = seen ? "" : "hidden";
    const below = at.bottom + POPUP_GAP;
    const above = at.top - POPUP_GAP - height;
    const upward = below + height > windowHeight - POPUP_MARGIN && above >= POPUP_MARGIN;
    const top = Math.max(POPUP_MARGIN, Math.min(upward ? above : below, windowHeight - POPUP_MARGIN - height));
    // Its right edge under the anchor's, as far as the window allows.
    const left = Math.max(POPUP_MARGIN, Math.min(at.right - width, windowWidth - POPUP_MARGIN - width));
    pop.style.top = Math.round(top) + "px";
    pop.style.left = Math.round(left) + "px";
    pop.classList.toggle("ui-popconfirm-up", upward);
  }
  const onKey = (event) => { if (event.key === "Escape") close(); };
  const onPress = (event) => { if (!pop.contains(event.target) && !anchor.contains(event.target)) close(); };
  const watch = new MutationObserver(() => { if (!anchor.isConnected) close(); });
  function close() {
    if (closeOpenPopup !== close) return;
    closeOpenPopup = null;
    pop.remove();
    watch.disconnect();
    window.removeEventListener("scroll", place, true);
    window.removeEventListener("resize", place);
    document.removeEventListener("keydown", onKey);
    document.removeEventListener("pointerdown", onPress, true);
  }
  no.addEventListener("click", close);
  yes.addEventListener("click", () => { close(); onYes(); });

  closeOpenPopup = close;
  document.body.appendChild(pop);
  place();
  watch.observe(document.body, { childList: true, subtree: true });
  window.addEventListener("scroll", place, true);  // the page and every scroll box in it
  window.addEventListener("resize", place);
  document.addEventListener("keydown", onKey);
  document.addEventListener("pointerdown", onPress, true);
  no.focus({ preventScroll: true });
  return pop;
}

// Called with the reply when a request that carried a token is refused with 403: the token is
// no longer accepted (the gateway restarted, or it was never valid).
let onTokenRefused = null;
export function setTokenRefusedHandler(handler) {
  onTokenRefused = handler;
}

// POSTs the body as JSON and reads the reply as JSON, whatever its status. A request that fails
// or a reply that is not JSON gives an object with "error", like the server's error replies. A
// refused token goes to the handler above, and the caller's promise never settles: the page that
// asked is gone by then.
export async function rpc(path, body) {
  let response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch (e) {
    return { error: { code: 0, message: "Network error: the gateway cannot be reached" } };
  }
  let reply;
  try {
    reply = await response.json();
  } catch (e) {
    reply = null;
  }
  if (reply === null || typeof reply !== "object") {
    reply = { error: { code: 0, message: "Invalid reply (HTTP " + response.status + ")" } };
  }
  if (response.status === 403 && body && body.auth !== undefined && onTokenRefused) {
    onTokenRefused(reply);
    return new Promise(() => {});
  }
  return reply;
}

// The message of an error reply, or the fallback.
export function errorMessage(reply, fallback) {
  const message = reply && reply.error && reply.error.message;
  return typeof message === "string" && message !== "" ? message : (fallback || "Unknown error");
}

// The login token, under the key "auth": in the local storage when the user asked to stay logged
// in, else in the per-tab session storage; the other storage never keeps a copy.
export const TOKEN_KEY = "auth";
export const tokenStore = {
  load() {
    return localStorage.getItem(TOKEN_KEY) || sessionStorage.getItem(TOKEN_KEY) || null;
  },
  save(token, keep) {
    if (keep) {
      localStorage.setItem(TOKEN_KEY, token);
      sessionStorage.removeItem(TOKEN_KEY);
    } else {
      sessionStorage.setItem(TOKEN_KEY, token);
      localStorage.removeItem(TOKEN_KEY);
    }
  },
  remove() {
    localStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(TOKEN_KEY);
  },
};

// ---- Checks of what the user typed ---------------------------------------------------------
// Each takes the text of a field and gives "" when it is fine, else the message to show.

const WHOLE = /^-?[0-9]+$/;

// A whole number from low to high; `name` starts the message.
export function checkWhole(text, name, low, high, unit) {
  const value = String(text).trim();
  const range = low.toLocaleString("en-US") + " to " + high.toLocaleString("en-US") + (unit ? " " + unit : "");
  if (!WHOLE.test(value) || Number(value) < low || Number(value) > high) return name + " must be a whole number from " + range;
  return "";
}

// Exactly `digits` hexadecimal digits.
export function checkHex(text, name, digits) {
  return new RegExp("^[0-9A-Fa-f]{" + digits + "}$").test(String(text).trim()) ? "" : name + " must be " + digits + " hexadecimal digits";
}

export const PORT_RANGE = [1, 65535];
// Centre frequencies the radio types can tune to, in Hz.
export const RADIO_RANGES = {
  SX1255: [400000000, 510000000],
  SX1257: [862000000, 1020000000],
};
export const ANY_RADIO_RANGE = [400000000, 1020000000];
// Offset of a channel from its radio's centre frequency, in Hz.
export const IF_RANGE = [-500000, 500000];
// Payload of one downlink, in bytes.
export const MAX_DOWNLINK_BYTES = 256;

export function checkPort(text, name) {
  return checkWhole(text, name, PORT_RANGE[0], PORT_RANGE[1]);
}

export function radioRange(type) {
  return RADIO_RANGES[type] || ANY_RADIO_RANGE;
}

export function checkFrequency(text, name, type) {
  const [low, high] = radioRange(type);
  return checkWhole(text, name, low, high, "Hz");
}

export function checkOffset(text, name) {
  return checkWhole(text, name, IF_RANGE[0], IF_RANGE[1], "Hz");
}

// A downlink payload: hexadecimal digits in pairs, at most MAX_DOWNLINK_BYTES bytes.
export function checkPayload(text, name) {
  const value = String(text).trim();
  if (!/^[0-9A-Fa-f]*$/.test(value)) return name + " must be hexadecimal digits (0-9, A-F)";
  if (value.length % 2 !== 0) return name + " must have an even number of digits (two per byte)";
  if (value.length / 2 > MAX_DOWNLINK_BYTES) return name + " must be at most " + MAX_DOWNLINK_BYTES + " bytes";
  return "";
}

// The forms of forwarding hosts the gateway takes (it checks them again): an IPv4 address in
// dotted-decimal form, or a host name of labels of 1 to 63 letters, digits and hyphens (none at a
// label's ends), at most 253 characters and a final dot, whose last label is not all digits.
function isIpv4Address(text) {
  return /^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/.test(text);
}

function isHostName(text) {
  const name = text.endsWith(".") ? text.slice(0, -1) : text;
  if (name === "" || name.length > 253) return false;
  const labels = name.split(".");
  return labels.every((label) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(label))
    && !/^\d+$/.test(labels[labels.length - 1]);
}

// An HTTP forwarding address: empty (none), or an http:// or https:// URL whose host is an IP
// address or a host name, with a port from 1 to 65535 if it gives one.
export function checkUrl(text, name) {
  const value = String(text).trim();
  if (value === "") return "";
  const url = /^https?:\/\/([^\s/?#@]*@)?(\[[0-9A-Fa-f:.]+\]|[^\s/?#:@[\]]+)(:(\d*))?([/?#]\S*)?$/i.exec(value);
  if (!url) return name + " must begin with http:// or https:// and a host";
  const host = url[2];
  if (!host.startsWith("[") && !isIpv4Address(host) && !isHostName(host))
    return name + " must have an IP address or a host name as its host";
  const port = url[4];
  if (port && !(Number(port) >= 1 && Number(port) <= 65535)) return name + " must have a port from 1 to 65,535";
  return "";
}

// A UDP forwarding host: empty (none), an IPv4 address or a host name.
export function checkHost(text, name) {
  const value = String(text).trim();
  if (value === "" || isIpv4Address(value) || isHostName(value)) return "";
  return name + " must be an IPv4 address or a host name";
}

// ---- Received packets ------------------------------------------------------------------------

// The LoRaWAN message type: the top three bits of the payload's first byte, or -1.
export function packetMessageType(packet) {
  const digit = parseInt(String(packet.payload || "").charAt(0), 16);
  return Number.isNaN(digit) ? -1 : digit >> 1;
}

// What the filters look at, worked out once per packet.
export function packetKeys(packet) {
  return {
    crcOk: packet.status === 16,
    type: packetMessageType(packet),
    address: String(packet.payload || "").slice(2).toUpperCase(),
  };
}

// keys: from packetKeys; filter: {type: -1 for "All" or 0..7, devAddr: text, crcOkOnly: bool}
export function keysMatch(keys, filter) {
  if (filter.crcOkOnly && !keys.crcOk) return false;
  if (filter.type >= 0 && keys.type !== filter.type) return false;
  if (filter.devAddr !== "") {
    if (keys.type < 2 || keys.type > 5) return false;
    if (!keys.address.startsWith(filter.devAddr.toUpperCase())) return false;
  }
  return true;
}

// The device address of a data frame (message types 2 to 5) as the DevAddr filter reads it: the
// eight hexadecimal digits after the first byte, in the order they came over the air; "" for
// other frames and frames too short to hold one.
export function keysDevAddr(keys) {
  if (keys.type < 2 || keys.type > 5 || keys.address.length < 8) return "";
  return keys.address.slice(0, 8);
}

export function packetMatches(packet, filter) {
  return keysMatch(packetKeys(packet), filter);
}
