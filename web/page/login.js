// The token form: a server that has a token file asks every request for
// its token; the page sends it once (POST /api/login) and the server
// answers with a cookie the browser keeps for this session.
import { api, errorText, whenTokenNeeded } from "./api.js";
import { byId, show } from "./dom.js";

function showLogin() {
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
  show(byId("login-message"), "");
  loggedIn();
}

// The form shows whenever a request is refused for want of the token.
export function startLogin(loggedIn) {
  whenTokenNeeded(showLogin);
  byId("login-form").addEventListener("submit", (event) => logIn(event, loggedIn));
}
