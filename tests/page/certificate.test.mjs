// The certificate screen: an https portal that does not answer the probe is asked about its
// certificate; the screen shows it, trusting runs the start-up decision again, and the other
// buttons and rejections behave like the rest of the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, activeScreen, textOf, startServer, closedPortUrl } from "./helpers.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SHA = "AE:29:3F:E9:1F:23:98:C7:5A:D8:56:48:BA:F9:43:20:DD:C9:7A:32:B9:2F:E6:9D:BA:B9:62:74:A8:B8:F9:FC";
const PRESENTED = {
  host: "127.0.0.1",
  port: 1,
  subject: "CN=home.example.net,O=Ana",
  issuer: "CN=Ana's own authority",
  validFrom: "2026-01-01T00:00:00Z",
  validUntil: "2027-01-01T12:30:00Z",
  sha256: SHA,
  problems: ["It is not signed by an authority this computer trusts.", "It has expired."],
  changed: false,
};
// Port 1 on loopback refuses at once, so the page's probe fails for this https address.
const UNREACHABLE_HTTPS = "https://127.0.0.1:1/";
const settledScreen = (page) =>
  page.waitForFunction(() => document.querySelector("section.screen.active").id !== "loading").then(() => activeScreen(page));

async function openCertificateScreen(presented = PRESENTED, extra = {}) {
  const page = await openPage(browser, {
    answers: {
      target_url: { ok: UNREACHABLE_HTTPS },
      discover_local_instances: { ok: [] },
      portal_certificate: { ok: presented },
      ...extra,
    },
  });
  assert.equal(await settledScreen(page), "certificate");
  return page;
}

test("an https portal that fails the probe shows its certificate with every text", async () => {
  const page = await openCertificateScreen();
  assert.deepEqual((await calls(page, "portal_certificate")).map((c) => c.args), [{ url: UNREACHABLE_HTTPS }]);
  assert.equal(await textOf(page, "#certificate-title"), "Check your portal's certificate");
  assert.equal(await textOf(page, "#certificate-text"), "127.0.0.1 presented a certificate this computer does not trust yet.");
  assert.deepEqual(await page.locator("#certificate-problems li").allTextContents(), PRESENTED.problems);
  const rows = await page.locator(".certificate-details").evaluate((list) =>
    [...list.querySelectorAll("dt")].map((term) => [term.textContent, term.nextElementSibling.textContent]));
  const local = (iso) => new Date(iso).toLocaleString(undefined, { dateStyle: "long", timeStyle: "short" });
  assert.deepEqual(rows, [
    ["Address", UNREACHABLE_HTTPS],
    ["Issued to", PRESENTED.subject],
    ["Issued by", PRESENTED.issuer],
    ["Valid from", local(PRESENTED.validFrom)],
    ["Valid until", local(PRESENTED.validUntil)],
    ["SHA-256 fingerprint", SHA],
  ]);
  const fingerprintStyle = await page.locator("#certificate-sha256").evaluate((el) => {
    const style = getComputedStyle(el);
    return { mono: /monospace/.test(style.fontFamily), breaks: style.wordBreak };
  });
  assert.deepEqual(fingerprintStyle, { mono: true, breaks: "break-all" });
  assert.equal(await textOf(page, "#certificate-advice"),
    "Trust it only if this fingerprint matches the one your server shows. On the server: openssl x509 -noout -fingerprint -sha256 -in <certificate file>");
  assert.deepEqual(await page.locator("#certificate .actions button").allTextContents(),
    ["Trust this certificate", "Reconfigure", "Explore the demo"]);
  assert.equal(await page.getAttribute("#certificate-trust", "class"), "btn");
  // In a narrow window the fingerprint wraps instead of widening the page.
  await page.setViewportSize({ width: 360, height: 800 });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});

test("the notice about unreadable earlier decisions shows only when the answer has one", async () => {
  const notice = "Earlier certificate decisions could not be read.";
  const page = await openCertificateScreen({ ...PRESENTED, notice });
  assert.equal(await textOf(page, "#certificate-notice"), notice);
  assert.equal(await page.locator("#certificate-notice").isVisible(), true);
  await closePage(page);
  for (const answer of [PRESENTED, { ...PRESENTED, notice: "" }, { ...PRESENTED, notice: 7 }]) {
    const plain = await openCertificateScreen(answer);
    assert.equal(await plain.locator("#certificate-notice").isVisible(), false);
    await closePage(plain);
  }
});

test("Enter on the certificate screen trusts nothing until the user moves to the button", async () => {
  const page = await openCertificateScreen(PRESENTED, { trust_portal_certificate: { ok: null } });
  assert.notEqual(await page.evaluate(() => document.activeElement?.id), "certificate-trust");
  await page.keyboard.press("Enter");
  await page.waitForTimeout(300);
  assert.equal((await calls(page, "trust_portal_certificate")).length, 0);
  await page.focus("#certificate-trust");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__bridge.invocations("trust_portal_certificate").length === 1);
  await closePage(page);
});

