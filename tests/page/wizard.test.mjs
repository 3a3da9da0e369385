// The setup wizard: its two flows, its checks, the request it sends and the done screen.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, activeScreen, textOf, settle } from "./helpers.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const waitScreen = (page, id) => page.locator(`#${id}.active`).waitFor();

async function openWizard(answers = {}) {
  const page = await openPage(browser, {
    waitFor: "welcome",
    answers: { target_url: { ok: null }, discover_local_instances: { ok: [] }, host_os: { ok: "linux" }, ...answers },
  });
  await page.click("#welcome-setup");
  await waitScreen(page, "wizard");
  return page;
}

const visibleStep = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".wizard-step")].filter((s) => !s.hidden).map((s) => s.id));
const footer = async (page) => [
  await textOf(page, "#wizard-counter"), await textOf(page, "#wizard-back"), await textOf(page, "#wizard-next"),
];
const next = (page) => page.click("#wizard-next");
const lastRequest = async (page) => (await calls(page, "complete_setup")).at(-1)?.args.request;

// Fills every step of the full flow and stops on the last one.
async function fillFullFlow(page, { login = true, password = "Secret.pass-1", repeat = password } = {}) {
  await page.fill("#instance-path", "~/Tessary ");
  await next(page);
  await page.fill("#archive-root", " ~/Archive");
  await next(page);
  await page.fill("#server-host", " 192.168.1.50 ");
  await page.fill("#server-user", "ana");
  await next(page);
  await page.uncheck("#app-whatsapp");
  await next(page);
  assert.equal(await textOf(page, "#site-url-hint"), "Leave this blank to use http://192.168.1.50.");
  await page.fill("#site-url", "https://tessary.example.net ");
  await next(page);
  await page.fill("#net-domain", " example.net ");
  await page.fill("#net-dns-provider", " hcloud ");
  await page.fill("#net-dns-env", "HCLOUD_TOKEN=abc \nOTHER=1");
  await page.fill("#net-wg-port", " 51999 ");
  await page.fill("#net-wg-endpoint", " home.example.net:51999 ");
  await next(page);
  if (login) {
    await page.check("#admin-login-enable");
    await page.fill("#admin-user", "root ");
    await page.fill("#admin-email", "ana@example.net");
    await page.fill("#admin-password", password);
    await page.fill("#admin-password2", repeat);
  }
}

const FULL_REQUEST = {
  instancePath: "~/Tessary ",
  serverHost: " 192.168.1.50 ",
  serverUser: "ana",
  siteUrl: "https://tessary.example.net ",
  archiveRoot: " ~/Archive",
  recommendedApps: ["takeout"],
  localOnly: false,
  adminUser: "root ",
  adminEmail: "ana@example.net",
  adminPassword: "Secret.pass-1",
  domain: "example.net",
  acmeMode: "dns",
  dnsProvider: "hcloud",
  dnsEnv: "HCLOUD_TOKEN=abc \nOTHER=1",
  wgEnabled: true,
  wgPort: "51999",
  wgEndpoint: "home.example.net:51999",
};

test("the wizard starts with its defaults, the focus in the folder, and counts seven steps", async () => {
  const page = await openWizard();
  assert.equal(await page.inputValue("#instance-path"), "~/Tessary");
  assert.equal(await page.inputValue("#archive-root"), "~/Archivo_Ordenado");
  assert.equal(await page.evaluate(() => document.activeElement.id), "instance-path");
  assert.deepEqual(await footer(page), ["Step 1 of 7", "Cancel", "Continue"]);
  assert.deepEqual(await visibleStep(page), ["wizard-step-0"]);
  const bars = await page.locator("#wizard-bars span").evaluateAll((s) => s.map((b) => [b.hidden, b.classList.contains("on")]));
  assert.deepEqual(bars, [[false, true], ...Array(6).fill([false, false])]);
  assert.equal(await textOf(page, "#site-url-hint"), "Leave this blank to use http://your-home-server.");
  await closePage(page);
});

