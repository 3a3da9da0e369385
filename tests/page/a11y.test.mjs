// Accessibility of every screen in light and dark mode (axe-core: no serious or critical
// violations), keyboard reachability with a visible focus ring, labels, and the layout rules.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { launchBrowser, openPage, closePage, closedPortUrl, emitDrag } from "./helpers.mjs";

const require = createRequire(import.meta.url);
const axeSource = await readFile(require.resolve("axe-core/axe.min.js"), "utf8");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const INSTANCES = [
  { path: "/home/ana/Local", name: "Local", siteUrl: null, configured: true, localOnly: true },
  { path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://home.example.net/", configured: true, localOnly: false },
  { path: "/srv/Fresh", name: "Fresh", siteUrl: null, configured: false, localOnly: false },
];
const SNAPSHOT = {
  sink_path: "/home/ana/Tessary/Sink",
  summary: { batches: 3, ingested_files: 12, remaining_files: 30, eta_seconds: 300, queued: 0, running: 1 },
  worker_running: true,
  worker_error: "disk full.",
  jobs: [
    { name: "Holiday photos", kind: "photos", phase: "copying", status: "running", processed_files: 12, total_files: 40, copied_files: 10, skipped_files: 2, eta_seconds: 300 },
    { name: "WhatsApp export", kind: "whatsapp", phase: "failed", status: "failed", error: "The export is not readable." },
    { name: "Scans", kind: "documents", phase: "complete", status: "complete", processed_files: 4, total_files: 4, copied_files: 4 },
  ],
};
const base = { target_url: { ok: null }, discover_local_instances: { ok: [] }, host_os: { ok: "linux" }, sink_status: { ok: SNAPSHOT } };
const waitScreen = (page, id) => page.locator(`#${id}.active`).waitFor();

// How to reach each screen, and a few states worth checking on it.
const SCREENS = {
  loading: { answers: { target_url: { defer: true } } },
  unreachable: { answers: {}, saved: "closed", go: async (page) => { await page.click("[data-open-demo]:visible"); } },
  certificate: {
    answers: {
      target_url: { ok: "https://127.0.0.1:1/" },
      portal_certificate: { ok: { host: "127.0.0.1", port: 1, subject: "CN=home.example.net", issuer: "CN=home.example.net",
        validFrom: "2026-01-01T00:00:00Z", validUntil: "2027-01-01T00:00:00Z", sha256: "AE:29:3F:E9:1F:23:98:C7:5A:D8:56:48:BA:F9:43:20:DD:C9:7A:32:B9:2F:E6:9D:BA:B9:62:74:A8:B8:F9:FC",
        problems: ["It is not signed by an authority this computer trusts."], changed: false } },
      trust_portal_certificate: { error: "The certificate of 127.0.0.1 changed while you were deciding. Check it again." },
    },
    go: async (page) => { await page.click("#certificate-trust"); await page.waitForFunction(() => document.getElementById("certificate-error").textContent !== ""); },
  },
  instances: { answers: { discover_local_instances: { ok: INSTANCES }, save_target_url: { error: "Could not save the address: denied" } },
    go: async (page) => {
      await emitDrag(page, { type: "drop", paths: ["/home/ana/a.jpg", "/home/ana/b.jpg"] });
      await page.locator("#instance-list button").nth(1).click();
    } },
  welcome: { answers: { start_demo: { error: "Could not start the demo." } }, go: async (page) => { await page.click("[data-open-demo]:visible"); } },
  manual: { answers: {}, go: async (page) => { await page.click("#welcome-manual"); await waitScreen(page, "manual"); } },
  wizard: {
    answers: {},
    go: async (page) => { await page.click("#welcome-setup"); await waitScreen(page, "wizard"); },
    steps: true,
  },
  done: {
    answers: { complete_setup: { ok: { url: "", instancePath: "/home/ana/Tessary", warnings: ["DNS is slow.", "Backups are off."], adminCredentials: { username: "admin", password: "pw" } } } },
    go: async (page) => {
      await page.click("#welcome-setup");
      await waitScreen(page, "wizard");
      await page.click("#wizard-next");
      await page.click("#wizard-next");
      await page.click("#wizard-local");
      await page.click("#wizard-next");
      await waitScreen(page, "done");
    },
  },
  "platform-note": { answers: { host_os: { ok: "windows" } }, go: async (page) => { await page.click("#welcome-setup"); await waitScreen(page, "platform-note"); } },
  connected: {
    answers: { discover_local_instances: { ok: INSTANCES }, open_portal: { error: "Could not open the portal window." } },
    go: async (page) => { await page.locator("#instance-list button").first().click(); await page.click("#connected-portal"); },
  },
  "first-import": {
    answers: {
      discover_local_instances: { ok: INSTANCES },
      stage_sink_files: { defer: true },
      staging_progress: { ok: { state: "copying", files_done: 2, files_total: 6, bytes_done: 40e6, bytes_total: 120e6, seconds_left: 300 } },
    },
    go: async (page) => {
      await page.locator("#instance-list button").first().click();
      await page.click("#connected-monitor");
      await waitScreen(page, "first-import");
      await page.waitForFunction(() => document.querySelectorAll("#sink-queue li").length === 3);
      // A staging in progress: its bar, line and "Stop adding" are checked too.
      await emitDrag(page, { type: "drop", paths: ["/home/ana/card/DCIM"] });
      await page.waitForFunction(() => document.getElementById("sink-staging-line").textContent !== "");
      await emitDrag(page, { type: "enter" });
    },
  },
};

async function reach(screen, colorScheme) {
  const how = SCREENS[screen];
  const answers = { ...base, ...how.answers };
  if (how.saved === "closed") answers.target_url = { ok: await closedPortUrl() };
  const page = await openPage(browser, { answers, colorScheme });
  if (screen !== "loading") {
    await page.waitForFunction(() => document.querySelector("section.screen.active").id !== "loading");
  }
  if (how.go) await how.go(page);
  await waitScreen(page, screen);
  return page;
}

async function seriousViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

test("no screen has serious or critical accessibility violations, light or dark", async (t) => {
  for (const colorScheme of ["light", "dark"]) {
    for (const screen of Object.keys(SCREENS)) {
      await t.test(`${screen} (${colorScheme})`, async () => {
        const page = await reach(screen, colorScheme);
        const found = await seriousViolations(page);
        if (SCREENS[screen].steps) {
          // Walk every wizard step with its optional fields shown.
          for (let step = 1; step < 7; step += 1) {
            await page.click("#wizard-next");
            if (step === 6) await page.check("#admin-login-enable");
            if (step === 2) {
              await page.fill("#server-host", "10.0.0.2");
              await page.fill("#server-user", "ana");
              await page.click("#wizard-next");
              await page.click("#wizard-back");
              await page.click("#wizard-next");
            }
            found.push(...await seriousViolations(page));
          }
        }
        assert.deepEqual(found, []);
        await closePage(page);
      });
    }
  }
});

const focusState = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const style = getComputedStyle(el);
  return { id: el.id, text: el.textContent.trim(), ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2 };
});

