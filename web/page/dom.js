// Small DOM helpers shared by every part of the page.

export const NO_ANSWER = "no answer";

export function byId(id) {
  return document.getElementById(id);
}

// el("button", {class: "small", onclick: fn}, "Open"): an element with its
// attributes, listeners ("on..." keys) and children.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

export function spinner() {
  return el("span", { class: "spinner", title: "reading" });
}

// A message line: its text, marked "error" or "ok" (or neither).
export function show(node, text, kind) {
  node.textContent = text;
  node.classList.remove("error", "ok");
  if (kind) node.classList.add(kind);
}

export function setCell(cell, text, error) {
  cell.replaceChildren(text);
  cell.classList.toggle("error", !!error);
  if (error) cell.title = text;
}

// A field of a listing: its value, or "no answer" where the device did not answer.
export function fieldCell(cell, value) {
  if (value === null || value === undefined) {
    cell.replaceChildren(NO_ANSWER);
    cell.classList.add("noanswer");
  } else {
    cell.replaceChildren(String(value));
    cell.classList.remove("noanswer");
  }
  cell.classList.remove("error");
  cell.removeAttribute("title");
}
