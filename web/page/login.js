// The token form and "Log out": a server that has a token file asks every
// request for its token or a login session. The page sends the token once
// (POST /api/login); the server answers with a session in a cookie the
// browser keeps, never the token itself. "Log out" ends that session.
import { api, errorText, whenTokenNeeded } from "./api.js";
import { byId, show } from "./dom.js";

function showLogin() {
  byId("logout").hidden = true;
  byId("login").hidden = false;
  byId("token-input").focus();
}

// Sends the token; once it is taken, `loggedIn` starts the page again.
async function logIn(event, loggedIn) {
  event.preventDefault();
  const input = byId("token-input");
  const { status, doc } = await api("POST", "/api/login", { token: input.value });
  input.value = "";
  if (status !== 200) {
    show(byId("login-message"), errorText(doc), "error");
    return;
  }
  byId("login").hidden = true;
  byId("logout").hidden = !doc.token_needed;
  show(byId("login-message"), "");
  loggedIn();
}

// Ends the session; the page starts again, at the token form.
async function logOut() {
  const { status, doc } = await api("POST", "/api/logout", {});
  if (status !== 200) {
    show(byId("table-message"), "Log out failed: " + errorText(doc), "error");
    return;
  }
  location.reload();
}

// "Log out" shows while the page is in a session.
async function showSession() {
  const { status, doc } = await api("GET", "/api/session");
  byId("logout").hidden = !(status === 200 && doc.session);
}

// The form shows whenever a request is refused for want of the token.
export function startLogin(loggedIn) {
  whenTokenNeeded(showLogin);
  byId("login-form").addEventListener("submit", (event) => logIn(event, loggedIn));
  byId("logout").addEventListener("click", logOut);
  showSession();
}
