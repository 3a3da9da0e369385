// The start-up decision: which screen the page shows first, the reachability probe against real
// loopback sockets, "Try again", "Reconfigure" and the page without a bridge.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launchBrowser, openPage, closePage, calls, activeScreen, textOf, startServer, closedPortUrl, settle, setAnswer,
} from "./helpers.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const configured = (path, siteUrl) => ({ path, name: path.split("/").pop(), siteUrl, configured: true, localOnly: false });
const unfinished = (path) => ({ path, name: path.split("/").pop(), siteUrl: null, configured: false, localOnly: false });
const settledScreen = (page) =>
  page.waitForFunction(() => document.querySelector("section.screen.active").id !== "loading").then(() => activeScreen(page));

test("without a saved address the page shows what discovery found and opens nothing by itself", async (t) => {
  const cases = [
    { name: "nothing saved, nothing found", saved: { ok: null }, found: { ok: [] }, screen: "welcome" },
    { name: "an empty saved address counts as none", saved: { ok: "" }, found: { ok: [] }, screen: "welcome" },
    { name: "discovery fails", saved: { ok: null }, found: { error: "disk on fire" }, screen: "welcome" },
    { name: "a non-list answer", saved: { ok: null }, found: { ok: { path: "/x" } }, screen: "welcome" },
    {
      name: "a single configured installation is listed, not opened",
      saved: { ok: null }, found: { ok: [configured("/home/ana/Tessary", "https://home.example.net/")] }, screen: "instances",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, { answers: { target_url: c.saved, discover_local_instances: c.found } });
      assert.equal(await settledScreen(page), c.screen);
      assert.deepEqual((await calls(page)).map((x) => x.command), ["target_url", "discover_local_instances"]);
      assert.equal(await textOf(page, "#welcome-error"), "");
      if (c.screen === "instances") assert.equal(await page.locator("#instance-list button").count(), 1);
      assert.deepEqual(page.pageErrors, []);
      await closePage(page);
    });
  }
});

test("a configured local installation wins over the saved address without any probe", async () => {
  const server = await startServer({ status: 200 });
  try {
    const page = await openPage(browser, {
      answers: {
        target_url: { ok: server.url },
        discover_local_instances: {
          ok: [unfinished("/opt/other"), configured("/home/ana/Tessary", "https://moved.example.net/")],
        },
        sink_status: { ok: {} },
      },
    });
    assert.equal(await settledScreen(page), "connected");
    assert.equal(await textOf(page, "#connected-text"), "Open your private portal or check the import queue.");
    assert.equal(await page.locator("#connected-monitor").isVisible(), true);
    await page.click("#connected-portal");
    await page.waitForFunction(() => window.__bridge.invocations("open_portal").length === 1);
    assert.deepEqual((await calls(page, "open_portal"))[0].args, { url: server.url });
    await page.click("#connected-monitor");
    await page.waitForFunction(() => window.__bridge.invocations("sink_status").length === 1);
    assert.deepEqual((await calls(page, "sink_status"))[0].args, { instancePath: "/home/ana/Tessary" });
    assert.deepEqual(server.seen, []);
    await closePage(page);
  } finally {
    await server.close();
  }
});

test("the probe counts any HTTP answer as reachable and a closed port as unreachable", async (t) => {
  const cases = [
    { name: "200", status: 200, screen: "connected" },
    { name: "an error status (500)", status: 500, screen: "connected" },
    { name: "404", status: 404, screen: "connected" },
    { name: "a closed port", closed: true, screen: "unreachable" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const server = c.closed ? null : await startServer({ status: c.status });
      const url = server ? server.url : await closedPortUrl();
      try {
        const page = await openPage(browser, { answers: { target_url: { ok: url }, discover_local_instances: { ok: [unfinished("/x")] } } });
        assert.equal(await settledScreen(page), c.screen);
        if (server) {
          assert.deepEqual(server.seen, ["HEAD /"]);
          assert.equal(await page.locator("#connected-monitor").isVisible(), false);
          assert.equal(await textOf(page, "#connected-text"),
            "Open your private portal. Import monitoring is available when this computer has a local Tessary installation.");
        } else {
          assert.equal(await textOf(page, "#unreachable-text"),
            `Couldn't reach ${url}. The server may be off, or its address may have changed.`);
        }
        await closePage(page);
      } finally {
        await server?.close();
      }
    });
  }
});

