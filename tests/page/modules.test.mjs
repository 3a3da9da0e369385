// The page's modules keep to their own screens: a module touches only the elements of the
// screens it owns, so screens talk through exported functions instead of each other's elements.
// Reads the sources under page/ (no browser): every element ID a module names must exist in the
// shell and belong to one of that module's screens.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../page");
const shell = readFileSync(path.join(pageDir, "index.html"), "utf8");
const modules = Object.fromEntries(readdirSync(path.join(pageDir, "src"))
  .filter((name) => name.endsWith(".js"))
  .map((name) => [name, readFileSync(path.join(pageDir, "src", name), "utf8")]));

// What each module owns: screens (section.screen IDs), parts of a screen that another module
// draws (sections marked data-part) and the shell's elements outside any screen. A module not
// listed owns nothing.
const OWNERS = {
  "start.js": ["loading", "unreachable", "instances", "welcome", "reconfigure-dialog"],
  "certificate.js": ["certificate"],
  "manual.js": ["manual"],
  "connected.js": ["connected"],
  "wizard.js": ["wizard", "platform-note"],
  "done.js": ["done"],
  "monitor.js": ["first-import", "waiting-files"],
  "background.js": ["monitor-cards", "monitor-background"],
};
// Screens without an error line of their own (loading) send portal and demo failures to the
// connected screen's line: the one cross-screen reference, kept in the screen switch.
const ALLOWED = { "screens.js": ["portal-error"] };

// Each ID in the shell, with the region it lies in: its innermost screen, dialog or part, else
// itself.
function regionsOfIds(html) {
  const regions = new Map();
  const open = [];
  for (const match of html.matchAll(/<(\/?)(section|dialog|[a-z][a-z0-9]*)\b([^>]*)>/g)) {
    const [, closing, tag, attributes] = match;
    const id = /\bid="([^"]+)"/.exec(attributes)?.[1];
    if (tag === "section" || tag === "dialog") {
      if (closing) {
        open.pop();
        continue;
      }
      const isRegion = tag === "dialog" || /\bclass="[^"]*\bscreen\b/.test(attributes) || /\sdata-part\b/.test(attributes);
      open.push(isRegion ? id : null);
    }
    if (closing || !id) continue;
    regions.set(id, open.findLast((region) => region) || id);
  }
  return regions;
}

// The element IDs a module names: through $(…), getElementById(…), setError(…) and
// onSetError(…), and as #id inside a selector text.
function idsNamedBy(source) {
  const ids = new Set();
  for (const match of source.matchAll(/(?:^|[^\w$])(?:\$|getElementById|setError|onSetError)\(\s*"([^"]+)"/g)) ids.add(match[1]);
  for (const literal of source.matchAll(/"([^"\\\n]*)"|`([^`]*)`/g)) {
    for (const selector of (literal[1] ?? literal[2]).matchAll(/#([A-Za-z][\w-]*)/g)) ids.add(selector[1]);
  }
  return ids;
}

const regions = regionsOfIds(shell);

test("the shell's screens, dialogs and parts each have one owning module", () => {
  const screens = [...shell.matchAll(/<(?:section class="screen[^"]*"|dialog[^>]*) id="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(screens.length >= 12, `found only ${screens.join(", ")}`);
  screens.push(...[...shell.matchAll(/<section\b[^>]*\sid="([^"]+)"[^>]*\sdata-part\b/g)].map((m) => m[1]));
  for (const screen of screens) {
    const owners = Object.keys(OWNERS).filter((name) => OWNERS[name].includes(screen));
    assert.equal(owners.length, 1, `${screen} is owned by ${owners.join(", ") || "no module"}`);
  }
  for (const name of Object.keys(OWNERS)) assert.ok(name in modules, `${name} is not in page/src`);
});

test("every module names only existing elements of its own screens", () => {
  const problems = [];
  for (const [name, source] of Object.entries(modules)) {
    const own = OWNERS[name] || [];
    for (const id of idsNamedBy(source)) {
      if (!regions.has(id)) problems.push(`${name} names #${id}, which the shell does not have`);
      else if (!own.includes(regions.get(id)) && !(ALLOWED[name] || []).includes(id)) {
        problems.push(`${name} names #${id} of ${regions.get(id)}`);
      }
    }
  }
  assert.deepEqual(problems, []);
});

test("the ID finders see what the modules write", () => {
  const cases = [
    ['$("sink-error").hidden = true;', ["sink-error"]],
    ['setError("done-error", "");', ["done-error"]],
    ['document.querySelector("#wizard-bars span");', ["wizard-bars"]],
    ['event.target.closest("button, #sink-drop");', ["sink-drop"]],
    ["document.querySelector(`#${id} h1`);", []],
    ['setText(line, "Step 1 of 7");', []],
  ];
  for (const [source, expected] of cases) assert.deepEqual([...idsNamedBy(source)], expected, source);
  const sample = regionsOfIds('<p id="note"></p><section class="screen" id="a"><section class="context">' +
    '<h2 id="inner"></h2></section><b id="after"></b><section class="x" id="p" data-part><i id="in-p"></i></section>' +
    '<b id="after-p"></b></section><dialog id="d"><i id="in-d"></i></dialog>');
  assert.deepEqual(Object.fromEntries(sample),
    { note: "note", a: "a", inner: "a", after: "a", p: "p", "in-p": "p", "after-p": "a", d: "d", "in-d": "d" });
});
