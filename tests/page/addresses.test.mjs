// Several addresses for one portal: the start-up probe asks them all at once and prefers them in
// order with a head start each, the connected screen says which one is in use and keeps the
// list, and "Reconfigure" asks before the other addresses are forgotten.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, activeScreen, textOf, eventually } from "./helpers.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HOME = "http://home.example/";
const AWAY = "https://away.example/";
const VPN = "http://10.8.0.1:8080/";

// A fake network: every request to the portal's addresses waits until the test answers it
// (`answer`), fails it (`fail`) or leaves it hanging. Records the order in which requests came.
function fakeNetwork() {
  const pending = new Map();
  const seen = [];
  const arrived = (url) => eventually(() => assert.ok(pending.has(url), `${url} was not asked`));
  return {
    seen,
    arrived,
    route: (page) => page.route(/^https?:\/\/(home\.example|away\.example|10\.8\.0\.1|[a-d]\.example)/, (route) => {
      const request = route.request();
      seen.push(`${request.method()} ${request.url()}`);
      pending.set(request.url(), route);
    }),
    async answer(url) {
      await arrived(url);
      await pending.get(url).fulfill({ status: 404, body: "" });
    },
    async fail(url) {
      await arrived(url);
      await pending.get(url).abort("connectionrefused");
    },
  };
}

// The page with the fake clock paused before its script starts, the fake network in place and
// the given addresses saved, the first of them as the saved address.
async function startWith(addresses, answers = {}) {
  const net = fakeNetwork();
  const page = await openPage(browser, {
    clock: true,
    prepare: net.route,
    answers: {
      target_url: { ok: addresses[0] },
      portal_addresses: { ok: { addresses, warnings: [] } },
      discover_local_instances: { ok: [] },
      ...answers,
    },
  });
  return { page, net };
}

test("the probe prefers the saved address within its head start and never waits once one answered", async (t) => {
  const cases = [
    {
      name: "the preferred address answers late but within its head start",
      steps: async (net, page) => {
        await net.answer(AWAY);
        await page.clock.runFor(200);
        assert.equal(await activeScreen(page), "loading");
        await net.answer(HOME);
      },
      using: HOME,
    },
    {
      name: "the preferred address is silent past its head start: the next one takes over at 250 ms",
      steps: async (net, page) => {
        await net.answer(AWAY);
        await page.clock.runFor(249);
        assert.equal(await activeScreen(page), "loading");
        await page.clock.runFor(1);
      },
      using: AWAY,
    },
    {
      name: "the preferred address is dead: the next one answers without waiting for a head start",
      steps: async (net) => {
        await net.answer(VPN);
        await net.fail(HOME);
        await net.fail(AWAY);
      },
      using: VPN,
    },
    {
      name: "the preferred address answers: the others are not waited for",
      steps: async (net) => {
        await net.answer(HOME);
      },
      using: HOME,
    },
    {
      name: "the second answers first, the third never: the second wins once its head start is over",
      steps: async (net, page) => {
        await net.fail(HOME);
        await net.answer(VPN);
        await page.clock.runFor(499);
        assert.equal(await activeScreen(page), "loading");
        await net.answer(AWAY);
      },
      using: AWAY,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, net } = await startWith([HOME, AWAY, VPN]);
      // All addresses are asked at once, the saved one first.
      for (const url of [HOME, AWAY, VPN]) await net.arrived(url);
      assert.deepEqual(net.seen, [`HEAD ${HOME}`, `HEAD ${AWAY}`, `HEAD ${VPN}`]);
      await c.steps(net, page);
      await page.locator("#connected.active").waitFor();
      assert.equal(await textOf(page, "#connected-using"), `Using ${c.using}`);
      await page.click("#connected-portal");
      await page.waitForFunction(() => window.__bridge.invocations("open_portal").length === 1);
      assert.deepEqual((await calls(page, "open_portal"))[0].args, { url: c.using });
      assert.deepEqual(page.pageErrors, []);
      await closePage(page);
    });
  }
});

test("when no address answers within 4 s the unreachable screen names every address tried", async () => {
  const { page, net } = await startWith([HOME, AWAY, VPN]);
  for (const url of [HOME, AWAY, VPN]) await net.arrived(url);
  await net.fail(AWAY);
  await page.clock.runFor(3999);
  assert.equal(await activeScreen(page), "loading");
  await page.clock.runFor(1);
  await page.locator("#unreachable.active").waitFor();
  assert.equal(await textOf(page, "#unreachable-text"),
    `Couldn't reach ${HOME}, ${AWAY} or ${VPN}. The server may be off, or its address may have changed.`);
  // The https address was asked whether its certificate is the reason.
  assert.deepEqual((await calls(page, "portal_certificate")).map((c) => c.args), [{ url: AWAY }]);
  await closePage(page);
});