test("the full flow walks seven steps and sends the request exactly as assembled", async () => {
  const page = await openWizard({ complete_setup: { defer: true } });
  const seen = [];
  const record = async () => seen.push([...(await footer(page)), (await visibleStep(page))[0], await page.evaluate(() => document.activeElement.id)]);
  await page.fill("#instance-path", "~/Tessary ");
  await next(page); await record();
  await page.fill("#archive-root", " ~/Archive");
  await next(page); await record();
  await page.fill("#server-host", " 192.168.1.50 ");
  await page.fill("#server-user", "ana");
  await next(page); await record();
  await page.uncheck("#app-whatsapp");
  await next(page); await record();
  await page.fill("#site-url", "https://tessary.example.net ");
  await next(page); await record();
  assert.deepEqual(seen, [
    ["Step 2 of 7", "Back", "Continue", "wizard-step-1", "archive-root"],
    ["Step 3 of 7", "Back", "Continue", "wizard-step-2", "server-host"],
    ["Step 4 of 7", "Back", "Continue", "wizard-step-3", "app-whatsapp"],
    ["Step 5 of 7", "Back", "Continue", "wizard-step-4", "site-url"],
    ["Step 6 of 7", "Back", "Continue", "wizard-step-5", "net-domain"],
  ]);
  await page.fill("#net-domain", " example.net ");
  await page.fill("#net-dns-provider", " hcloud ");
  await page.fill("#net-dns-env", "HCLOUD_TOKEN=abc \nOTHER=1");
  await page.fill("#net-wg-port", " 51999 ");
  await page.fill("#net-wg-endpoint", " home.example.net:51999 ");
  await next(page);
  assert.deepEqual(await footer(page), ["Step 7 of 7", "Back", "Finish setup"]);
  assert.equal(await page.locator("#admin-user").isVisible(), false);
  await page.check("#admin-login-enable");
  assert.equal(await page.locator("#admin-user").isVisible(), true);
  await page.fill("#admin-user", "root ");
  await page.fill("#admin-email", "ana@example.net");
  await page.fill("#admin-password", "Secret.pass-1");
  await page.fill("#admin-password2", "Secret.pass-1");
  await next(page);
  assert.equal(await textOf(page, "#wizard-next"), "Preparing Tessary...");
  assert.equal(await page.locator("#wizard-next").isDisabled(), true);
  assert.equal(await page.locator("#wizard-back").isDisabled(), true);
  const request = await lastRequest(page);
  assert.deepEqual(request, FULL_REQUEST);
  assert.deepEqual(Object.keys(request).length, 17);
  await settle(page, (await calls(page)).length - 1, { ok: { url: "https://tessary.example.net/", instancePath: "/home/ana/Tessary", warnings: [], adminCredentials: null } });
  await waitScreen(page, "done");
  await closePage(page);
});

test("hidden choices send their defaults in the full flow", async (t) => {
  const cases = [
    {
      name: "own certificate, no WireGuard (its port still sent), no login",
      act: async (page) => {
        await page.click("#wizard-back"); // back to step 5
        await page.selectOption("#net-acme-mode", "manual");
        assert.equal(await page.locator("#net-dns-provider").isVisible(), false);
        await page.uncheck("#net-wg-enable");
        assert.equal(await page.locator("#net-wg-port").isVisible(), false);
        await next(page);
        await page.uncheck("#admin-login-enable");
      },
      expect: { acmeMode: "manual", dnsProvider: "", dnsEnv: "", wgEnabled: false, wgPort: "51999", wgEndpoint: "", adminUser: "", adminEmail: "", adminPassword: "" },
    },
    {
      name: "HTTP-01, a blank port and a login without a password",
      act: async (page) => {
        await page.click("#wizard-back");
        await page.selectOption("#net-acme-mode", "http");
        await page.fill("#net-wg-port", "   ");
        await next(page);
        await page.fill("#admin-password", "");
      },
      expect: { acmeMode: "http", dnsProvider: "", dnsEnv: "", wgPort: "51820", adminPassword: "" },
    },
    {
      name: "login unchecked with mismatching passwords runs no check",
      act: async (page) => {
        await page.fill("#admin-password", "short");
        await page.uncheck("#admin-login-enable");
      },
      expect: { adminUser: "", adminEmail: "", adminPassword: "" },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openWizard({ complete_setup: { error: "stop here" } });
      await fillFullFlow(page);
      await c.act(page);
      await next(page);
      await page.waitForFunction(() => document.getElementById("setup-error").textContent === "stop here");
      assert.deepEqual(await lastRequest(page), { ...FULL_REQUEST, ...c.expect });
      await closePage(page);
    });
  }
});

