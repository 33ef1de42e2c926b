// The client of kelto_web's JSON API: every action of the page is one
// request, which runs kelto_lumabar or kelto_torvexc and returns what it
// printed.

export const POLL_MS = 200;

const queues = {};  // per device: the promise its next request waits for
let tokenNeeded = () => {};  // what a 401 answer calls: the token form

// Who shows the token form when the server asks for its token.
export function whenTokenNeeded(fn) {
  tokenNeeded = fn;
}

export function pause(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function requestInit(method, body) {
  const init = { method, headers: { "X-Kelto-Client": "page" } };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers["Content-Type"] = "application/json";
  }
  return init;
}

// {status, doc}; a request that gets no answer becomes an error document.
// Every request carries X-Kelto-Client, which the server asks of the page's
// own requests (a page of another site cannot send it); a 401 asks for the
// server's token.
export async function api(method, path, body) {
  try {
    const res = await fetch(path, requestInit(method, body));
    const text = await res.text();
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      doc = { error: "the server answered HTTP " + res.status + " without JSON" };
    }
    if (res.status === 401 && path !== "/api/login") tokenNeeded();
    return { status: res.status, doc };
  } catch (e) {
    return { status: 0, doc: { error: "the server did not answer (" + e.message + ")" } };
  }
}

// One line for a failed request: the tool's own message and its exit status
// in plain words.
export function errorText(doc) {
  let text = doc.error || doc.status_text || "unknown error";
  if (doc.exit_status !== undefined && doc.exit_status !== null) {
    text += " (exit status " + doc.exit_status + ": " + doc.status_text + ")";
  } else if (doc.status_text) {
    text += " (" + doc.status_text + ")";
  }
  return text;
}

// Runs fn after every earlier request for the same device: the server takes
// one run per device at a time.
export function queued(kind, id, fn) {
  const key = kind + ":" + id;
  const next = (queues[key] || Promise.resolve()).then(fn, fn);
  queues[key] = next.catch(() => {});
  return next;
}

export function deviceApi(kind, id, method, what, body) {
  return queued(kind, id, () => api(method, "/api/" + kind + "/" + id + "/" + what, body));
}
