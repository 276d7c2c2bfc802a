// The console's small user-interface library: element building, notices, spinners, cards, form
// fields with "required" checks, choices, switches, a confirmation pop-up, the JSON requests and
// the token storage. Every text from the server or a device goes into the page as text, never as
// markup.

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

// Notices in the top right corner, each removed after a few seconds.
let noticeBox = null;
export function notify(kind, text) {
  if (!noticeBox || !noticeBox.isConnected) {
    noticeBox = h("div", { class: "ui-notices", role: "status", "aria-live": "polite" });
    document.body.appendChild(noticeBox);
  }
  const item = h("div", { class: "ui-notice ui-notice-" + kind }, h("span", { class: "ui-notice-icon" }), text);
  noticeBox.appendChild(item);
  setTimeout(() => item.remove(), 4500);
  return item;
}
export const notifySuccess = (text) => notify("success", text);
export const notifyError = (text) => notify("error", text);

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
  return h("label", { class: "ui-switch" }, input, h("span", { class: "ui-switch-track" }), label);
}

// A labelled form row around a control. rules: {required: "message"}, or a check(value) that
// returns an error text or "". The row's check() shows the first failing message under the control.
export function field(label, control, rules) {
  const message = h("div", { class: "ui-field-error" });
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
    return error === "";
  };
  control.addEventListener("input", () => { if (row.classList.contains("ui-field-invalid")) row.check(); });
  control.addEventListener("change", () => { if (row.classList.contains("ui-field-invalid")) row.check(); });
  return row;
}

// Checks every row (all of them, so every message shows) and tells whether all passed.
export function checkFields(rows) {
  let ok = true;
  for (const row of rows) if (!row.check()) ok = false;
  return ok;
}

export function textInput(name, value, attrs) {
  return h("input", Object.assign({ class: "ui-input", type: "text", name, id: "f-" + name, value: value ?? "" }, attrs || {}));
}

export function numberInput(name, value, attrs) {
  return h("input", Object.assign({ class: "ui-input", type: "number", name, id: "f-" + name, value: value ?? "" }, attrs || {}));
}

// A small pop-up beside the anchor with the question and "Yes" / "No"; onYes runs on "Yes".
export function confirmPopup(anchor, question, onYes) {
  document.querySelectorAll(".ui-popconfirm").forEach((el) => el.remove());
  const close = () => pop.remove();
  const pop = h("div", { class: "ui-popconfirm", role: "dialog" },
    h("div", { class: "ui-popconfirm-text" }, question),
    h("div", { class: "ui-popconfirm-buttons" },
      button("No", { class: "ui-btn ui-btn-small", onclick: close }),
      button("Yes", { class: "ui-btn ui-btn-small ui-btn-primary", onclick: () => { close(); onYes(); } })));
  anchor.after(pop);
  return pop;
}

// POSTs the body as JSON and reads the reply as JSON, whatever its status. A request that fails
// or a reply that is not JSON gives an object with "error", like the server's error replies.
export async function rpc(path, body) {
  let response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch (e) {
    return { error: { code: 0, message: "Network error" } };
  }
  try {
    const reply = await response.json();
    return reply !== null && typeof reply === "object" ? reply : { error: { code: 0, message: "Invalid reply" } };
  } catch (e) {
    return { error: { code: 0, message: "Invalid reply (HTTP " + response.status + ")" } };
  }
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