test("each step's own check stops with its message and focus", async (t) => {
  const one = "Complete this field to continue.";
  const two = "Complete these fields to continue -- or choose “Just this computer for now” below.";
  const cases = [
    { name: "blank folder", steps: 0, fill: { "#instance-path": "   " }, message: one, focus: "instance-path", counter: "Step 1 of 7" },
    { name: "blank archive folder", steps: 1, fill: { "#archive-root": "" }, message: one, focus: "archive-root", counter: "Step 2 of 7" },
    { name: "blank server address", steps: 2, fill: { "#server-host": " ", "#server-user": "ana" }, message: two, focus: "server-host", counter: "Step 3 of 7" },
    { name: "blank server user", steps: 2, fill: { "#server-host": "10.0.0.2", "#server-user": "" }, message: two, focus: "server-user", counter: "Step 3 of 7" },
    { name: "both blank: the address first", steps: 2, fill: {}, message: two, focus: "server-host", counter: "Step 3 of 7" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openWizard();
      for (let i = 0; i < c.steps; i += 1) await next(page);
      for (const [selector, value] of Object.entries(c.fill)) await page.fill(selector, value);
      await next(page);
      assert.equal(await textOf(page, "#setup-error"), c.message);
      assert.equal(await page.evaluate(() => document.activeElement.id), c.focus);
      assert.equal(await textOf(page, "#wizard-counter"), c.counter);
      // Any later Continue clears the message first.
      await page.click("#wizard-back");
      assert.equal(await textOf(page, "#setup-error"), "");
      await closePage(page);
    });
  }
});

test("Just this computer for now sends a local request whatever the hidden fields hold", async () => {
  const page = await openWizard({ complete_setup: { error: "Setup refused." } });
  await fillFullFlow(page);
  for (let i = 0; i < 4; i += 1) await page.click("#wizard-back");
  assert.equal(await textOf(page, "#wizard-counter"), "Step 3 of 7");
  await page.click("#wizard-local");
  assert.deepEqual(await footer(page), ["Step 4 of 4", "Back", "Finish setup"]);
  const bars = await page.locator("#wizard-bars span").evaluateAll((s) => s.map((b) => b.hidden));
  assert.deepEqual(bars, [false, false, false, false, true, true, true]);
  await next(page);
  await page.waitForFunction(() => document.getElementById("setup-error").textContent !== "");
  assert.equal(await textOf(page, "#setup-error"), "Setup refused.");
  assert.deepEqual(await footer(page), ["Step 4 of 4", "Back", "Finish setup"]);
  assert.equal(await page.locator("#wizard-next").isEnabled(), true);
  assert.deepEqual(await lastRequest(page), {
    instancePath: "~/Tessary ", serverHost: "", serverUser: "", siteUrl: "", archiveRoot: " ~/Archive",
    recommendedApps: ["takeout"], localOnly: true, adminUser: "", adminEmail: "", adminPassword: "",
    domain: "", acmeMode: "dns", dnsProvider: "", dnsEnv: "", wgEnabled: false, wgPort: "51820", wgEndpoint: "",
  });
  // Back keeps the local flow; Continue on the server step with both fields filled leaves it.
  await page.click("#wizard-back");
  assert.deepEqual(await footer(page), ["Step 3 of 4", "Back", "Continue"]);
  await next(page);
  assert.deepEqual(await footer(page), ["Step 4 of 7", "Back", "Continue"]);
  await closePage(page);
});