test("the keyboard reaches every control in reading order with a visible focus ring", async (t) => {
  await t.test("welcome and manual screens", async () => {
    const page = await reach("welcome", "light");
    await page.focus("#welcome-title");
    const order = [];
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press("Tab");
      order.push(await focusState(page));
    }
    assert.deepEqual(order, [
      { id: "", text: "Explore the demo", ring: true },
      { id: "welcome-manual", text: "Connect to my portal", ring: true },
      { id: "welcome-setup", text: "Set up Tessary", ring: true },
    ]);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await waitScreen(page, "manual");
    // The new screen's heading takes the focus, so the next Tab enters its form.
    assert.equal((await focusState(page)).id, "manual-title");
    const next = [];
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press("Tab");
      next.push((await focusState(page)).id);
    }
    assert.deepEqual(next, ["manual-url", "manual-back", "manual-connect"]);
    await closePage(page);
  });
  await t.test("certificate screen", async () => {
    const page = await reach("certificate", "light");
    await page.focus("#certificate-title");
    const order = [];
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press("Tab");
      const state = await focusState(page);
      assert.equal(state.ring, true, `${state.id || state.text} shows no focus ring`);
      order.push(state.id || state.text);
    }
    assert.deepEqual(order, ["certificate-trust", "certificate-reconfigure", "Explore the demo"]);
    await closePage(page);
  });
  await t.test("import monitor", async () => {
    const page = await reach("first-import", "light");
    await page.focus("#first-import-title");
    const order = [];
    for (let i = 0; i < 9; i += 1) {
      await page.keyboard.press("Tab");
      const state = await focusState(page);
      assert.equal(state.ring, true, `${state.id || state.text} shows no focus ring`);
      order.push(state.id || state.text);
    }
    // "Stop adding" follows the drop zone while files are copied.
    assert.deepEqual(order, ["sink-drop", "sink-stop", "sink-open", "sink-process", "sink-portal", "sink-back", "Explore Inbox", "Explore WhatsApp", "Explore Apple Export"]);
    await closePage(page);
  });
  await t.test("wizard: Enter in a field continues", async () => {
    const page = await reach("wizard", "light");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "archive-root");
    assert.equal(await page.textContent("#wizard-counter"), "Step 2 of 7");
    await closePage(page);
  });
});

test("every input has a label and every error line is an alert that keeps its height", async () => {
  const page = await reach("welcome", "light");
  const unlabelled = await page.evaluate(() =>
    [...document.querySelectorAll("input, select, textarea")].filter((el) => el.labels.length === 0).map((el) => el.id));
  assert.deepEqual(unlabelled, []);
  const lines = await page.evaluate(() => [...document.querySelectorAll(".error")].map((el) => el.id).sort());
  assert.deepEqual(lines, ["addresses-error", "certificate-error", "done-error", "instances-error", "manual-error", "platform-error", "portal-error",
    "setup-error", "sink-error", "unreachable-error", "welcome-error"]);
  const heights = await page.locator("#welcome-error").evaluate((el) => {
    const shown = el.getBoundingClientRect().height;
    el.textContent = "";
    return [el.getAttribute("role"), shown, el.getBoundingClientRect().height];
  });
  assert.deepEqual(heights, ["alert", 20, 20]);
  await closePage(page);
});

test("the column is 660 px wide, 980 px on the import monitor, and narrow windows stack buttons", async () => {
  const page = await reach("first-import", "dark");
  await page.setViewportSize({ width: 1400, height: 900 });
  const width = () => page.locator(".column").evaluate((el) => parseFloat(getComputedStyle(el).width));
  assert.equal(await width(), 980);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(12, 16, 32)");
  await closePage(page);
  const narrow = await reach("welcome", "light");
  await narrow.setViewportSize({ width: 1400, height: 900 });
  assert.equal(await narrow.locator(".column").evaluate((el) => parseFloat(getComputedStyle(el).width)), 660);
  await narrow.setViewportSize({ width: 420, height: 800 });
  const stacked = await narrow.locator("#welcome > .actions").evaluate((el) => {
    const [a, b] = el.querySelectorAll("button");
    return [getComputedStyle(el).flexDirection, a.getBoundingClientRect().left === b.getBoundingClientRect().left];
  });
  assert.deepEqual(stacked, ["column", true]);
  await closePage(narrow);
});
