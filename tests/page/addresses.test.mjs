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
// An address on this computer (a tunnel to the home server): plain http, yet used unasked.
const TUNNEL = "http://localhost:8080/";

// A fake network: every request to the portal's addresses waits until the test answers it
// (`answer`), fails it (`fail`) or leaves it hanging. Records the order in which requests came.
function fakeNetwork() {
  const pending = new Map();
  const seen = [];
  const arrived = (url) => eventually(() => assert.ok(pending.has(url), `${url} was not asked`));
  return {
    seen,
    arrived,
    route: (page) => page.route(/^https?:\/\//, (route) => {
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
        await net.answer(TUNNEL);
        await net.fail(HOME);
        await net.fail(AWAY);
      },
      using: TUNNEL,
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
        await net.answer(TUNNEL);
        await page.clock.runFor(499);
        assert.equal(await activeScreen(page), "loading");
        await net.answer(AWAY);
      },
      using: AWAY,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, net } = await startWith([HOME, AWAY, TUNNEL]);
      // All addresses are asked at once, the saved one first.
      for (const url of [HOME, AWAY, TUNNEL]) await net.arrived(url);
      assert.deepEqual(net.seen, [`HEAD ${HOME}`, `HEAD ${AWAY}`, `HEAD ${TUNNEL}`]);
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
  assert.equal(await page.locator("#unreachable-offer").isVisible(), false);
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

test("an unencrypted address on another computer is offered, never used unasked", async (t) => {
  const cases = [
    {
      name: "only it answers: the unreachable screen offers it",
      steps: async (net) => {
        await net.answer(VPN);
        await net.fail(HOME);
        await net.fail(AWAY);
      },
      offered: true,
    },
    {
      name: "it answers at once, the saved address a second later: the saved one is used",
      steps: async (net, page) => {
        await net.answer(VPN);
        await net.fail(AWAY);
        await page.clock.runFor(1000);
        assert.equal(await activeScreen(page), "loading");
        await net.answer(HOME);
      },
      using: HOME,
    },
    {
      name: "it answers at once, the https address after two seconds: the https one is used",
      steps: async (net, page) => {
        await net.answer(VPN);
        await net.fail(HOME);
        await page.clock.runFor(2000);
        assert.equal(await activeScreen(page), "loading");
        await net.answer(AWAY);
      },
      using: AWAY,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, net } = await startWith([HOME, AWAY, VPN]);
      await c.steps(net, page);
      if (c.using) {
        await page.locator("#connected.active").waitFor();
        assert.equal(await textOf(page, "#connected-using"), `Using ${c.using}`);
        await closePage(page);
        return;
      }
      await page.locator("#unreachable.active").waitFor();
      assert.equal(await textOf(page, "#unreachable-text"),
        `Couldn't reach ${HOME} or ${AWAY}. The server may be off, or its address may have changed.`);
      assert.equal(await textOf(page, "#unreachable-offer-text"), `${VPN} answers, but it is not encrypted.`);
      assert.equal(await page.locator("#unreachable-offer").isVisible(), true);
      assert.deepEqual(await calls(page, "open_portal"), []);
      // The user's choice: the connected screen uses it and the portal opens at its start page.
      await page.getByRole("button", { name: "Use it" }).click();
      await page.locator("#connected.active").waitFor();
      assert.equal(await textOf(page, "#connected-using"), `Using ${VPN}`);
      await page.waitForFunction(() => window.__bridge.invocations("open_portal").length === 1);
      assert.deepEqual((await calls(page, "open_portal"))[0].args, { url: VPN });
      // Nothing but the probe's HEAD went to any address.
      assert.deepEqual(net.seen.filter((line) => !line.startsWith("HEAD ")), []);
      assert.deepEqual(page.pageErrors, []);
      await closePage(page);
    });
  }
});

test("which other addresses are used unasked: https and plain http to this computer", async (t) => {
  const cases = [
    ["https://away.example:8443/tessary/", true],
    ["http://localhost:8080/", true],
    ["http://127.5.6.7/", true],
    ["http://[::1]:8080/", true],
    ["http://[::ffff:7f00:1]/", true],
    ["http://10.233.0.1/", false],
    ["http://192.168.1.20:8080/", false],
    ["http://host.local/", false],
    ["http://localhost.example/", false],
    ["http://128.0.0.1/", false],
  ];
  for (const [other, trusted] of cases) {
    await t.test(other, async () => {
      const { page, net } = await startWith([HOME, other]);
      await net.fail(HOME);
      await net.answer(other);
      if (trusted) {
        await page.locator("#connected.active").waitFor();
        assert.equal(await textOf(page, "#connected-using"), `Using ${other}`);
      } else {
        await page.locator("#unreachable.active").waitFor();
        assert.equal(await textOf(page, "#unreachable-offer-text"), `${other} answers, but it is not encrypted.`);
      }
      await closePage(page);
    });
  }
});

test("adding an unencrypted address on the connected screen says once that it will be asked about", async () => {
  const OTHER = "http://192.168.1.5/";
  const { page, net } = await startWith([HOME], {
    save_portal_addresses: [
      { ok: [AWAY] },
      { ok: [AWAY, TUNNEL] },
      { ok: [AWAY, TUNNEL, VPN] },
      { ok: [AWAY, TUNNEL, VPN, OTHER] },
    ],
  });
  await net.answer(HOME);
  await page.locator("#connected.active").waitFor();
  // Counts every time the notice is said (its text set), for a screen reader too.
  await page.evaluate(() => {
    window.noticeChanges = 0;
    new MutationObserver(() => { window.noticeChanges += 1; })
      .observe(document.getElementById("addresses-notice"), { childList: true, characterData: true, subtree: true });
  });
  const add = async (address, count) => {
    await page.fill("#address-new", address);
    await page.click("#address-add");
    await eventually(async () => assert.equal(await page.locator("#address-list li").count(), count));
  };
  // https and plain http to this computer are used unasked: nothing to say.
  await add(AWAY, 2);
  await add(TUNNEL, 3);
  assert.equal(await page.locator("#addresses-notice").isVisible(), false);
  await add(VPN, 4);
  assert.equal(await page.locator("#addresses-notice").isVisible(), true);
  assert.equal(await textOf(page, "#addresses-notice"),
    "Addresses that start with http:// are not encrypted; Tessary Desktop will ask before it uses one.");
  await add(OTHER, 5);
  assert.equal(await page.evaluate(() => window.noticeChanges), 1);
  assert.equal(await page.locator("#addresses-notice").isVisible(), true);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});