test("the admin password is checked in order and a failure sends nothing", async (t) => {
  const cases = [
    { name: "differs from the repeat", password: "Secret.pass-1", repeat: "Secret.pass-2", message: "The two passwords don't match." },
    { name: "nine characters", password: "abcdefghi", message: "The admin password must be at least 10 characters." },
    { name: "a space", password: "abcde fghij", message: "The password can only use letters, numbers and ./:@%+=,~- here." },
    { name: "a non-ASCII letter", password: "abcdefghijé", message: "The password can only use letters, numbers and ./:@%+=,~- here." },
    { name: "short and mismatched: the match comes first", password: "abc", repeat: "abd", message: "The two passwords don't match." },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openWizard();
      await fillFullFlow(page, { password: c.password, repeat: c.repeat });
      await next(page);
      assert.equal(await textOf(page, "#setup-error"), c.message);
      assert.deepEqual(await calls(page, "complete_setup"), []);
      assert.deepEqual(await footer(page), ["Step 7 of 7", "Back", "Finish setup"]);
      assert.equal(await page.locator("#wizard-next").isEnabled(), true);
      assert.equal(await page.inputValue("#admin-password"), c.password);
      await closePage(page);
    });
  }
  await t.test("every allowed character passes", async () => {
    const page = await openWizard({ complete_setup: { error: "x" } });
    const password = "Az09./:@%+=,~-";
    await fillFullFlow(page, { password });
    await next(page);
    await page.waitForFunction(() => document.getElementById("setup-error").textContent === "x");
    assert.equal((await lastRequest(page)).adminPassword, password);
    await closePage(page);
  });
});

test("a refused setup shows the text or the fallback and keeps every value", async (t) => {
  for (const [name, answer, shown] of [
    ["a text with markup", { error: "Setup failed:\n<b>disk</b> full" }, "Setup failed:\n<b>disk</b> full"],
    ["an Error", { throws: "bridge" }, "Could not finish setup."],
    ["a result that is not an object", { ok: "done" }, "Could not finish setup."],
  ]) {
    await t.test(name, async () => {
      const page = await openWizard({ complete_setup: answer });
      await fillFullFlow(page, { login: false });
      await next(page);
      await page.waitForFunction(() => document.getElementById("setup-error").textContent !== "");
      assert.equal(await textOf(page, "#setup-error"), shown);
      assert.equal(await page.locator("#setup-error b").count(), 0);
      assert.equal(await activeScreen(page), "wizard");
      assert.equal(await page.inputValue("#net-dns-env"), "HCLOUD_TOKEN=abc \nOTHER=1");
      await closePage(page);
    });
  }
});