test("a changed certificate has its own heading", async () => {
  const page = await openCertificateScreen({ ...PRESENTED, changed: true, problems: [] });
  assert.equal(await textOf(page, "#certificate-title"), "Your portal's certificate has changed");
  assert.equal(await page.locator("#certificate-problems").isVisible(), false);
  await closePage(page);
});

test("only an https address that fails the probe is asked about, and only an object leads to the screen", async (t) => {
  const closedHttp = await closedPortUrl();
  const cases = [
    { name: "no certificate problem (null)", saved: UNREACHABLE_HTTPS, answer: { ok: null }, asked: 1 },
    { name: "the certificate question fails too", saved: UNREACHABLE_HTTPS, answer: { error: "Could not reach 127.0.0.1:1: Connection refused" }, asked: 1 },
    { name: "a non-object answer", saved: UNREACHABLE_HTTPS, answer: { ok: "yes" }, asked: 1 },
    { name: "an http address", saved: closedHttp, answer: { ok: PRESENTED }, asked: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, {
        answers: { target_url: { ok: c.saved }, discover_local_instances: { ok: [] }, portal_certificate: c.answer },
      });
      assert.equal(await settledScreen(page), "unreachable");
      assert.equal(await textOf(page, "#unreachable-title"), "Can't reach your portal");
      assert.equal((await calls(page, "portal_certificate")).length, c.asked);
      await closePage(page);
    });
  }
  await t.test("a reachable portal is never asked about", async () => {
    const server = await startServer({ status: 200 });
    try {
      const page = await openPage(browser, {
        answers: { target_url: { ok: server.url }, discover_local_instances: { ok: [] }, portal_certificate: { ok: PRESENTED } },
      });
      assert.equal(await settledScreen(page), "connected");
      assert.equal((await calls(page, "portal_certificate")).length, 0);
      await closePage(page);
    } finally {
      await server.close();
    }
  });
});

test("Trust this certificate trusts the shown fingerprint and runs the start-up decision again", async () => {
  const page = await openCertificateScreen(PRESENTED, {
    trust_portal_certificate: { ok: null },
    portal_certificate: [{ ok: PRESENTED }, { ok: null }],
  });
  await page.click("#certificate-trust");
  await page.locator("#unreachable.active").waitFor();
  assert.deepEqual((await calls(page, "trust_portal_certificate")).map((c) => c.args), [{ url: UNREACHABLE_HTTPS, sha256: SHA }]);
  assert.deepEqual((await calls(page)).map((c) => c.command), [
    "target_url", "discover_local_instances", "portal_addresses", "portal_certificate", "trust_portal_certificate",
    "target_url", "discover_local_instances", "portal_addresses", "portal_certificate",
  ]);
  await closePage(page);
});

test("a refused trust goes to the screen's error line and the screen stays", async () => {
  const refusal = "The certificate of 127.0.0.1 changed while you were deciding. Check it again.";
  const page = await openCertificateScreen(PRESENTED, { trust_portal_certificate: [{ error: refusal }, { throws: "bridge gone" }] });
  await page.click("#certificate-trust");
  await page.waitForFunction(() => document.getElementById("certificate-error").textContent !== "");
  assert.equal(await textOf(page, "#certificate-error"), refusal);
  assert.equal(await page.isEnabled("#certificate-trust"), true);
  await page.click("#certificate-trust");
  await page.waitForFunction((old) => document.getElementById("certificate-error").textContent !== old, refusal);
  assert.equal(await textOf(page, "#certificate-error"), "Could not trust this certificate.");
  assert.equal(await activeScreen(page), "certificate");
  await closePage(page);
});

test("Reconfigure forgets the address and Explore the demo starts the demo", async () => {
  const page = await openCertificateScreen(PRESENTED, { start_demo: { error: "Could not start the demo." } });
  await page.click("#certificate [data-open-demo]");
  await page.waitForFunction(() => window.__bridge.invocations("start_demo").length === 1);
  await page.waitForFunction(() => document.getElementById("certificate-error").textContent !== "");
  assert.equal(await textOf(page, "#certificate-error"), "Could not start the demo.");
  await page.click("#certificate-reconfigure");
  await page.locator("#welcome.active").waitFor();
  assert.equal((await calls(page, "forget_instance")).length, 1);
  await closePage(page);
});

test("an address typed by the user that fails the probe is asked about too", async () => {
  const page = await openPage(browser, {
    answers: {
      target_url: { ok: null },
      discover_local_instances: { ok: [] },
      save_target_url: { ok: UNREACHABLE_HTTPS },
      portal_certificate: { ok: PRESENTED },
    },
    waitFor: "welcome",
  });
  await page.click("#welcome-manual");
  await page.fill("#manual-url", "https://127.0.0.1:1");
  await page.click("#manual-connect");
  await page.locator("#certificate.active").waitFor();
  assert.deepEqual((await calls(page, "portal_certificate")).map((c) => c.args), [{ url: UNREACHABLE_HTTPS }]);
  await closePage(page);
});
