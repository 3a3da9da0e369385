// Renders the page's main screens in light and dark mode to PNG files, with the fake bridge
// answering with sample data. Usage: node screenshots.mjs OUTPUT_DIR
import path from "node:path";
import { mkdir } from "node:fs/promises";
import { launchBrowser, openPage, closePage } from "./helpers.mjs";

const out = path.resolve(process.argv[2] || "docs/screenshots");
const INSTANCES = [
  { path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://archive.example.net/", configured: true, localOnly: false },
  { path: "/home/ana/Archive-laptop", name: "Archive-laptop", siteUrl: null, configured: true, localOnly: true },
  { path: "/media/ana/external/Tessary-new", name: "Tessary-new", siteUrl: null, configured: false, localOnly: false },
];
const SNAPSHOT = {
  sink_path: "/home/ana/Tessary/Sink",
  summary: { batches: 3, ingested_files: 214, remaining_files: 86, eta_seconds: 260, queued: 1, running: 1 },
  worker_running: true,
  jobs: [
    { name: "Summer 2025 photos", kind: "photos", phase: "indexing", status: "running", processed_files: 214, total_files: 300, copied_files: 198, skipped_files: 16, eta_seconds: 260 },
    { name: "WhatsApp chat with Marta", kind: "whatsapp", phase: "received", status: "queued", processed_files: 0, total_files: 1, copied_files: 0, skipped_files: 0, eta_seconds: null },
    { name: "Tax documents 2024", kind: "documents", phase: "complete", status: "complete", processed_files: 12, total_files: 12, copied_files: 12, skipped_files: 0, eta_seconds: null },
  ],
};
const answers = {
  target_url: { ok: null },
  discover_local_instances: { ok: [] },
  host_os: { ok: "linux" },
  sink_status: { ok: SNAPSHOT },
  process_sink: { ok: null },
};

const shots = {
  welcome: { answers: {} },
  instances: { answers: { discover_local_instances: { ok: INSTANCES } } },
  connected: {
    answers: { discover_local_instances: { ok: INSTANCES } },
    go: async (page) => page.locator("#instance-list button").nth(1).click(),
  },
  wizard: {
    answers: {},
    go: async (page) => {
      await page.click("#welcome-setup");
      await page.locator("#wizard.active").waitFor();
      await page.click("#wizard-next");
      await page.click("#wizard-next");
      await page.fill("#server-host", "192.168.1.20");
      await page.fill("#server-user", "ana");
      await page.click("#wizard-next");
      await page.click("#wizard-next");
      await page.click("#wizard-next");
      await page.locator("#net-domain").blur();
    },
  },
  done: {
    answers: {
      complete_setup: {
        ok: { url: "https://archive.example.net/", instancePath: "/home/ana/Tessary", warnings: [],
          adminCredentials: { username: "admin", password: "q7.Rk-2mWx:Lp9" } },
      },
    },
    go: async (page) => {
      await page.click("#welcome-setup");
      await page.locator("#wizard.active").waitFor();
      await page.click("#wizard-next");
      await page.click("#wizard-next");
      await page.click("#wizard-local");
      await page.click("#wizard-next");
    },
  },
  "import-monitor": {
    answers: { discover_local_instances: { ok: INSTANCES } },
    viewport: { width: 1100, height: 1000 },
    go: async (page) => {
      await page.locator("#instance-list button").first().click();
      await page.click("#connected-monitor");
      await page.waitForFunction(() => document.querySelectorAll("#sink-queue li").length === 3);
      await page.evaluate(() => {
        document.getElementById("sink-error").textContent = "";
      });
    },
    screen: "first-import",
  },
};

await mkdir(out, { recursive: true });
const browser = await launchBrowser();
try {
  for (const colorScheme of ["light", "dark"]) {
    for (const [name, shot] of Object.entries(shots)) {
      const page = await openPage(browser, {
        answers: { ...answers, ...shot.answers },
        colorScheme,
        viewport: shot.viewport || { width: 900, height: 760 },
      });
      await page.waitForFunction(() => document.querySelector("section.screen.active").id !== "loading");
      if (shot.go) await shot.go(page);
      await page.locator(`#${shot.screen || name}.active`).waitFor();
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(out, `${name}-${colorScheme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      console.log(file);
      await closePage(page);
    }
  }
} finally {
  await browser.close();
}
