// The page in other languages. Every screen under the pseudo translation en@pseudo (made by the
// build from the current texts: each text wrapped in ⟦ ⟧, accented and about 40 % longer), at a
// phone-narrow 360 px and at a full 1280 px: a visible text outside the marks bypassed gettext;
// an element wider than its box or sticking out of the window breaks with a longer language.
// Plural forms follow the catalog's own rule, numbers its language; without a catalog the page
// stays English.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, emitDrag, nativeCatalog, pseudoCatalog } from "./helpers.mjs";

let browser;
let catalog;
before(async () => {
  catalog = pseudoCatalog();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Texts the host itself sends are translated on the native side; the fake host sends them marked.
const marked = (text) => `⟦${text}⟧`;

// Elements that show data rather than the application's words: paths, addresses, names, dates.
const DATA = [
  "#certificate-address", "#certificate-subject", "#certificate-issuer", "#certificate-valid-from",
  "#certificate-valid-until", "#certificate-sha256", "#sink-path", ".address", ".job-name",
  ".instance-card .name", ".instance-card .path", ".removable-name", ".watched-path",
];

const HOME = "https://home.example.net/";
const VPN = "http://10.8.0.1/";
const INSTANCES = [
  { path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://archive.example.net/", configured: true, localOnly: false },
  { path: "/home/ana/Archive-laptop", name: "Archive-laptop", siteUrl: null, configured: true, localOnly: true },
  { path: "/media/ana/external/Tessary-new", name: "Tessary-new", siteUrl: null, configured: false, localOnly: false },
];
const SNAPSHOT = {
  sink_path: "/home/ana/Tessary/Sink",
  summary: { batches: 3, ingested_files: 2140, remaining_files: 86, eta_seconds: 260, queued: 1, running: 1 },
  worker_running: true,
  jobs: [
    { name: "Summer 2025 photos", kind: "photos", phase: "indexing", status: "running", processed_files: 214, total_files: 300, copied_files: 198, skipped_files: 16, eta_seconds: 260 },
    { name: "WhatsApp chat with Marta", kind: "whatsapp", phase: "ingesting", status: "queued", processed_files: 0, total_files: 1, copied_files: 0, skipped_files: 0, eta_seconds: null },
    { name: "Broken export", kind: "documents", phase: "failed", status: "failed", error: marked("The export could not be read.") },
    { name: "Tax documents 2024", kind: "documents", phase: "complete", status: "complete", processed_files: 12, total_files: 12, copied_files: 12, skipped_files: 0, eta_seconds: null },
  ],
};
const CERTIFICATE = {
  host: "home.example.net", port: 443, changed: true,
  subject: "CN=home.example.net,O=Ana", issuer: "CN=Ana's own authority",
  validFrom: "2026-01-01T00:00:00Z", validUntil: "2027-01-01T12:30:00Z",
  sha256: "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
  problems: [marked("It is not signed by an authority this computer trusts."), marked("It has expired.")],
  notice: marked("Earlier certificate decisions could not be read."),
};
// The saved https address does not answer; the unencrypted one does.
const network = (page) => page.route(/^https?:\/\//, (route) =>
  (route.request().url() === VPN ? route.fulfill({ status: 404, body: "" }) : route.abort("connectionrefused")));
const unreachable = {
  target_url: { ok: HOME },
  portal_addresses: { ok: { addresses: [HOME, VPN], warnings: [] } },
  discover_local_instances: { ok: [] },
  portal_certificate: { ok: null },
};
const afterStart = (page) => page.waitForFunction(() => document.querySelector("section.screen.active").id !== "loading");

async function wizardTo(page, step) {
  await afterStart(page);
  await page.click("#welcome-setup");
  await page.locator("#wizard.active").waitFor();
  for (let i = 0; i < step; i += 1) {
    if (i === 2) {
      await page.fill("#server-host", "192.168.1.20");
      await page.fill("#server-user", "ana");
    }
    await page.click("#wizard-next");
  }
  if (step === 6) await page.check("#admin-login-enable");
}

const screens = [
  { name: "loading", screen: "loading", answers: { target_url: { defer: true } } },
  {
    name: "welcome with files waiting", screen: "welcome",
    go: async (page) => {
      await afterStart(page);
      await emitDrag(page, { type: "drop", paths: ["/home/ana/a.jpg", "/home/ana/b.jpg"] });
      await page.locator("#waiting-files:not([hidden])").waitFor();
    },
  },
  { name: "installations", screen: "instances", answers: { discover_local_instances: { ok: INSTANCES } } },
  { name: "manual address", screen: "manual", go: async (page) => { await afterStart(page); await page.click("#welcome-manual"); } },
  {
    name: "unreachable with an unencrypted offer", screen: "unreachable", answers: unreachable, prepare: network,
    go: (page) => page.locator("#unreachable-offer:not([hidden])").waitFor(),
  },
  {
    name: "forget the portal dialog", screen: "unreachable", answers: unreachable, prepare: network,
    go: async (page) => {
      await page.locator("#unreachable.active").waitFor();
      await page.click("#unreachable-reconfigure");
      await page.locator("#reconfigure-dialog[open]").waitFor();
    },
  },
  { name: "certificate", screen: "certificate", answers: { ...unreachable, portal_certificate: { ok: CERTIFICATE } }, prepare: network },
  ...[0, 1, 2, 3, 4, 5, 6].map((step) => ({
    name: `setup step ${step + 1}`, screen: "wizard", answers: { host_os: { ok: "linux" } },
    go: (page) => wizardTo(page, step),
  })),
  {
    name: "setup finished", screen: "done",
    answers: {
      host_os: { ok: "linux" },
      complete_setup: {
        ok: { url: "", instancePath: "/home/ana/Tessary", warnings: [marked("The setup reported an address Tessary cannot use.")],
          adminCredentials: { username: "admin", password: "q7.Rk-2mWx:Lp9" } },
      },
    },
    go: async (page) => {
      await wizardTo(page, 2);
      await page.click("#wizard-local");
      await page.click("#wizard-next");
    },
  },
  {
    name: "platform note", screen: "platform-note", answers: { host_os: { ok: "windows" } },
    go: async (page) => { await afterStart(page); await page.click("#welcome-setup"); },
  },
  {
    name: "connected with other addresses", screen: "connected",
    answers: {
      target_url: { ok: HOME },
      discover_local_instances: { ok: INSTANCES.slice(0, 1) },
      portal_addresses: { ok: { addresses: [HOME, VPN, "https://away.example.net:8443/"], warnings: [marked("One address could not be read.")] } },
    },
  },
  {
    name: "import monitor", screen: "first-import",
    answers: { discover_local_instances: { ok: INSTANCES }, sink_status: { ok: SNAPSHOT }, process_sink: { ok: null } },
    go: async (page) => {
      await page.locator("#instance-list button").first().click();
      await page.click("#connected-monitor");
      await page.waitForFunction(() => document.querySelectorAll("#sink-queue li").length === 4);
    },
  },
  {
    name: "import monitor with cards and watched folders", screen: "first-import",
    answers: {
      discover_local_instances: { ok: INSTANCES }, sink_status: { ok: SNAPSHOT }, process_sink: { ok: null },
      removable_cards: {
        ok: [
          { id: "A1B2", name: "NIKON D750", path: "/run/media/ana/NIKON D750", new: 1204, total: 1530, when_inserted: "import",
            import: { state: "copying", files_done: 312, files_total: 1204, files_added: 300, message: null, not_copied: [] } },
          { id: "C3D4", name: "EOS_DIGITAL", path: "/run/media/ana/EOS_DIGITAL", new: 0, total: 88, when_inserted: "ask",
            import: { state: "removed", files_done: 20, files_total: 40, files_added: 20,
              message: marked("EOS_DIGITAL was removed before every file was copied."), not_copied: [] } },
        ],
      },
      watched_folders: { ok: [{ path: "/home/ana/Camera Uploads", missing: false }, { path: "/media/ana/phone/DCIM", missing: true }] },
      start_at_login: { ok: true },
    },
    go: async (page) => {
      await page.locator("#instance-list button").first().click();
      await page.click("#connected-monitor");
      await page.locator("#monitor-cards:not([hidden]) .removable").nth(1).waitFor();
      await page.locator("#monitor-background:not([hidden]) .watched").nth(1).waitFor();
      await page.locator("#start-at-login-row:not([hidden])").waitFor();
    },
  },
  {
    name: "import monitor adding files", screen: "first-import",
    answers: {
      discover_local_instances: { ok: INSTANCES }, sink_status: { ok: SNAPSHOT }, process_sink: { ok: null },
      stage_sink_files: { defer: true },
      staging_progress: { ok: { state: "copying", files_total: 1200, files_done: 300, bytes_total: 5.2e9, bytes_done: 1.25e9, seconds_left: 400 } },
    },
    go: async (page) => {
      await page.locator("#instance-list button").first().click();
      await page.click("#connected-monitor");
      await page.waitForFunction(() => document.querySelectorAll("#sink-queue li").length === 4);
      await emitDrag(page, { type: "drop", paths: ["/home/ana/Pictures"] });
      await page.waitForFunction(() => document.getElementById("sink-staging-line").textContent !== "");
    },
  },
  {
    name: "import monitor after files were left out", screen: "first-import",
    answers: {
      discover_local_instances: { ok: INSTANCES }, sink_status: { ok: SNAPSHOT }, process_sink: { ok: null },
      stage_sink_files: {
        ok: { ...SNAPSHOT, staged_files: [], skipped: [{ path: "/home/ana/a.jpg" }, { path: "/home/ana/b.jpg" }],
          stage_errors: [marked("/home/ana/c.jpg could not be read.")] },
      },
    },
    go: async (page) => {
      await page.locator("#instance-list button").first().click();
      await page.click("#connected-monitor");
      await page.waitForFunction(() => document.querySelectorAll("#sink-queue li").length === 4);
      await emitDrag(page, { type: "drop", paths: ["/home/ana/a.jpg", "/home/ana/b.jpg", "/home/ana/c.jpg"] });
      await page.locator("#sink-skipped:not([hidden])").waitFor();
    },
  },
];

// Runs in the page: visible text outside the pseudo translation's marks (a text that bypassed gettext).
function unmarkedTextProblems(dataSelectors) {
  const problems = [];
  const shown = (element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  // Whether each character of the whole text lies inside ⟦ ⟧ is decided over the document's
  // text in order, so a mark may open in one text node and close in another; marks nest where a
  // translated text fills another one's placeholder.
  let depth = 0;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    let outside = "";
    for (const character of node.nodeValue) {
      if (character === "⟦") depth += 1;
      else if (character === "⟧") depth = Math.max(0, depth - 1);
      else if (depth === 0) outside += character;
    }
    const parent = node.parentElement;
    if (!/\p{L}/u.test(outside) || parent.closest("script, style")) continue;
    if (!parent.closest("option") && !shown(parent)) continue;
    if (dataSelectors.some((selector) => parent.closest(selector))) continue;
    problems.push(`not translated: "${outside.trim()}" in ${parent.localName}${parent.id ? `#${parent.id}` : ""}`);
  }
  if (!document.title.includes("⟦")) problems.push(`not translated: the title "${document.title}"`);
  for (const field of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (shown(field) && /\p{L}/u.test(field.placeholder) && !field.placeholder.includes("⟦")) problems.push(`not translated: placeholder of #${field.id}`);
  }
  return problems;
}

// Runs in the page: elements that stick out of the window or whose text is wider than its box.
function layoutProblems() {
  const problems = [];
  const viewport = document.documentElement.clientWidth;
  const shown = (element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const name = (element) => `${element.localName}${element.id ? `#${element.id}` : ""}${element.className && typeof element.className === "string" ? `.${element.className.trim().split(/\s+/).join(".")}` : ""}`;
  for (const element of document.body.querySelectorAll("*")) {
    if (!shown(element) || element.closest("script, style")) continue;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    if (box.left < -0.5 || box.right > viewport + 0.5) {
      problems.push(`sticks out of the window: ${name(element)} (${Math.round(box.left)} to ${Math.round(box.right)} of ${viewport})`);
      continue;
    }
    const style = getComputedStyle(element);
    const holdsText = [...element.childNodes].some((child) => child.nodeType === Node.TEXT_NODE && /\p{L}/u.test(child.nodeValue));
    if (!holdsText || style.display.startsWith("inline") && style.display !== "inline-block" && style.display !== "inline-flex") continue;
    if (["INPUT", "TEXTAREA", "SELECT", "OPTION"].includes(element.tagName)) continue;
    if (element.scrollWidth > element.clientWidth + 1) {
      problems.push(`text wider than its box: ${name(element)} (${element.scrollWidth} > ${element.clientWidth})`);
    }
  }
  if (document.documentElement.scrollWidth > viewport + 0.5) problems.push(`the page scrolls sideways (${document.documentElement.scrollWidth} > ${viewport})`);
  return problems;
}

// Shows screen `s` at `width` px under `translations` and asserts that the page function
// `textCheck` (given `textArgument`) and the layout check find nothing wrong.
async function checkScreen(s, width, translations, textCheck, textArgument) {
  const page = await openPage(browser, {
    translations,
    answers: { target_url: { ok: null }, discover_local_instances: { ok: [] }, ...s.answers },
    viewport: { width, height: 900 },
    prepare: s.prepare,
  });
  try {
    if (s.go) await s.go(page);
    await page.locator(`#${s.screen}.active`).waitFor();
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await page.evaluate(textCheck, textArgument), []);
    assert.deepEqual(await page.evaluate(layoutProblems), []);
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await closePage(page);
  }
}

for (const width of [360, 1280]) {
  test(`every screen under the pseudo translation at ${width} px: all text translated and nothing overflows`, async (t) => {
    for (const s of screens) {
      await t.test(s.name, () => checkScreen(s, width, catalog, unmarkedTextProblems, DATA));
    }
  });
}

// Runs in the page: visible texts that are still the English of a message the catalog translates.
function untranslatedTextProblems(messages) {
  const problems = [];
  const english = new Set(Object.entries(messages)
    .filter(([id, text]) => typeof text === "string" && text !== id && /\p{L}{3}/u.test(id))
    .map(([id]) => id.trim()));
  const shown = (element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    const text = node.nodeValue.trim();
    if (text === "" || parent.closest("script, style") || (!parent.closest("option") && !shown(parent))) continue;
    if (english.has(text)) problems.push(`still English: "${text}" in ${parent.localName}${parent.id ? `#${parent.id}` : ""}`);
  }
  if (english.has(document.title)) problems.push(`still English: the title "${document.title}"`);
  return problems;
}

// The German catalog as the native side hands it over (the real runner under de_DE.UTF-8).
test("every screen in German, from the native side's catalog, at 360 and 1280 px: all text translated and nothing overflows", async (t) => {
  const german = nativeCatalog("de", "de_DE.UTF-8");
  assert.equal(german.language.slice(0, 2), "de");
  for (const width of [360, 1280]) {
    for (const s of screens) {
      await t.test(`${s.name} at ${width} px`, () => checkScreen(s, width, german, untranslatedTextProblems, german.messages));
    }
  }
});

test("without a catalog, or with a host that refuses one, the page stays English and starts", async (t) => {
  const cases = [
    { name: "no translations command (null)", translations: undefined },
    { name: "the host refuses", answers: { translations: { error: "No such command: translations" } } },
    { name: "the bridge itself fails", answers: { translations: { throws: "bridge gone" } } },
    { name: "an odd answer", translations: { messages: ["not", "a", "catalog"], plural_forms: "plural=n;alert(1)" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, {
        translations: c.translations,
        answers: { target_url: { ok: null }, discover_local_instances: { ok: [] }, ...c.answers },
        waitFor: "welcome",
      });
      try {
        assert.equal(await page.locator("#welcome-title").textContent(), "Welcome to Tessary");
        assert.equal(await page.title(), "Tessary Desktop");
        assert.deepEqual(page.pageErrors, []);
      } finally {
        await closePage(page);
      }
    });
  }
});

// Polish has three forms, chosen by the last digits; German groups thousands with a point.
const WAITING = "{n} file is waiting to be imported. Choose your installation first.";
const WAITING_PLURAL = "{n} files are waiting to be imported. Choose your installation first.";
test("plural forms follow the catalog's Plural-Forms rule and numbers its language", async (t) => {
  const polish = {
    language: "pl",
    plural_forms: "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    messages: { [WAITING]: ["jeden {n}", "kilka {n}", "wiele {n}"] },
  };
  const german = {
    language: "de_DE",
    plural_forms: "nplurals=2; plural=n != 1;",
    messages: { [WAITING]: ["{n} Datei wartet.", "{n} Dateien warten."] },
  };
  const cases = [
    { catalog: polish, counts: [[1, "jeden 1"], [2, "kilka 2"], [5, "wiele 5"], [12, "wiele 12"], [22, "kilka 22"], [25, "wiele 25"], [112, "wiele 112"]] },
    { catalog: german, counts: [[1, "1 Datei wartet."], [1234, "1.234 Dateien warten."]] },
    // A rule the parser cannot read (or that tries to be code) falls back to English's.
    { catalog: { ...polish, plural_forms: "nplurals=3; plural=constructor.constructor('return 2')();" }, counts: [[1, "jeden 1"], [2, "kilka 2"], [5, "kilka 5"]] },
    { catalog: null, counts: [[1, "1 file is waiting to be imported. Choose your installation first."], [1234, "1234 files are waiting to be imported. Choose your installation first."]] },
  ];
  for (const c of cases) {
    await t.test(c.catalog ? `${c.catalog.language}: ${c.catalog.plural_forms}` : "English", async () => {
      const page = await openPage(browser, {
        translations: c.catalog ?? undefined,
        answers: { target_url: { ok: null }, discover_local_instances: { ok: [] } },
        waitFor: "welcome",
      });
      try {
        let dropped = 0;
        for (const [n, expected] of c.counts) {
          const paths = Array.from({ length: n - dropped }, (_, i) => `/home/ana/photo-${dropped + i}.jpg`);
          dropped = n;
          await emitDrag(page, { type: "drop", paths });
          assert.equal(await page.locator("#waiting-files").textContent(), expected);
        }
        assert.deepEqual(page.pageErrors, []);
      } finally {
        await closePage(page);
      }
    });
  }
});