test("a saved address that does not answer within 4000 ms leads to the unreachable screen", async () => {
  const server = await startServer({ hang: true });
  try {
    const page = await openPage(browser, { clock: true, answers: { target_url: { ok: server.url }, discover_local_instances: { ok: [] } } });
    for (let i = 0; i < 200 && server.seen.length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(server.seen, ["HEAD /"]);
    await page.clock.runFor(3999);
    assert.equal(await activeScreen(page), "loading");
    await page.clock.runFor(1);
    assert.equal(await settledScreen(page), "unreachable");
    assert.match(await textOf(page, "#unreachable-text"), new RegExp(`^Couldn't reach ${server.url.replace(/[.]/g, "\\.")}\\. `));
    await closePage(page);
  } finally {
    await server.close();
  }
});

test("a failed start-up decision explains itself and shows the welcome screen 900 ms later", async (t) => {
  const fallback = "Choose how you want to connect.";
  const cases = [
    { name: "target_url rejects with a text", answers: { target_url: { error: "Could not read the address file: denied" } }, shown: "Could not read the address file: denied" },
    { name: "discovery rejects with a text", answers: { target_url: { ok: "https://a.example/" }, discover_local_instances: { error: "Discovery broke." } }, shown: "Discovery broke." },
    { name: "an Error object", answers: { target_url: { throws: "bridge down" } }, shown: fallback },
    { name: "an object", answers: { target_url: { reject: { code: 7 } } }, shown: fallback },
    { name: "null", answers: { target_url: { reject: null } }, shown: fallback },
    { name: "a number", answers: { target_url: { reject: 42 } }, shown: fallback },
    { name: "a blank text", answers: { target_url: { reject: "  " } }, shown: fallback },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, { clock: true, answers: c.answers });
      await page.waitForFunction(() => document.getElementById("loading-title").textContent !== "Finding your Tessary");
      assert.equal(await textOf(page, "#loading-title"), "Tessary needs a little help");
      assert.equal(await textOf(page, "#loading-text"), c.shown);
      await page.clock.runFor(899);
      assert.equal(await activeScreen(page), "loading");
      await page.clock.runFor(1);
      assert.equal(await activeScreen(page), "welcome");
      assert.deepEqual(page.pageErrors, []);
      await closePage(page);
    });
  }
});

test("Try again shows the loading screen and runs the whole decision again", async () => {
  const url = await closedPortUrl();
  const page = await openPage(browser, {
    answers: { target_url: [{ ok: url }, { defer: true }], discover_local_instances: { ok: [] } },
  });
  assert.equal(await settledScreen(page), "unreachable");
  // The drag-and-drop subscription is made once, before the first decision.
  assert.equal(await page.evaluate(() => window.__bridge.listeners.length), 1);
  await page.click("#unreachable-retry");
  assert.equal(await activeScreen(page), "loading");
  assert.equal(await textOf(page, "#loading-title"), "Finding your Tessary");
  const pending = (await calls(page)).length - 1;
  await settle(page, pending, { ok: null });
  assert.equal(await settledScreen(page), "welcome");
  assert.deepEqual((await calls(page)).map((x) => x.command),
    ["target_url", "discover_local_instances", "portal_addresses", "target_url", "discover_local_instances"]);
  assert.equal(await page.evaluate(() => window.__bridge.listeners.length), 1);
  await closePage(page);
});

test("Reconfigure forgets the address, ignoring a refusal, and runs discovery", async (t) => {
  const cases = [
    { name: "forget succeeds, installations found", forget: { ok: null }, found: [unfinished("/srv/tessary")], screen: "instances" },
    { name: "forget rejects, installations found", forget: { error: "Could not delete the address file: busy" }, found: [unfinished("/srv/tessary")], screen: "instances" },
    { name: "forget rejects with an Error, nothing found", forget: { throws: "x" }, found: [], screen: "welcome" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const url = await closedPortUrl();
      const page = await openPage(browser, { answers: { target_url: { ok: url }, discover_local_instances: { ok: [] }, forget_instance: c.forget } });
      assert.equal(await settledScreen(page), "unreachable");
      await setAnswer(page, "discover_local_instances", { ok: c.found });
      await page.click("#unreachable-reconfigure");
      await page.waitForFunction((s) => document.getElementById(s).classList.contains("active"), c.screen);
      assert.deepEqual((await calls(page)).slice(3).map((x) => x.command), ["forget_instance", "discover_local_instances"]);
      assert.equal(await textOf(page, "#unreachable-error"), "");
      await closePage(page);
    });
  }
});

test("without the bridge the loading screen says the app could not start and nothing else happens", async () => {
  const page = await openPage(browser, { noBridge: true });
  assert.equal(await activeScreen(page), "loading");
  assert.equal(await textOf(page, "#loading-title"), "Tessary Desktop could not start");
  assert.equal(await textOf(page, "#loading-text"), "Restart the app and try again.");
  assert.equal(await page.locator("#loading-spinner").isVisible(), false);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});
