// The page's translations: gettext's catalog for the user's language, asked of the host once at
// start (`translations`). The English text is the message id, so without a catalog (an older
// host, a host that refuses, the tests' fake bridge) every text stays English and nothing else
// changes. Texts are marked for the template with _() and ngettext() (po/make-pot.sh).
import { call } from "./bridge.js";

let messages = new Map();
let pluralRule = (n) => (n === 1 ? 0 : 1);
let language = "";

// The text in the user's language.
export function _(message) {
  const found = messages.get(message);
  return typeof found === "string" && found !== "" ? found : message;
}

// Marks a text for the template where it is defined (a table); _() translates it where it is used.
export const N_ = (message) => message;

// The form of singular/plural for n in the user's language.
export function ngettext(singular, plural, n) {
  const forms = messages.get(singular);
  if (Array.isArray(forms)) {
    const form = forms[pluralRule(n)];
    if (typeof form === "string" && form !== "") return form;
  }
  return n === 1 ? singular : plural;
}

// The pattern with each {name} replaced by values[name]; an unknown name stays as written.
export function format(pattern, values) {
  return pattern.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole);
}

// The locale for Intl: the catalog's language ("pt_BR" becomes "pt-BR", "en@pseudo" "en"),
// else the browser's.
export function locale() {
  const tag = language.replace(/[.@].*$/, "").replace(/_/g, "-");
  try {
    if (tag) return Intl.getCanonicalLocales(tag)[0];
  } catch {
    // An odd name: the browser's own language then.
  }
  return undefined;
}

// A number written for the user's locale; plain digits (and a point) without a catalog, so the
// English texts stay as they always were.
export function formatNumber(value, options = {}) {
  if (messages.size === 0) {
    return options.maximumFractionDigits === undefined ? String(value) : value.toFixed(options.maximumFractionDigits);
  }
  return new Intl.NumberFormat(locale(), options).format(value);
}

// ---- Plural-Forms ------------------------------------------------------------------------
// "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : ...);" read by a small parser of C's
// expressions on n (numbers, n, ! ?: || && == != < > <= >= + - * / % and parentheses), never
// by eval. An expression it cannot read leaves the English rule.

const TOKEN = /\s*(\d+|n|\|\||&&|==|!=|<=|>=|[-+*/%<>!?:()])/y;

function tokenize(source) {
  const tokens = [];
  TOKEN.lastIndex = 0;
  while (TOKEN.lastIndex < source.length) {
    const at = TOKEN.lastIndex;
    const match = TOKEN.exec(source);
    if (!match) {
      if (source.slice(at).trim() === "") break;
      throw new Error("unreadable plural rule");
    }
    tokens.push(match[1]);
  }
  return tokens;
}

const BINARY = [["||"], ["&&"], ["==", "!="], ["<", ">", "<=", ">="], ["+", "-"], ["*", "/", "%"]];

function apply(operator, a, b) {
  switch (operator) {
    case "||": return a || b ? 1 : 0;
    case "&&": return a && b ? 1 : 0;
    case "==": return a === b ? 1 : 0;
    case "!=": return a !== b ? 1 : 0;
    case "<": return a < b ? 1 : 0;
    case ">": return a > b ? 1 : 0;
    case "<=": return a <= b ? 1 : 0;
    case ">=": return a >= b ? 1 : 0;
    case "+": return a + b;
    case "-": return a - b;
    case "*": return a * b;
    case "/": return b === 0 ? 0 : Math.trunc(a / b);
    default: return b === 0 ? 0 : a % b;
  }
}

