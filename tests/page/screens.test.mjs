// The installation list, manual connection, the connected screen, opening the portal and the
// demo, the setup gate, error fallbacks and texts from commands shown as text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, activeScreen, textOf, settle, setAnswer } from "./helpers.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const LOCAL = { path: "/home/ana/Local", name: "Local", siteUrl: null, configured: true, localOnly: true };
const HOME = { path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://home.example.net/", configured: true, localOnly: false };
const NEW = { path: "/srv/Fresh", name: "Fresh", siteUrl: null, configured: false, localOnly: false };

const waitScreen = (page, id) => page.locator(`#${id}.active`).waitFor();
const waitCalls = (page, command, n) =>
  page.waitForFunction(([c, k]) => window.__bridge.invocations(c).length >= k, [command, n]);

function onInstances(answers = {}, records = [LOCAL, HOME, NEW]) {
  return openPage(browser, {
    waitFor: "instances",
    answers: { target_url: { ok: null }, discover_local_instances: { ok: records }, ...answers },
  });
}
function onWelcome(answers = {}) {
  return openPage(browser, { waitFor: "welcome", answers: { target_url: { ok: null }, discover_local_instances: { ok: [] }, ...answers } });
}

test("the installation list draws one card per record, in order, with its action line", async () => {
  const long = "/very/long/" + "nested/".repeat(40) + "Tessary";
  const page = await onInstances({}, [LOCAL, HOME, NEW, { path: long, name: "<b>bold</b>", siteUrl: null, configured: false, localOnly: false }, null, 7]);
  const cards = await page.locator("#instance-list button").evaluateAll((buttons) =>
    buttons.map((b) => [...b.children].map((c) => c.textContent)));
  assert.deepEqual(cards, [
    ["Local", "/home/ana/Local", "Open on this computer"],
    ["Tessary", "/home/ana/Tessary", "Open https://home.example.net/"],
    ["Fresh", "/srv/Fresh", "Finish setup for this installation"],
    ["<b>bold</b>", long, "Finish setup for this installation"],
  ]);
  assert.equal(await page.locator("#instance-list b").count(), 0);
  // A long path stays on one line, cut by the card.
  const pathBox = await page.locator("#instance-list .path").nth(3).evaluate((el) => [el.scrollWidth > el.clientWidth, el.clientHeight < 30]);
  assert.deepEqual(pathBox, [true, true]);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});

test("a local-only card opens the connected screen without saving, and its portal starts once", async () => {
  const page = await onInstances({ start_local_portal: { ok: "http://127.0.0.1:41234/" } });
  await page.locator("#instance-list button").first().click();
  await waitScreen(page, "connected");
  assert.equal(await textOf(page, "#connected-text"),
    "Your archive lives on this computer. The portal opens privately here -- no home server involved.");
  assert.equal(await page.locator("#connected-monitor").isVisible(), true);
  await page.click("#connected-portal");
  await waitCalls(page, "open_portal", 1);
  await page.click("#connected-portal");
  await waitCalls(page, "open_portal", 2);
  const log = await calls(page);
  assert.deepEqual(log.slice(2).map((c) => [c.command, c.args]), [
    ["start_local_portal", { instancePath: "/home/ana/Local" }],
    ["open_portal", { url: "http://127.0.0.1:41234/" }],
    ["open_portal", { url: "http://127.0.0.1:41234/" }],
  ]);
  await closePage(page);
});

test("a failed local portal start is shown on the connected screen and the next press tries again", async (t) => {
  for (const [name, answer, shown] of [
    ["text", { error: "The Tessary build tool failed: boom" }, "The Tessary build tool failed: boom"],
    ["Error", { throws: "ipc" }, "Could not open the portal."],
  ]) {
    await t.test(name, async () => {
      const page = await onInstances({ start_local_portal: [answer, { ok: "http://127.0.0.1:5000/" }] });
      await page.locator("#instance-list button").first().click();
      await page.click("#connected-portal");
      await page.waitForFunction(() => document.getElementById("portal-error").textContent !== "");
      assert.equal(await textOf(page, "#portal-error"), shown);
      assert.equal(await activeScreen(page), "connected");
      await page.click("#connected-portal");
      await waitCalls(page, "open_portal", 1);
      assert.equal((await calls(page, "start_local_portal")).length, 2);
      assert.deepEqual((await calls(page, "open_portal"))[0].args, { url: "http://127.0.0.1:5000/" });
      await closePage(page);
    });
  }
});

test("a configured card saves its address and opens the connected screen with the saved form", async () => {
  const page = await onInstances({ save_target_url: { defer: true } });
  const card = page.locator("#instance-list button").nth(1);
  await card.click();
  assert.equal(await card.isDisabled(), true);
  const index = (await calls(page)).length - 1;
  assert.deepEqual((await calls(page))[index], { command: "save_target_url", args: { url: "https://home.example.net/" } });
  await settle(page, index, { ok: "https://home.example.net/portal/" });
  await waitScreen(page, "connected");
  assert.equal(await textOf(page, "#connected-text"), "Open your private portal or check the import queue.");
  await page.click("#connected-portal");
  await waitCalls(page, "open_portal", 1);
  assert.deepEqual((await calls(page, "open_portal"))[0].args, { url: "https://home.example.net/portal/" });
  await closePage(page);
});

test("a refused installation keeps the list usable and shows the reason or the fallback", async (t) => {
  const cases = [
    ["a text", { error: "Could not save the address: read-only file system" }, "Could not save the address: read-only file system"],
    ["an Error", { throws: "ipc closed" }, "Could not open this installation."],
    ["an object", { reject: { message: "x" } }, "Could not open this installation."],
    ["false", { reject: false }, "Could not open this installation."],
  ];
  for (const [name, answer, shown] of cases) {
    await t.test(name, async () => {
      const page = await onInstances({ save_target_url: answer });
      const card = page.locator("#instance-list button").nth(1);
      await card.click();
      await page.waitForFunction(() => document.getElementById("instances-error").textContent !== "");
      assert.equal(await textOf(page, "#instances-error"), shown);
      assert.equal(await activeScreen(page), "instances");
      assert.equal(await card.isEnabled(), true);
      await closePage(page);
    });
  }
});

test("the manual screen validates in the page, saves the typed address and returns with Back", async () => {
  const page = await onWelcome({ save_target_url: [{ error: "This is not a Tessary address: <script>alert(1)</script>" }, { ok: "https://typed.example.org/" }] });
  await page.click("#welcome-manual");
  await waitScreen(page, "manual");
  await page.click("#manual-back");
  await waitScreen(page, "welcome");
  await page.click("#welcome-manual");
  await page.click("#manual-connect");
  await page.fill("#manual-url", "not an address");
  await page.press("#manual-url", "Enter");
  assert.equal((await calls(page, "save_target_url")).length, 0);

  await page.fill("#manual-url", "https://typed.example.org");
  await page.click("#manual-connect");
  await page.waitForFunction(() => document.getElementById("manual-error").textContent !== "");
  assert.equal(await textOf(page, "#manual-error"), "This is not a Tessary address: <script>alert(1)</script>");
  assert.equal(await page.locator("#manual-error script").count(), 0);
  assert.equal(await page.locator("#manual-connect").isEnabled(), true);
  assert.equal(await activeScreen(page), "manual");

  await page.press("#manual-url", "Enter");
  await waitScreen(page, "connected");
  assert.equal(await textOf(page, "#manual-error"), "");
  assert.deepEqual((await calls(page, "save_target_url")).map((c) => c.args), [
    { url: "https://typed.example.org" }, { url: "https://typed.example.org" },
  ]);
  assert.equal(await page.locator("#connected-monitor").isVisible(), false);
  await page.click("#connected-portal");
  await waitCalls(page, "open_portal", 1);
  assert.deepEqual((await calls(page, "open_portal"))[0].args, { url: "https://typed.example.org/" });
  await closePage(page);
});

test("Connect is disabled while saving, and a non-text refusal shows the fallback", async () => {
  const page = await onInstances({ save_target_url: { defer: true } });
  await page.click("#instances-manual");
  await page.fill("#manual-url", "https://x.example.com/");
  await page.click("#manual-connect");
  assert.equal(await page.locator("#manual-connect").isDisabled(), true);
  await settle(page, (await calls(page)).length - 1, { reject: 500 });
  await page.waitForFunction(() => document.getElementById("manual-error").textContent !== "");
  assert.equal(await textOf(page, "#manual-error"), "Could not save this address.");
  assert.equal(await page.locator("#manual-connect").isEnabled(), true);
  await page.click("#manual-back");
  await waitScreen(page, "instances");
  await closePage(page);
});

test("demo buttons show progress, open the demo and report failures on their own screen", async (t) => {
  const routes = {
    welcome: { open: onWelcome, line: "welcome-error" },
    instances: { open: onInstances, line: "instances-error" },
    connected: {
      open: async (answers) => {
        const page = await onInstances(answers);
        await page.locator("#instance-list button").first().click();
        await waitScreen(page, "connected");
        return page;
      },
      line: "portal-error",
    },
    "platform-note": {
      open: async (answers) => {
        const page = await onWelcome({ host_os: { ok: "windows" }, ...answers });
        await page.click("#welcome-setup");
        await waitScreen(page, "platform-note");
        return page;
      },
      line: "platform-error",
    },
  };
  const outcomes = [
    { name: "demo opens", demo: { ok: "http://127.0.0.1:39000/" }, portal: { ok: null }, shown: "" },
    { name: "start_demo refuses", demo: { error: "Could not start the demo: no demo folder" }, shown: "Could not start the demo: no demo folder" },
    { name: "start_demo fails oddly", demo: { throws: "x" }, shown: "Could not open the demo." },
    { name: "start_demo answers no address", demo: { ok: null }, shown: "Could not open the demo." },
    { name: "open_portal refuses oddly", demo: { ok: "http://127.0.0.1:39000/" }, portal: { reject: {} }, shown: "Could not open the portal." },
  ];
  // Every outcome on one screen; on the others, that a failure lands in their own error line.
  const runs = [
    ...outcomes.map((outcome) => ["welcome", outcome]),
    ...Object.keys(routes).filter((s) => s !== "welcome").map((screen) => [screen, outcomes[1]]),
  ];
  for (const [screen, outcome] of runs) {
    const route = routes[screen];
    {
      await t.test(`${screen}: ${outcome.name}`, async () => {
        const page = await route.open({ start_demo: { defer: true }, open_portal: outcome.portal ?? { ok: null } });
        const button = page.locator(`#${screen} [data-open-demo]`);
        const label = await button.textContent();
        await button.click();
        assert.equal(await button.textContent(), "Preparing demo…");
        assert.equal(await button.isDisabled(), true);
        await settle(page, (await calls(page)).length - 1, outcome.demo);
        await page.waitForFunction((l) => document.querySelector("section.screen.active [data-open-demo]").textContent === l, label);
        assert.equal(await button.isEnabled(), true);
        assert.equal(await textOf(page, `#${route.line}`), outcome.shown);
        assert.equal(await activeScreen(page), screen);
        const opened = await calls(page, "open_portal");
        if ("ok" in outcome.demo && outcome.demo.ok) assert.deepEqual(opened.map((c) => c.args), [{ url: "http://127.0.0.1:39000/" }]);
        else assert.deepEqual(opened, []);
        await closePage(page);
      });
    }
  }
});

test("every way into setup on Windows ends on the platform note, asking the system once", async () => {
  const page = await onInstances({ host_os: { ok: "windows" } });
  await page.locator("#instance-list button").nth(2).click();
  await waitScreen(page, "platform-note");
  await page.click("#platform-back");
  await waitScreen(page, "instances");
  await page.click("#instances-setup");
  await waitScreen(page, "platform-note");
  // "Connect to my portal" keeps the screen setup was started from as the way back.
  await page.click("#platform-manual");
  await waitScreen(page, "manual");
  await page.click("#manual-back");
  await waitScreen(page, "instances");
  assert.equal((await calls(page, "host_os")).length, 1);
  await closePage(page);
});

test("the setup gate runs the wizard on other systems and when the system cannot be asked", async (t) => {
  const cases = [
    { name: "linux, from the welcome screen", os: { ok: "linux" }, from: "welcome", folder: "~/Tessary" },
    { name: "a refused question counts as unknown", os: { error: "no" }, from: "welcome", folder: "~/Tessary" },
    { name: "an unfinished card proposes its folder", os: { ok: "linux" }, from: "card", folder: "/srv/Fresh" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = c.from === "card" ? await onInstances({ host_os: c.os }) : await onWelcome({ host_os: c.os });
      if (c.from === "card") await page.locator("#instance-list button").nth(2).click();
      else await page.click("#welcome-setup");
      await waitScreen(page, "wizard");
      assert.equal(await page.inputValue("#instance-path"), c.folder);
      await page.click("#wizard-back");
      await waitScreen(page, c.from === "card" ? "instances" : "welcome");
      if (c.from === "card") await page.click("#instances-setup");
      else await page.click("#welcome-setup");
      await waitScreen(page, "wizard");
      assert.equal((await calls(page, "host_os")).length, 1);
      await closePage(page);
    });
  }
});

test("texts and form controls use the desktop's interface font", async () => {
  const page = await onWelcome();
  const fonts = await page.evaluate(() => Object.fromEntries(
    ["body", "#welcome-manual", "#manual-url", "#net-acme-mode", "#net-dns-env", "#address-new"]
      .map((selector) => [selector, getComputedStyle(document.querySelector(selector)).fontFamily])));
  for (const [selector, family] of Object.entries(fonts)) assert.equal(family, "system-ui, sans-serif", selector);
  await closePage(page);
});