test("the connected screen lists the addresses, adds and removes others, and refuses as told", async () => {
  const { page, net } = await startWith([HOME, AWAY], {
    save_portal_addresses: [
      { error: "10.8.0.1: Enter a complete http:// or https:// address." },
      { ok: [AWAY, VPN] },
      { ok: [VPN] },
    ],
  });
  await net.answer(HOME);
  await page.locator("#connected.active").waitFor();
  const shown = () => page.locator("#address-list li .address").allTextContents();
  assert.deepEqual(await shown(), [HOME, AWAY]);
  assert.equal(await page.locator("#address-list button").count(), 1);
  assert.equal(await textOf(page, "#address-hint"), "For example the address you use away from home.");
  assert.equal(await page.getByLabel("Add another address").count(), 1);

  await page.fill("#address-new", "http://10.8.0.1:8080");
  await page.click("#address-add");
  await page.waitForFunction(() => document.getElementById("addresses-error").textContent !== "");
  assert.equal(await textOf(page, "#addresses-error"), "10.8.0.1: Enter a complete http:// or https:// address.");
  assert.equal(await textOf(page, "#portal-error"), "");
  await page.click("#address-add");
  await eventually(async () => assert.deepEqual(await shown(), [HOME, AWAY, VPN]));
  assert.equal(await page.inputValue("#address-new"), "");
  assert.equal(await textOf(page, "#addresses-error"), "");

  await page.getByRole("button", { name: `Remove ${AWAY}` }).click();
  await eventually(async () => assert.deepEqual(await shown(), [HOME, VPN]));
  assert.deepEqual((await calls(page, "save_portal_addresses")).map((c) => c.args.urls), [
    [AWAY, "http://10.8.0.1:8080"],
    [AWAY, "http://10.8.0.1:8080"],
    [VPN],
  ]);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});

test("an address with a user name and password is refused on the connected screen and the list stays", async () => {
  const refusal = "Leave the user name and password out of the address; the portal asks for them itself.";
  const { page, net } = await startWith([HOME, AWAY], { save_portal_addresses: { error: refusal } });
  await net.answer(HOME);
  await page.locator("#connected.active").waitFor();
  const shown = () => page.locator("#address-list li .address").allTextContents();
  await page.fill("#address-new", "http://ana:secret@10.8.0.1:8080/");
  await page.click("#address-add");
  await page.waitForFunction(() => document.getElementById("addresses-error").textContent !== "");
  assert.equal(await textOf(page, "#addresses-error"), refusal);
  assert.equal(await page.locator("#addresses-error").isVisible(), true);
  assert.deepEqual(await shown(), [HOME, AWAY]);
  assert.equal(await textOf(page, "#portal-error"), "");
  // Nothing anywhere on the screen shows the password.
  assert.equal((await page.locator("#connected").innerText()).includes("secret"), false);
  assert.deepEqual((await calls(page, "save_portal_addresses")).map((c) => c.args.urls), [
    [AWAY, "http://ana:secret@10.8.0.1:8080/"],
  ]);
  await closePage(page);
});

test("what the reading of the other addresses left out is said on the connected screen until they are saved again", async () => {
  const warning = "http://b.example/ was left out because it holds a user name and password; the portal asks for them itself.";
  const { page, net } = await startWith([HOME], {
    portal_addresses: { ok: { addresses: [HOME, AWAY], warnings: [warning] } },
    save_portal_addresses: { ok: [AWAY, VPN] },
  });
  await net.answer(HOME);
  await page.locator("#connected.active").waitFor();
  assert.deepEqual((await calls(page, "portal_addresses")).map((c) => c.args), [{ withWarnings: true }]);
  assert.deepEqual(await page.locator("#address-list li .address").allTextContents(), [HOME, AWAY]);
  assert.equal(await page.locator("#addresses-warning").isVisible(), true);
  assert.equal(await textOf(page, "#addresses-warning"), warning);
  await page.fill("#address-new", VPN);
  await page.click("#address-add");
  await eventually(async () => assert.equal(await page.locator("#addresses-warning").isVisible(), false));
  assert.deepEqual(await page.locator("#address-list li .address").allTextContents(), [HOME, AWAY, VPN]);
  await closePage(page);
});

test("the add field goes away at four other addresses", async () => {
  const others = ["http://a.example/", "http://b.example/", "http://c.example/", "http://d.example/"];
  const { page, net } = await startWith([HOME, ...others]);
  await net.answer(HOME);
  await page.locator("#connected.active").waitFor();
  assert.equal(await page.locator("#address-list button").count(), 4);
  assert.equal(await page.locator("#address-form").isVisible(), false);
  await closePage(page);
});

test("Reconfigure asks before the other addresses are forgotten for good", async (t) => {
  for (const confirmed of [false, true]) {
    await t.test(confirmed ? "confirmed" : "cancelled", async () => {
      const { page, net } = await startWith([HOME, AWAY]);
      await net.fail(HOME);
      await net.fail(AWAY);
      await page.locator("#unreachable.active").waitFor();
      await page.click("#unreachable-reconfigure");
      await page.locator("#reconfigure-dialog[open]").waitFor();
      await page.click(confirmed ? "#reconfigure-confirm" : "#reconfigure-cancel");
      if (confirmed) await page.locator("#welcome.active").waitFor();
      assert.equal(await activeScreen(page), confirmed ? "welcome" : "unreachable");
      assert.equal((await calls(page, "forget_instance")).length, confirmed ? 1 : 0);
      await closePage(page);
    });
  }
});