// Compiles the expression into a function of n (a tree of closures).
function compilePluralRule(source) {
  const tokens = tokenize(source);
  let pos = 0;
  const peek = () => tokens[pos];
  const expect = (token) => {
    if (tokens[pos] !== token) throw new Error("unreadable plural rule");
    pos += 1;
  };
  function primary() {
    const token = tokens[pos++];
    if (token === undefined) throw new Error("unreadable plural rule");
    if (token === "n") return (n) => n;
    if (/^\d+$/.test(token)) {
      const value = Number(token);
      return () => value;
    }
    if (token === "!") {
      const operand = primary();
      return (n) => (operand(n) ? 0 : 1);
    }
    if (token === "(") {
      const inner = conditional();
      expect(")");
      return inner;
    }
    throw new Error("unreadable plural rule");
  }
  function binary(level) {
    if (level === BINARY.length) return primary();
    let left = binary(level + 1);
    while (BINARY[level].includes(peek())) {
      const operator = tokens[pos++];
      const a = left;
      const b = binary(level + 1);
      left = (n) => apply(operator, a(n), b(n));
    }
    return left;
  }
  function conditional() {
    const test = binary(0);
    if (peek() !== "?") return test;
    pos += 1;
    const then = conditional();
    expect(":");
    const otherwise = conditional();
    return (n) => (test(n) ? then(n) : otherwise(n));
  }
  const rule = conditional();
  if (pos !== tokens.length) throw new Error("unreadable plural rule");
  return rule;
}

function readPluralForms(header) {
  const match = /plural\s*=\s*([^;]*)/.exec(typeof header === "string" ? header : "");
  if (!match) return null;
  try {
    const rule = compilePluralRule(match[1]);
    return (n) => {
      const index = rule(Math.abs(Math.trunc(n)));
      return Number.isInteger(index) && index >= 0 ? index : 0;
    };
  } catch {
    return null;
  }
}

// Adopts a catalog in the `translations` answer's form; anything else leaves English.
export function useCatalog(catalog) {
  if (catalog === null || typeof catalog !== "object" || Array.isArray(catalog)) return;
  const given = catalog.messages;
  if (given === null || typeof given !== "object" || Array.isArray(given)) return;
  const adopted = new Map();
  for (const [id, value] of Object.entries(given)) {
    if (typeof value === "string" || (Array.isArray(value) && value.every((form) => typeof form === "string"))) {
      adopted.set(id, value);
    }
  }
  messages = adopted;
  pluralRule = readPluralForms(catalog.plural_forms) || ((n) => (n === 1 ? 0 : 1));
  language = typeof catalog.language === "string" ? catalog.language : "";
}

// ---- The page's shell ----------------------------------------------------------------------
// index.html is written in English. Its texts are translated in place the way
// po/extract-html.py reads them: each text node outside <script>, <style>, <code> and
// translate="no", white space collapsed; elements marked data-i18n-html as a whole (their markup
// is part of the text); and the placeholder, aria-label, alt and title attributes.

const normalize = (value) => value.replace(/\s+/g, " ").trim();
const ATTRIBUTES = ["placeholder", "aria-label", "alt", "title"];

function translateNode(node) {
  if (node.nodeType === Node.TEXT_NODE) {
    const key = normalize(node.nodeValue);
    if (key === "") return;
    const translated = _(key);
    if (translated === key) return;
    // The white space around the text separates it from its neighbours; it stays.
    const lead = /^\s*/.exec(node.nodeValue)[0];
    const trail = /\s*$/.exec(node.nodeValue)[0];
    node.nodeValue = `${lead}${translated}${trail}`;
    return;
  }
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const tag = node.localName;
  if (tag === "script" || tag === "style" || tag === "code" || node.getAttribute("translate") === "no") return;
  for (const name of ATTRIBUTES) {
    const value = node.getAttribute(name);
    if (value) node.setAttribute(name, _(normalize(value)));
  }
  if (node.hasAttribute("data-i18n-html")) {
    const key = normalize(node.innerHTML);
    const translated = _(key);
    if (translated !== key) node.innerHTML = translated;
    return;
  }
  for (const child of node.childNodes) translateNode(child);
}

export function translateDocument() {
  translateNode(document.head.querySelector("title"));
  translateNode(document.body);
  const tag = locale();
  if (tag && messages.size > 0) document.documentElement.lang = tag;
}

// Asks the host for the catalog and translates the shell; English whatever goes wrong.
export async function loadTranslations() {
  try {
    useCatalog(await call("translations"));
  } catch {
    return;
  }
  try {
    translateDocument();
  } catch {
    // A half-translated shell still works.
  }
}
