// The tools' facts, as the server's GET /api/contract gives them: device
// names, commands, value counts, settings, ID range. The page repeats none.

// What each kind of device is for, in the page's titles.
const ROLES = { lumabar: "lighting", torvexc: "motor" };

// GET /api/contract, once the page has it; null before.
export let contract = null;

export function setContract(doc) {
  contract = doc;
}

// The kinds in the contract's order.
export function kinds() {
  return Object.keys(contract.kinds);
}

// "TorvexC"
export function label(kind) {
  return contract.kinds[kind].device;
}

// "TorvexC (motor)"
export function title(kind) {
  return label(kind) + (ROLES[kind] ? " (" + ROLES[kind] + ")" : "");
}

// "TorvexC", or the kind's own word for a kind the contract does not know.
export function knownLabel(kind) {
  return contract.kinds[kind] ? label(kind) : kind;
}
