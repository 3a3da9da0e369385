// Measures growth over time of the import monitor: 10 000 polls on Chromium's fast-forwarded
// clock, with snapshots that change on every poll and a drop every 100 polls, then compares DOM
// nodes, event listeners and JS heap (after garbage collection) with the figures after warm-up.
// Not part of the test run: node soak.mjs [polls] (on the bundled page, see helpers.mjs)
import { launchBrowser, openPage, closePage } from "./helpers.mjs";

const polls = Number(process.argv[2] || 10000);

// Replaces the fake bridge's sink_status with a snapshot that differs on every call.
// Only the two start-up questions reach the recording fake; nothing else is recorded.
function varyingSnapshots() {
  const fake = window.tessaryDesktop;
  const invoke = fake.invoke.bind(fake);
  let n = 0;
  const phases = ["received", "copying", "indexing", "ingesting", "complete", "failed", "odd"];
  const statuses = ["queued", "running", "running", "running", "complete", "failed", "running"];
  const snapshot = () => {
    if (window.__fixed) return { sink_path: "/home/ana/Tessary/Sink", summary: { batches: 2 }, jobs: [{ name: "A", status: "running" }, { name: "B" }] };
    n += 1;
    const jobs = Array.from({ length: 1 + (n % 5) }, (_, i) => ({
      name: `Batch ${i} of poll ${n}`, kind: i % 2 ? "photos" : "whatsapp",
      phase: phases[(n + i) % phases.length], status: statuses[(n + i) % statuses.length],
      processed_files: n % 50, total_files: (n + i) % 3 === 0 ? 0 : 50, copied_files: n % 7, skipped_files: n % 3,
      eta_seconds: n % 4 === 0 ? null : n % 600, error: "Could not read it.",
    }));
    return {
      sink_path: `/home/ana/Tessary/Sink-${n % 3}`,
      summary: { batches: jobs.length, ingested_files: n, remaining_files: 100 - (n % 100), eta_seconds: n % 4 ? 90 : null,
        queued: n % 3 === 0 ? 1 : 0, running: n % 2 },
      worker_running: n % 6 === 0,
      worker_error: n % 10 === 0 ? "the disk is full." : "",
      jobs,
    };
  };
  window.tessaryDesktop = {
    invoke(command, args) {
      if (command === "sink_status" || command === "stage_sink_files") {
        const answer = snapshot();
        if (command === "stage_sink_files") Object.assign(answer, { staged_files: args.paths, stage_errors: ["x is empty."] });
        return Promise.resolve(answer);
      }
      // Everything else answers at once without being recorded, so the harness does not grow.
      return command === "target_url" || command === "discover_local_instances" ? invoke(command, args) : Promise.resolve(null);
    },
    onDragDrop: fake.onDragDrop.bind(fake),
  };
}

// Both measurements see the same snapshot drawn, so only growth shows up as a difference.
async function measure(page, cdp) {
  await page.evaluate(() => {
    window.__fixed = true;
  });
  for (let i = 0; i < 3; i += 1) await page.clock.runFor(1000);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const counters = await cdp.send("Memory.getDOMCounters");
  const heap = await cdp.send("Runtime.getHeapUsage");
  const { result: win } = await cdp.send("Runtime.evaluate", { expression: "window" });
  const { result: doc } = await cdp.send("Runtime.evaluate", { expression: "document" });
  const onWindow = (await cdp.send("DOMDebugger.getEventListeners", { objectId: win.objectId })).listeners.length;
  const onDocumentTree = (await cdp.send("DOMDebugger.getEventListeners", { objectId: doc.objectId, depth: -1, pierce: true })).listeners.length;
  const elements = await page.evaluate(() => document.getElementsByTagName("*").length);
  return {
    "DOM nodes (Memory.getDOMCounters)": counters.nodes,
    "elements in the document": elements,
    "JS event listeners (Memory.getDOMCounters)": counters.jsEventListeners,
    "listeners on window": onWindow,
    "listeners in the document tree": onDocumentTree,
    "JS heap used (bytes)": heap.usedSize,
    "polls answered": await page.evaluate(() => {
      window.__fixed = false;
      return window.__polls || 0;
    }),
  };
}

const browser = await launchBrowser();
const page = await openPage(browser, {
  clock: true,
  waitFor: "connected",
  initScript: varyingSnapshots,
  answers: {
    target_url: { ok: "https://home.example.net/" },
    discover_local_instances: { ok: [{ path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://home.example.net/", configured: true, localOnly: false }] },
    process_sink: { ok: null },
  },
});
// The recording fake bridge would itself grow with every call; count polls instead.
await page.evaluate(() => {
  const invoke = window.tessaryDesktop.invoke;
  window.tessaryDesktop.invoke = (command, args) => {
    if (command === "sink_status") window.__polls = (window.__polls || 0) + 1;
    return invoke(command, args);
  };
});
await page.click("#connected-monitor");
await page.locator("#first-import.active").waitFor();
const cdp = await page.context().newCDPSession(page);
const emitDrop = (i) => page.evaluate((k) => window.__bridge.emit({ type: "drop", paths: [`/tmp/file-${k}.jpg`] }), i);

const warmup = 100;
for (let i = 0; i < warmup; i += 1) await page.clock.runFor(1000);
const before = await measure(page, cdp);
const started = Date.now();
for (let i = 0; i < polls; i += 10) {
  if (i % 100 === 0) {
    await emitDrop(i);
    await page.evaluate(() => window.__bridge.emit({ type: "enter" }));
  }
  await page.clock.runFor(10_000);
}
await page.clock.runFor(3000); // let the last drop's reset run
const after = await measure(page, cdp);
const seconds = (Date.now() - started) / 1000;

console.log(`import monitor soak: ${polls} polls on the fake clock (${seconds.toFixed(1)} s of real time)`);
console.log(["figure".padEnd(45), "before".padStart(12), "after".padStart(12), "change".padStart(10)].join(""));
for (const key of Object.keys(before)) {
  console.log([key.padEnd(45), String(before[key]).padStart(12), String(after[key]).padStart(12),
    String(after[key] - before[key]).padStart(10)].join(""));
}
if (page.pageErrors.length) console.log("page errors:", page.pageErrors);
await closePage(page);
await browser.close();