test("the done screen is drawn from the setup result", async (t) => {
  const cases = [
    {
      name: "home server, two warnings, credentials",
      local: false,
      result: { url: "https://tessary.example.net/", instancePath: "/home/ana/Tessary", warnings: ["DNS is slow.", "<i>Backup</i> is off."], adminCredentials: { username: "root", password: "Gen3rated.pw" } },
      text: "Setup finished, but a couple of things need attention:",
      warnings: "DNS is slow.\n<i>Backup</i> is off.",
      credentials: ["Save this login now -- it's shown only once:", "Username: root", "Password: Gen3rated.pw"],
      portal: [["open_portal", { url: "https://tessary.example.net/" }]],
    },
    {
      name: "home server, nothing to report",
      local: false,
      result: { url: "https://tessary.example.net/", instancePath: "/home/ana/Tessary", warnings: [], adminCredentials: null },
      text: "Everything is installed and configured.",
      portal: [["open_portal", { url: "https://tessary.example.net/" }]],
    },
    {
      name: "local only, missing warnings and credentials",
      local: true,
      result: { url: "", instancePath: "/home/ana/Tessary" },
      text: "Everything is installed on this computer. Your portal opens privately right here.",
      portal: [["start_local_portal", { instancePath: "/home/ana/Tessary" }], ["open_portal", { url: "http://127.0.0.1:4000/" }]],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openWizard({ complete_setup: { ok: c.result }, start_local_portal: { ok: "http://127.0.0.1:4000/" }, sink_status: { ok: {} } });
      if (c.local) {
        await next(page);
        await next(page);
        await page.click("#wizard-local");
      } else {
        await fillFullFlow(page, { login: false });
      }
      await next(page);
      await waitScreen(page, "done");
      assert.equal(await textOf(page, "#done-text"), c.text);
      assert.equal(await page.locator("#done-warnings").isVisible(), Boolean(c.warnings));
      if (c.warnings) assert.equal(await page.locator("#done-warnings").innerText(), c.warnings);
      assert.equal(await page.locator("#done-credentials").isVisible(), Boolean(c.credentials));
      if (c.credentials) {
        assert.deepEqual(await page.locator("#done-credentials > *").evaluateAll((els) => els.map((e) => e.textContent)), c.credentials);
      }
      assert.equal(await page.locator("#done-local-hint").isVisible(), c.local);
      assert.equal(await textOf(page, "#done-error"), "");
      const before = (await calls(page)).length;
      await page.click("#done-portal");
      await page.waitForFunction(() => window.__bridge.invocations("open_portal").length === 1);
      assert.deepEqual((await calls(page)).slice(before).map((x) => [x.command, x.args]), c.portal);
      await page.click("#done-monitor");
      await waitScreen(page, "first-import");
      await page.waitForFunction(() => window.__bridge.invocations("sink_status").length === 1);
      assert.deepEqual((await calls(page, "sink_status"))[0].args, { instancePath: "/home/ana/Tessary" });
      assert.deepEqual(page.pageErrors, []);
      await closePage(page);
    });
  }
});

test("inputs keep their values between openings; a proposed folder replaces only the folder", async () => {
  const page = await openPage(browser, {
    waitFor: "instances",
    answers: {
      target_url: { ok: null }, host_os: { ok: "linux" },
      discover_local_instances: { ok: [{ path: "/srv/Fresh", name: "Fresh", siteUrl: null, configured: false, localOnly: false }] },
    },
  });
  await page.click("#instances-setup");
  await waitScreen(page, "wizard");
  await page.fill("#instance-path", "/typed/before");
  await next(page);
  await page.fill("#archive-root", "/my/archive");
  await next(page);
  await page.fill("#server-host", "nas.local");
  for (let i = 0; i < 3; i += 1) await page.click("#wizard-back");
  await waitScreen(page, "instances");
  await page.locator("#instance-list button").click();
  await waitScreen(page, "wizard");
  assert.equal(await page.inputValue("#instance-path"), "/srv/Fresh");
  assert.equal(await page.inputValue("#archive-root"), "/my/archive");
  assert.equal(await page.inputValue("#server-host"), "nas.local");
  assert.deepEqual(await footer(page), ["Step 1 of 7", "Cancel", "Continue"]);
  assert.equal(await textOf(page, "#site-url-hint"), "Leave this blank to use http://nas.local.");
  await closePage(page);
});

test("the folder step says what finishing setup needs on Linux, and keeps its hint elsewhere", async (t) => {
  for (const [system, hint] of [
    ["linux", "Choose the folder of a Tessary installation made from a terminal; Tessary finishes its setup here."],
    ["macos", "An existing installation will be reused. A new folder installs Tessary automatically."],
  ]) {
    await t.test(system, async () => {
      const page = await openWizard({ host_os: { ok: system } });
      assert.equal(await textOf(page, "#instance-path-hint"), hint);
      assert.equal(await page.locator("#instance-path-hint").isVisible(), true);
      await closePage(page);
    });
  }
});
