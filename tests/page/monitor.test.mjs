// The import monitor: drawing snapshots (also odd ones), polling on the fake clock, the automatic
// start rule, staging dropped files with its texts and reset, and the monitor's buttons.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, textOf, settle, setAnswer, emitDrag, flush } from "./helpers.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HOME = { path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://home.example.net/", configured: true, localOnly: false };
const LOCAL = { path: "/home/ana/Local", name: "Local", siteUrl: null, configured: true, localOnly: true };
const count = (page, command) => page.evaluate((c) => window.__bridge.invocations(c).length, command);

async function tick(page, ms) {
  await page.clock.runFor(ms);
  await flush(page);
}

// Opens the connected screen of a local installation on a paused clock.
async function openConnected(answers = {}, { saved = "https://home.example.net/portal/", instance = HOME } = {}) {
  return openPage(browser, {
    clock: true,
    waitFor: "connected",
    answers: { target_url: { ok: saved }, discover_local_instances: { ok: [instance] }, sink_status: { ok: {} }, ...answers },
  });
}

async function openMonitor(answers = {}, options = {}) {
  const page = await openConnected(answers, options);
  await page.click("#connected-monitor");
  await page.locator("#first-import.active").waitFor();
  await page.waitForFunction(() => window.__bridge.invocations("sink_status").length === 1);
  await flush(page);
  return page;
}

const drawn = (page) => page.evaluate(() => ({
  path: document.getElementById("sink-path").textContent,
  summary: document.getElementById("sink-summary").textContent,
  rows: [...document.querySelectorAll("#sink-queue li")].map((li) => {
    const bar = li.querySelector(".job-bar");
    return [li.querySelector(".job-name").textContent, li.querySelector(".job-phase").textContent,
      li.querySelector(".job-detail").textContent, bar.hidden ? null : bar.firstChild.style.width];
  }),
  steps: [...document.querySelectorAll("#sink-pipeline li")]
    .map((li) => (li.classList.contains("done") ? "done" : li.classList.contains("active") ? "active" : "-")).join(" "),
}));

const READY = "Your Sink is ready for its first import.";
const MORE = " Your archive can now connect these files with dates, people and documents from the next source you add.";
// The message line's colour: the error colour for failures, another for lines that only report.
const DANGER = "rgb(189, 38, 56)";
const lineColour = (page) => page.locator("#sink-error").evaluate((el) => getComputedStyle(el).color);
const job = (fields) => ({ name: "Batch", kind: "photos", phase: "received", status: "queued", processed_files: 0, total_files: 0, copied_files: 0, skipped_files: 0, eta_seconds: null, ...fields });

test("snapshots are drawn as summary line, queue rows, bars and pipeline steps", async (t) => {
  const cases = [
    { name: "no summary and no jobs", snap: { sink_path: "/home/ana/Tessary/Sink" }, path: "/home/ana/Tessary/Sink", summary: READY, rows: [], steps: "- - - -" },
    {
      name: "one batch, nothing ingested, no estimate",
      snap: { summary: { batches: 1, ingested_files: 0, remaining_files: 3, eta_seconds: null } },
      summary: "1 batch · 0 ingested · 3 remaining · Estimating time remaining", rows: [], steps: "- - - -",
    },
    {
      name: "ingested files add the context sentence; 61 s is about a minute",
      snap: { summary: { batches: 2, ingested_files: 5, remaining_files: 0, eta_seconds: 61 } },
      summary: `2 batches · 5 ingested · 0 remaining · About 1 min remaining${MORE}`, rows: [], steps: "- - - -",
    },
    {
      name: "a running photo batch, 3 of 10, zero seconds left",
      snap: { jobs: [job({ name: "Holiday", phase: "copying", status: "running", processed_files: 3, total_files: 10, copied_files: 1, skipped_files: 2, eta_seconds: 0 })] },
      summary: READY,
      rows: [["Holiday", "Copying to archive", "3 of 10 files · 1 ingested · 2 already indexed · A few seconds remaining", "30%"]],
      steps: "done active - -",
    },
    {
      name: "a queued source batch of exactly one",
      snap: { jobs: [job({ name: "Chats", kind: "whatsapp", total_files: 1 })] },
      summary: READY, rows: [["Chats", "Waiting in Sink", "0 of 1 source · 0 ingested · 0 already indexed", null]], steps: "active - - -",
    },
    {
      name: "a running batch with unknown total",
      snap: { jobs: [job({ name: "Export", kind: "takeout", phase: "ingesting", status: "running", processed_files: 4 })] },
      summary: READY, rows: [["Export", "Ingesting export", "4 of ? sources · 0 ingested · 0 already indexed · Estimating time remaining", "8%"]],
      steps: "done done active -",
    },
    {
      name: "the running job is active even after a queued one",
      snap: { jobs: [job({ name: "A" }), job({ name: "B", phase: "indexing", status: "running", processed_files: 12, total_files: 10 })] },
      summary: READY,
      rows: [["A", "Waiting in Sink", "0 of ? files · 0 ingested · 0 already indexed", null],
        ["B", "Indexing", "12 of 10 files · 0 ingested · 0 already indexed · Estimating time remaining", "100%"]],
      steps: "done done active -",
    },
    {
      name: "all complete marks every step done",
      snap: { jobs: [job({ name: "A", phase: "complete", status: "complete", processed_files: 2, total_files: 2 }), job({ name: "B", phase: "complete", status: "complete" })] },
      summary: READY,
      rows: [["A", "Ready in archive", "2 of 2 files · 0 ingested · 0 already indexed", null], ["B", "Ready in archive", "0 of ? files · 0 ingested · 0 already indexed", null]],
      steps: "done done done done",
    },
    {
      name: "a single failed job marks nothing and shows its error as text",
      snap: { jobs: [job({ name: "Bad", phase: "failed", status: "failed", error: "<b>Unreadable</b> archive." })] },
      summary: READY, rows: [["Bad", "Needs attention", "<b>Unreadable</b> archive.", null]], steps: "- - - -",
    },
    {
      name: "an unknown phase shows itself and ranks first",
      snap: { jobs: [job({ name: "X", phase: "sorting", status: "running", total_files: 4, processed_files: 1 })] },
      summary: READY, rows: [["X", "sorting", "1 of 4 files · 0 ingested · 0 already indexed · Estimating time remaining", "25%"]],
      steps: "active - - -",
    },
    {
      name: "odd fields: null snapshot parts, non-objects in jobs, huge numbers",
      snap: {
        sink_path: 12, summary: { batches: 1e21, ingested_files: "7", remaining_files: -1, eta_seconds: 1e300 },
        jobs: [null, "x", { name: { a: 1 }, kind: null, phase: 3, status: "running", total_files: 1e308, processed_files: 1e308 }],
      },
      path: "",
      summary: `1e+21 batches · 0 ingested · -1 remaining · About ${Math.round(1e300 / 60)} min remaining`,
      rows: [["", "", "0 of ? sources · 0 ingested · 0 already indexed", null], ["", "", "0 of ? sources · 0 ingested · 0 already indexed", null],
        ["", "", `${1e308} of ${1e308} sources · 0 ingested · 0 already indexed · Estimating time remaining`, "100%"]],
      steps: "active - - -",
    },
    { name: "a snapshot that is not an object", snap: null, summary: READY, rows: [], steps: "- - - -" },
    { name: "jobs that are not a list", snap: { jobs: { 0: job({}) }, summary: "none" }, summary: READY, rows: [], steps: "- - - -" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openMonitor({ sink_status: { ok: c.snap } });
      const view = await drawn(page);
      assert.equal(view.path, c.path ?? "");
      assert.equal(view.summary, c.summary);
      assert.deepEqual(view.rows, c.rows);
      assert.equal(view.steps, c.steps);
      assert.equal(await page.locator("#sink-queue b").count(), 0);
      assert.equal(await count(page, "process_sink"), 0);
      assert.deepEqual(page.pageErrors, []);
      await closePage(page);
    });
  }
});

test("the queue follows each poll: rows are added, updated and removed", async () => {
  const page = await openMonitor({
    sink_status: [
      { ok: { jobs: [job({ name: "A" }), job({ name: "B" })] } },
      { ok: { jobs: [job({ name: "A", phase: "complete", status: "complete" })] } },
      { ok: { jobs: [] } },
    ],
  });
  assert.deepEqual((await drawn(page)).rows.map((r) => r[0]), ["A", "B"]);
  await tick(page, 1000);
  assert.deepEqual((await drawn(page)).rows.map((r) => r.slice(0, 2)), [["A", "Ready in archive"]]);
  await tick(page, 1000);
  assert.deepEqual((await drawn(page)).rows, []);
  await closePage(page);
});

test("the monitor polls only while shown, every 1000 ms, and never asks again before the last answer", async () => {
  const page = await openConnected({ sink_status: { defer: true } });
  await tick(page, 5000);
  assert.equal(await count(page, "sink_status"), 0);
  await page.click("#connected-monitor");
  await page.waitForFunction(() => window.__bridge.invocations("sink_status").length === 1);
  // The timer starts only once the first poll has answered.
  await tick(page, 3000);
  assert.equal(await count(page, "sink_status"), 1);
  const polls = async () => (await calls(page)).flatMap((c, i) => (c.command === "sink_status" ? [i] : []));
  await settle(page, (await polls())[0], { ok: { summary: { batches: 1 } } });
  await flush(page);
  await tick(page, 1000);
  assert.equal(await count(page, "sink_status"), 2);
  // However slow that answer is, the ticks meanwhile ask nothing, nor does the window showing
  // again (which otherwise asks at once).
  await tick(page, 10000);
  await page.evaluate(() => {
    window.__bridge.windowState({ hidden: true });
    window.__bridge.windowState({ hidden: false });
  });
  await flush(page);
  assert.equal(await count(page, "sink_status"), 2);
  // Its answer is drawn, and the next tick asks once more; a refusal ends the wait as well.
  await settle(page, (await polls())[1], { ok: { summary: { batches: 2 } } });
  await flush(page);
  assert.match((await drawn(page)).summary, /^2 batches/);
  await tick(page, 1000);
  assert.equal(await count(page, "sink_status"), 3);
  await tick(page, 3000);
  assert.equal(await count(page, "sink_status"), 3);
  await settle(page, (await polls())[2], { error: "The Sink is busy." });
  await flush(page);
  assert.equal(await textOf(page, "#sink-error"), "The Sink is busy.");
  await tick(page, 1000);
  assert.equal(await count(page, "sink_status"), 4);
  assert.deepEqual((await calls(page, "sink_status")).map((c) => c.args), Array(4).fill({ instancePath: "/home/ana/Tessary" }));
  await closePage(page);
});

test("the worker is started automatically once per drained queue", async (t) => {
  const queued = { ok: { summary: { batches: 1, queued: 1, running: 0 }, worker_running: false } };
  const cases = [
    { name: "queued work starts once", polls: [queued, queued, queued], starts: 1 },
    { name: "a flag counts like a count", polls: [{ ok: { summary: { queued: true } } }, queued], starts: 1 },
    { name: "a running worker is left alone", polls: [{ ok: { summary: { queued: 2 }, worker_running: true }}], starts: 0 },
    { name: "running work without a queue starts nothing", polls: [{ ok: { summary: { queued: 0, running: 1 } } }], starts: 0 },
    {
      name: "running work keeps the request; a drained queue allows the next start",
      polls: [queued, { ok: { summary: { running: 1 } } }, queued, { ok: { summary: { queued: false, running: 0 } } }, queued, queued],
      starts: 2,
    },
    { name: "a failed start lets the next poll try again", polls: [queued, queued, queued], process: [{ error: "no python" }, { ok: null }], starts: 2 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openMonitor({ sink_status: c.polls, process_sink: c.process ?? { ok: null } });
      for (let i = 1; i < c.polls.length + 2; i += 1) await tick(page, 1000);
      assert.equal(await count(page, "process_sink"), c.starts);
      await closePage(page);
    });
  }
});

test("automatic start messages and failures appear in the error line until the next poll replaces them", async (t) => {
  const queued = { ok: { summary: { queued: 1 } } };
  for (const [name, answer, shown, isError] of [
    ["started", { ok: null }, "Import worker started. Watching progress…", false],
    ["refused", { error: "Could not start the import worker: no venv" }, "Could not start the import worker: no venv", true],
    ["broken bridge", { throws: "x" }, "Could not start the import.", true],
  ]) {
    await t.test(name, async () => {
      const page = await openMonitor({ sink_status: [{ ok: {} }, queued, { ok: { worker_error: "disk full." } }], process_sink: { defer: true } });
      await tick(page, 1000);
      assert.equal(await page.locator("#sink-process").textContent(), "Processing…");
      assert.equal(await page.locator("#sink-process").isDisabled(), true);
      await settle(page, (await calls(page)).length - 1, answer);
      await flush(page);
      assert.equal(await textOf(page, "#sink-error"), shown);
      assert.equal((await lineColour(page)) === DANGER, isError);
      assert.equal(await page.locator("#sink-process").textContent(), "Process now");
      assert.equal(await page.locator("#sink-process").isEnabled(), true);
      await tick(page, 1000);
      assert.equal(await textOf(page, "#sink-error"), "The import worker stopped: disk full. Try Process now.");
      assert.equal(await lineColour(page), DANGER);
      await closePage(page);
    });
  }
});

test("Process now starts the worker even after an automatic start, then polls once", async () => {
  const page = await openMonitor({ sink_status: { ok: { summary: { queued: 1 } } }, process_sink: { ok: null } });
  assert.equal(await count(page, "process_sink"), 1);
  await page.click("#sink-process");
  await page.waitForFunction(() => window.__bridge.invocations("sink_status").length === 2);
  assert.deepEqual((await calls(page)).slice(-2).map((c) => [c.command, c.args]), [
    ["process_sink", { instancePath: "/home/ana/Tessary" }], ["sink_status", { instancePath: "/home/ana/Tessary" }],
  ]);
  await closePage(page);
});

test("a failed poll shows its reason, keeps the last queue and keeps polling", async (t) => {
  for (const [name, answer, shown] of [
    ["text", { error: "The import worker failed: <i>timeout</i>" }, "The import worker failed: <i>timeout</i>"],
    ["non-text", { reject: ["x"] }, "Could not read the import queue."],
  ]) {
    await t.test(name, async () => {
      const page = await openMonitor({ sink_status: [{ ok: { jobs: [job({ name: "Kept" })] } }, answer, { ok: { jobs: [] } }] });
      await tick(page, 1000);
      assert.equal(await textOf(page, "#sink-error"), shown);
      assert.deepEqual((await drawn(page)).rows.map((r) => r[0]), ["Kept"]);
      await tick(page, 1000);
      assert.equal(await textOf(page, "#sink-error"), "");
      assert.deepEqual((await drawn(page)).rows, []);
      await closePage(page);
    });
  }
});

test("dropped files are staged with their texts, the worker is started and the zone resets after 2600 ms", async () => {
  const page = await openMonitor({ stage_sink_files: { defer: true }, process_sink: { defer: true } });
  await emitDrag(page, { type: "enter" });
  assert.equal(await page.locator("#sink-drop.dragging").count(), 1);
  await emitDrag(page, { type: "over" });
  assert.equal(await page.locator("#sink-drop.dragging").count(), 1);
  await emitDrag(page, { type: "drop", paths: ["/tmp/empty.jpg", "/tmp/good.jpg"] });
  assert.equal(await textOf(page, "#sink-drop-title"), "2 files entering the pipeline…");
  assert.equal(await textOf(page, "#sink-drop-detail"), "Copying locally. Nothing is being uploaded.");
  assert.equal(await page.locator("#sink-drop.busy").count(), 1);
  const log = await calls(page);
  assert.deepEqual(log.at(-1), { command: "stage_sink_files", args: { instancePath: "/home/ana/Tessary", paths: ["/tmp/empty.jpg", "/tmp/good.jpg"] } });
  await settle(page, log.length - 1, {
    ok: { summary: { batches: 1, remaining_files: 1 }, staged_files: ["good.jpg"], stage_errors: ["/tmp/empty.jpg is empty.", "<img src=x>"] },
  });
  await flush(page);
  assert.equal(await textOf(page, "#sink-drop-title"), "1 file received");
  assert.equal(await textOf(page, "#sink-drop-detail"), "Watching them move through classification and indexing…");
  assert.equal(await textOf(page, "#sink-error"), "/tmp/empty.jpg is empty.\n<img src=x>");
  assert.equal(await page.locator("#sink-error img").count(), 0);
  assert.match((await drawn(page)).summary, /^1 batch · 0 ingested · 1 remaining/);
  assert.equal(await page.locator("#sink-drop.busy").count(), 1);
  await settle(page, (await calls(page)).length - 1, { ok: null });
  await flush(page);
  // The files left out stay named; the start's own message would hide them.
  assert.equal(await textOf(page, "#sink-error"), "/tmp/empty.jpg is empty.\n<img src=x>");
  assert.equal(await page.locator("#sink-drop.busy, #sink-drop.dragging").count(), 0);
  await setAnswer(page, "sink_status", { defer: true }); // keep polls from touching the texts
  await tick(page, 2599);
  assert.equal(await textOf(page, "#sink-drop-title"), "1 file received");
  await tick(page, 1);
  assert.equal(await textOf(page, "#sink-drop-title"), "Drop files into your local pipeline");
  assert.equal(await textOf(page, "#sink-drop-detail"), "Photos, documents, messages and supported exports stay on this computer.");
  await emitDrag(page, { type: "leave" });
  assert.equal(await page.locator("#sink-drop.dragging").count(), 0);
  await closePage(page);
});

test("a dropped path that is not UTF-8 reaches staging in its file URI form, untouched, and the answer's names read plainly", async () => {
  // The host reports such a path as a percent-encoded file URI and names it in messages with
  // U+FFFD for the bytes that are not text.
  const page = await openMonitor({
    stage_sink_files: { ok: { staged_files: ["caf\uFFFD cr\uFFFDme.txt"], stage_errors: ["Could not read /tmp/gone\uFFFD.txt: No such file or directory"] } },
    process_sink: { defer: true },
  });
  const paths = ["file:///tmp/caf%E9%20cr%E8me.txt", "file:///tmp/gone%FF.txt"];
  await emitDrag(page, { type: "drop", paths });
  await flush(page);
  assert.deepEqual((await calls(page, "stage_sink_files"))[0].args.paths, paths);
  assert.equal(await textOf(page, "#sink-drop-title"), "1 file received");
  assert.equal(await textOf(page, "#sink-error"), "Could not read /tmp/gone\uFFFD.txt: No such file or directory");
  await closePage(page);
});

test("each staging schedules its own reset; a later drop does not postpone an earlier one", async () => {
  const page = await openMonitor({ stage_sink_files: { ok: { staged_files: ["a"] } }, sink_status: { defer: true } });
  await emitDrag(page, { type: "drop", paths: ["/a"] });
  await flush(page);
  await tick(page, 1000);
  await emitDrag(page, { type: "drop", paths: ["/b", "/c"] });
  await flush(page);
  assert.equal(await textOf(page, "#sink-drop-title"), "1 file received");
  await tick(page, 1600);
  assert.equal(await textOf(page, "#sink-drop-title"), "Drop files into your local pipeline");
  assert.equal(await count(page, "stage_sink_files"), 2);
  assert.equal(await count(page, "process_sink"), 2);
  await closePage(page);
});

test("drops are staged on any screen while an installation is active, and only then", async (t) => {
  await t.test("connected screen of a local installation", async () => {
    const page = await openConnected({ stage_sink_files: { ok: { staged_files: ["x.jpg"] } } }, { saved: "https://h.example/", instance: LOCAL });
    await emitDrag(page, { type: "drop", paths: ["/x.jpg"] });
    await page.waitForFunction(() => window.__bridge.invocations("process_sink").length === 1);
    assert.deepEqual((await calls(page, "stage_sink_files"))[0].args, { instancePath: "/home/ana/Local", paths: ["/x.jpg"] });
    assert.equal(await count(page, "sink_status"), 0);
    await closePage(page);
  });
  await t.test("no installation active", async () => {
    const page = await openPage(browser, { waitFor: "welcome", answers: { target_url: { ok: null }, discover_local_instances: { ok: [] } } });
    await emitDrag(page, { type: "drop", paths: ["/x.jpg"] });
    await emitDrag(page, { type: "drop" });
    await emitDrag(page, null);
    await emitDrag(page, { type: "drop", paths: "not a list" });
    await flush(page);
    assert.deepEqual((await calls(page)).map((c) => c.command), ["target_url", "discover_local_instances"]);
    assert.deepEqual(page.pageErrors, []);
    await closePage(page);
  });
  await t.test("an empty drop on the monitor", async () => {
    const page = await openMonitor();
    await emitDrag(page, { type: "drop" });
    await emitDrag(page, { type: "drop", paths: [] });
    await flush(page);
    assert.equal(await count(page, "stage_sink_files"), 0);
    assert.equal(await textOf(page, "#sink-drop-title"), "Drop files into your local pipeline");
    await closePage(page);
  });
});

test("a refused staging shows its reason or the fallback and starts nothing", async (t) => {
  for (const [name, answer, shown] of [
    ["text", { error: "Could not copy /tmp/a.jpg into the Sink: no space" }, "Could not copy /tmp/a.jpg into the Sink: no space"],
    ["non-text", { reject: { code: 1 } }, "Could not add these files."],
  ]) {
    await t.test(name, async () => {
      const page = await openMonitor({ stage_sink_files: answer, sink_status: { defer: true } });
      await emitDrag(page, { type: "drop", paths: ["/tmp/a.jpg"] });
      await page.waitForFunction(() => document.getElementById("sink-error").textContent !== "");
      assert.equal(await textOf(page, "#sink-error"), shown);
      assert.equal(await textOf(page, "#sink-drop-title"), "1 file entering the pipeline…");
      assert.equal(await page.locator("#sink-drop.busy").count(), 0);
      assert.equal(await count(page, "process_sink"), 0);
      await tick(page, 2600);
      assert.equal(await textOf(page, "#sink-drop-title"), "Drop files into your local pipeline");
      await closePage(page);
    });
  }
});

test("the drop zone opens the Sink by click, Enter and Space", async () => {
  const page = await openMonitor({ open_sink: [{ ok: null }, { ok: null }, { throws: "x" }], sink_status: { defer: true } });
  await page.click("#sink-drop");
  await page.focus("#sink-drop");
  await page.keyboard.press("Enter");
  await page.keyboard.press(" ");
  await page.waitForFunction(() => window.__bridge.invocations("open_sink").length === 3);
  await page.waitForFunction(() => document.getElementById("sink-error").textContent !== "");
  assert.equal(await textOf(page, "#sink-error"), "Could not open the Sink.");
  assert.deepEqual((await calls(page, "open_sink")).map((c) => c.args), Array(3).fill({ instancePath: "/home/ana/Tessary" }));
  await page.click("#sink-open");
  await page.waitForFunction(() => window.__bridge.invocations("open_sink").length === 4);
  await closePage(page);
});

test("context cards and Open my portal resolve against the portal address", async (t) => {
  const cases = [
    {
      name: "a saved portal with a path",
      options: { saved: "https://home.example.net/portal/", instance: HOME },
      expect: ["https://home.example.net/portal/", "https://home.example.net/portal/store/?app=webmail",
        "https://home.example.net/portal/store/?app=whatsapp", "https://home.example.net/portal/store/?app=aplexp"],
      localStarts: 0,
    },
    {
      name: "a local-only installation starts its portal once",
      options: { saved: "https://h.example/", instance: LOCAL },
      expect: ["http://127.0.0.1:4567/", "http://127.0.0.1:4567/store/?app=webmail",
        "http://127.0.0.1:4567/store/?app=whatsapp", "http://127.0.0.1:4567/store/?app=aplexp"],
      localStarts: 1,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, {
        waitFor: "instances",
        answers: { target_url: { ok: null }, discover_local_instances: { ok: [c.options.instance] }, save_target_url: { ok: c.options.saved },
          sink_status: { ok: {} }, start_local_portal: { ok: "http://127.0.0.1:4567/" } },
      });
      await page.locator("#instance-list button").click();
      await page.click("#connected-monitor");
      await page.locator("#first-import.active").waitFor();
      await page.click("#sink-portal");
      await page.waitForFunction(() => window.__bridge.invocations("open_portal").length === 1);
      for (const [i, button] of ["Explore Inbox", "Explore WhatsApp", "Explore Apple Export"].entries()) {
        await page.getByRole("button", { name: button }).click();
        await page.waitForFunction((n) => window.__bridge.invocations("open_portal").length === n, i + 2);
      }
      assert.deepEqual((await calls(page, "open_portal")).map((x) => x.args.url), c.expect);
      assert.equal(await count(page, "start_local_portal"), c.localStarts);
      await closePage(page);
    });
  }
  await t.test("a failure lands in the monitor's error line", async () => {
    const page = await openMonitor({ open_portal: { reject: 0 }, sink_status: { defer: true } });
    await page.getByRole("button", { name: "Explore Inbox" }).click();
    await page.waitForFunction(() => document.getElementById("sink-error").textContent !== "");
    assert.equal(await textOf(page, "#sink-error"), "Could not open the portal.");
    assert.equal(await textOf(page, "#portal-error"), "");
    await closePage(page);
  });
});

test("Back stops the polling and returns to the screen the monitor was opened from", async () => {
  const page = await openMonitor({ sink_status: [{ ok: {} }, { defer: true }] });
  await tick(page, 1000);
  assert.equal(await count(page, "sink_status"), 2);
  await page.click("#sink-back");
  assert.equal(await page.evaluate(() => document.querySelector("section.screen.active").id), "connected");
  // A poll answered after leaving starts nothing and draws no message.
  await settle(page, (await calls(page)).length - 1, { ok: { summary: { queued: 1 }, worker_error: "gone." } });
  await tick(page, 5000);
  assert.equal(await count(page, "sink_status"), 2);
  assert.equal(await count(page, "process_sink"), 0);
  assert.equal(await textOf(page, "#sink-error"), "");
  // Opening it again polls again, and Back still knows the way.
  await page.click("#connected-monitor");
  await page.waitForFunction(() => window.__bridge.invocations("sink_status").length === 3);
  await page.click("#sink-back");
  assert.equal(await page.evaluate(() => document.querySelector("section.screen.active").id), "connected");
  await closePage(page);
});

test("messages from the user's own actions stay until their next action or a worker error", async (t) => {
  const clean = { ok: { summary: { batches: 1 } } };
  const stopped = { ok: { summary: { batches: 1 }, worker_error: "disk full." } };
  await t.test("staging problems outlive the start that follows and later polls", async () => {
    const page = await openMonitor({
      sink_status: clean,
      stage_sink_files: { ok: { staged_files: ["a.jpg"], stage_errors: ["/tmp/b.jpg is empty."] } },
      process_sink: { ok: null },
    });
    await emitDrag(page, { type: "drop", paths: ["/tmp/a.jpg", "/tmp/b.jpg"] });
    await page.waitForFunction(() => window.__bridge.invocations("process_sink").length === 1);
    await flush(page);
    await tick(page, 3000);
    assert.equal(await textOf(page, "#sink-error"), "/tmp/b.jpg is empty.");
    // The user's next press ends it.
    await page.click("#sink-open");
    await flush(page);
    assert.equal(await textOf(page, "#sink-error"), "");
    await closePage(page);
  });
  await t.test("a failed start after staging problems adds its reason below them", async () => {
    const page = await openMonitor({
      sink_status: clean,
      stage_sink_files: { ok: { staged_files: [], stage_errors: ["/tmp/b.jpg is empty."] } },
      process_sink: { error: "No worker." },
    });
    await emitDrag(page, { type: "drop", paths: ["/tmp/b.jpg"] });
    await page.waitForFunction(() => document.getElementById("sink-error").textContent.includes("No worker."));
    assert.equal(await textOf(page, "#sink-error"), "/tmp/b.jpg is empty.\nNo worker.");
    await closePage(page);
  });
  await t.test("Process now keeps its message until a worker error replaces it", async () => {
    const page = await openMonitor({ sink_status: [clean, clean, clean, clean, stopped], process_sink: { ok: null } });
    await page.click("#sink-process");
    await page.waitForFunction(() => window.__bridge.invocations("sink_status").length === 2);
    await flush(page);
    await tick(page, 2000);
    assert.equal(await textOf(page, "#sink-error"), "Import worker started. Watching progress…");
    const info = await lineColour(page);
    assert.notEqual(info, DANGER);
    await tick(page, 1000);
    assert.equal(await textOf(page, "#sink-error"), "The import worker stopped: disk full. Try Process now.");
    assert.equal(await lineColour(page), DANGER);
    await closePage(page);
  });
  await t.test("a refused Open Sink stays until the next press, which starts afresh", async () => {
    const page = await openMonitor({ sink_status: clean, open_sink: { error: "No file manager." }, process_sink: { defer: true } });
    await page.click("#sink-open");
    await flush(page);
    await tick(page, 2000);
    assert.equal(await textOf(page, "#sink-error"), "No file manager.");
    await page.click("#sink-process");
    assert.equal(await textOf(page, "#sink-error"), "");
    await closePage(page);
  });
});

test("a batch that finishes while the window is in the background notifies once", async (t) => {
  const running = (name) => job({ name, phase: "copying", status: "running", total_files: 2 });
  const done = (name) => job({ name, phase: "complete", status: "complete", processed_files: 2, total_files: 2, copied_files: 2 });
  const failed = (name) => job({ name, phase: "failed", status: "failed", error: "Holiday.zip is not a readable ZIP export." });
  const polls = [
    { ok: { jobs: [done("Earlier"), failed("Broken"), running("Holiday"), running("Chats")] } },
    { ok: { jobs: [done("Earlier"), failed("Broken"), done("Holiday"), running("Chats")] } },
    { ok: { jobs: [done("Earlier"), failed("Broken"), done("Holiday"), failed("Chats")] } },
    { ok: { jobs: [done("Earlier"), failed("Broken"), done("Holiday"), failed("Chats")] } },
  ];
  const unfocused = () => {
    document.hasFocus = () => false;
  };
  await t.test("in the background", async () => {
    const page = await openMonitor({ sink_status: polls });
    await page.evaluate(unfocused);
    await tick(page, 3000);
    assert.deepEqual((await calls(page, "notify")).map((c) => c.args), [
      { title: "Holiday is ready in your archive", body: "2 of 2 files · 2 ingested · 0 already indexed" },
      { title: "Chats needs attention", body: "Holiday.zip is not a readable ZIP export." },
    ]);
    await closePage(page);
  });
  await t.test("in front, nothing then or later", async () => {
    const page = await openMonitor({ sink_status: polls });
    await page.evaluate(() => {
      document.hasFocus = () => true;
    });
    await tick(page, 1000);
    await page.evaluate(unfocused);
    await tick(page, 2000);
    assert.deepEqual((await calls(page, "notify")).map((c) => c.args.title), ["Chats needs attention"]);
    await closePage(page);
  });
  await t.test("a refused notification changes nothing on the monitor", async () => {
    const page = await openMonitor({ sink_status: polls, notify: { error: "No notifications here." } });
    await page.evaluate(unfocused);
    await tick(page, 1000);
    assert.equal(await count(page, "notify"), 1);
    assert.equal(await textOf(page, "#sink-error"), "");
    assert.deepEqual(page.pageErrors, []);
    await closePage(page);
  });
});

test("files handed over before an installation is active wait for its import monitor", async (t) => {
  await t.test("counted, then staged once the chosen installation's monitor shows", async () => {
    const page = await openPage(browser, {
      waitFor: "instances",
      answers: { target_url: { ok: null }, discover_local_instances: { ok: [LOCAL] }, sink_status: { ok: {} }, stage_sink_files: { ok: { staged_files: ["a.jpg", "b.mp4"] } } },
    });
    assert.equal(await page.locator("#waiting-files").isVisible(), false);
    await emitDrag(page, { type: "drop", paths: ["/home/ana/a.jpg"] });
    assert.equal(await textOf(page, "#waiting-files"), "1 file is waiting to be imported. Choose your installation first.");
    await emitDrag(page, { type: "drop", paths: ["/home/ana/b.mp4", "/home/ana/a.jpg"] });
    assert.equal(await textOf(page, "#waiting-files"), "2 files are waiting to be imported. Choose your installation first.");
    assert.equal(await page.locator("#waiting-files").isVisible(), true);
    assert.equal(await count(page, "stage_sink_files"), 0);
    await page.click("#instances .instance-card");
    await page.locator("#first-import.active").waitFor();
    await page.waitForFunction(() => window.__bridge.invocations("stage_sink_files").length === 1);
    assert.deepEqual((await calls(page, "stage_sink_files"))[0].args, { instancePath: "/home/ana/Local", paths: ["/home/ana/a.jpg", "/home/ana/b.mp4"] });
    assert.equal(await page.locator("#waiting-files").isVisible(), false);
    // Back leads to the chosen installation's connected screen, and nothing is staged twice.
    await page.click("#sink-back");
    assert.equal(await page.evaluate(() => document.querySelector("section.screen.active").id), "connected");
    await page.click("#connected-monitor");
    await page.locator("#first-import.active").waitFor();
    assert.equal(await count(page, "stage_sink_files"), 1);
    await closePage(page);
  });
  await t.test("handed over while the start-up decision runs", async () => {
    const page = await openPage(browser, {
      answers: { target_url: { defer: true }, discover_local_instances: { ok: [HOME] }, sink_status: { ok: {} } },
    });
    await emitDrag(page, { type: "drop", paths: ["/home/ana/scan.pdf"] });
    assert.equal(await textOf(page, "#waiting-files"), "1 file is waiting to be imported. Choose your installation first.");
    await settle(page, 0, { ok: "https://home.example.net/" });
    await page.locator("#first-import.active").waitFor();
    await page.waitForFunction(() => window.__bridge.invocations("stage_sink_files").length === 1);
    assert.deepEqual((await calls(page, "stage_sink_files"))[0].args.paths, ["/home/ana/scan.pdf"]);
    await closePage(page);
  });
});

// ---- Progress of a staging, "Stop adding" and long lists of files left out ----------------

const indexOf = (page, command, nth = 0) =>
  page.evaluate(([c, n]) => window.__bridge.calls.map((call, i) => (call.command === c ? i : -1)).filter((i) => i >= 0)[n], [command, nth]);
const stagingView = (page) => page.evaluate(() => {
  const bar = document.getElementById("sink-staging-bar");
  return {
    shown: !document.getElementById("sink-staging").hidden,
    line: document.getElementById("sink-staging-line").textContent,
    now: bar.getAttribute("aria-valuenow"),
    max: bar.getAttribute("aria-valuemax"),
    width: bar.firstElementChild.style.width,
  };
});
const progress = (fields) => ({ state: "copying", files_added: 0, files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0, seconds_left: null, ...fields });

test("while files are copied the drop zone shows their progress by bytes, moving twice a second", async () => {
  const page = await openMonitor({
    stage_sink_files: { defer: true },
    process_sink: { defer: true },
    staging_progress: [
      { ok: progress({ state: "preparing" }) },
      { ok: progress({ files_done: 1, files_total: 6, bytes_done: 60e6, bytes_total: 120e6 }) },
      { ok: progress({ files_done: 3, files_total: 6, bytes_done: 90e6, bytes_total: 120e6, seconds_left: 95 }) },
      { ok: progress({ files_done: 1, files_total: 1, bytes_done: 1, bytes_total: 1 }) },
    ],
  });
  await emitDrag(page, { type: "drop", paths: ["/media/card/DCIM"] });
  // Before the files are counted the bar is shown without a value.
  assert.deepEqual(await stagingView(page), { shown: true, line: "", now: null, max: null, width: "0%" });
  assert.equal(await page.locator("#sink-stop").isVisible(), true);
  await tick(page, 500);
  assert.deepEqual(await stagingView(page), { shown: true, line: "", now: null, max: null, width: "0%" });
  await tick(page, 500);
  assert.deepEqual(await stagingView(page),
    { shown: true, line: "1 of 6 files · 60 MB of 120 MB", now: "60000000", max: "120000000", width: "50%" });
  assert.equal(await page.getAttribute("#sink-staging-bar", "role"), "progressbar");
  assert.equal(await page.getAttribute("#sink-staging-bar", "aria-valuemin"), "0");
  await tick(page, 500);
  assert.equal((await stagingView(page)).line, "3 of 6 files · 90 MB of 120 MB · About 2 min remaining");
  assert.equal((await stagingView(page)).width, "75%");
  await tick(page, 500);
  assert.equal((await stagingView(page)).line, "1 of 1 file · 1 byte of 1 byte");
  // The staging answers: the progress goes away and is no longer asked for.
  await settle(page, await indexOf(page, "stage_sink_files"), { ok: { staged_files: ["a.jpg"], stage_errors: [] } });
  await flush(page);
  assert.equal((await stagingView(page)).shown, false);
  assert.equal(await textOf(page, "#sink-drop-title"), "1 file received");
  const polls = await count(page, "staging_progress");
  await tick(page, 3000);
  assert.equal(await count(page, "staging_progress"), polls);
  await closePage(page);
});

test("sizes read in the desktop's decimal units", async () => {
  const sizes = [[999, "999 bytes"], [1000, "1.0 kB"], [1500, "1.5 kB"], [999_499, "999 kB"], [999_500, "1.0 MB"],
    [60e6, "60 MB"], [1.25e9, "1.3 GB"], [20e9, "20 GB"], [3e12, "3.0 TB"]];
  const page = await openMonitor({
    stage_sink_files: { defer: true },
    staging_progress: sizes.map(([bytes]) => ({ ok: progress({ files_total: 2, bytes_done: bytes, bytes_total: bytes }) })),
  });
  await emitDrag(page, { type: "drop", paths: ["/media/card"] });
  for (const [bytes, shown] of sizes) {
    await tick(page, 500);
    assert.equal((await stagingView(page)).line, `0 of 2 files · ${shown} of ${shown}`, String(bytes));
  }
  await closePage(page);
});

test("the time left is rounded to what people say: a few seconds, steps of 5 s, whole minutes", async () => {
  // 40 MB left at 20 MB/s is two seconds, never "About 1 min".
  const times = [[0, "A few seconds remaining"], [2, "A few seconds remaining"], [8, "A few seconds remaining"],
    [9.9, "A few seconds remaining"], [10, "About 10 seconds remaining"], [25, "About 25 seconds remaining"],
    [47, "About 45 seconds remaining"], [56, "About 55 seconds remaining"], [58, "About 1 min remaining"],
    [90, "About 2 min remaining"], [149, "About 2 min remaining"], [600, "About 10 min remaining"], [null, null]];
  const page = await openMonitor({
    stage_sink_files: { defer: true },
    staging_progress: times.map(([seconds]) => ({ ok: progress({ files_total: 2, bytes_done: 80e6, bytes_total: 120e6, seconds_left: seconds }) })),
  });
  await emitDrag(page, { type: "drop", paths: ["/media/card"] });
  for (const [seconds, shown] of times) {
    await tick(page, 500);
    assert.equal((await stagingView(page)).line, `0 of 2 files · 80 MB of 120 MB${shown ? ` · ${shown}` : ""}`, String(seconds));
  }
  await closePage(page);
});

test("the title counts the dropped paths until the staging has found the files in them", async () => {
  const page = await openMonitor({
    stage_sink_files: { defer: true },
    process_sink: { defer: true },
    staging_progress: [
      // The last run's final counts, before this staging has begun: not this drop's files.
      { ok: progress({ state: "done", files_added: 40, files_done: 40, files_total: 40 }) },
      { ok: progress({ state: "preparing" }) },
      { ok: progress({ files_total: 6, bytes_total: 120e6 }) },
      { ok: progress({ files_done: 4, files_total: 6, bytes_done: 80e6, bytes_total: 120e6 }) },
    ],
  });
  const title = () => textOf(page, "#sink-drop-title");
  await emitDrag(page, { type: "drop", paths: ["/media/card/DCIM"] });
  assert.equal(await title(), "1 file entering the pipeline…");
  await tick(page, 500);
  assert.equal(await title(), "1 file entering the pipeline…");
  await tick(page, 500);
  assert.equal(await title(), "1 file entering the pipeline…");
  await tick(page, 500);
  assert.equal(await title(), "6 files entering the pipeline…");
  await tick(page, 500);
  assert.equal(await title(), "6 files entering the pipeline…");
  assert.equal((await stagingView(page)).line, "4 of 6 files · 80 MB of 120 MB");
  // A second drop while the first is copying joins the same run; the host's total then grows.
  await emitDrag(page, { type: "drop", paths: ["/media/card/MISC", "/media/card/extra.jpg"] });
  await setAnswer(page, "staging_progress", { ok: progress({ state: "preparing", files_done: 6, files_total: 6 }) });
  await tick(page, 500);
  assert.equal(await title(), "6 files entering the pipeline…");
  await setAnswer(page, "staging_progress", { ok: progress({ files_done: 6, files_total: 9 }) });
  await tick(page, 500);
  assert.equal(await title(), "9 files entering the pipeline…");
  await settle(page, await indexOf(page, "stage_sink_files"), { ok: { staged_files: ["1", "2", "3", "4", "5", "6"] } });
  await flush(page);
  assert.equal(await title(), "6 files received");
  // The title the answer set is not turned back by the other staging's progress.
  await setAnswer(page, "staging_progress", { ok: progress({ files_done: 7, files_total: 9 }) });
  await tick(page, 500);
  assert.equal(await title(), "6 files received");
  await closePage(page);
});

test("a staging where every file was added before says nothing new came", async (t) => {
  const skipped = (n) => Array.from({ length: n }, (_, i) => ({ path: `/media/card/DCIM/IMG_${i}.JPG`, reason: "added_before" }));
  const IDLE = "Photos, documents, messages and supported exports stay on this computer.";
  const WATCHING = "Watching them move through classification and indexing…";
  const cases = [
    { name: "six files", answer: { staged_files: [], stage_errors: [], skipped: skipped(6) },
      title: "Nothing new: all 6 files were added before.", detail: IDLE },
    { name: "one file", answer: { staged_files: [], skipped: skipped(1) }, title: "Nothing new: the file was added before.", detail: IDLE },
    { name: "some left out for other reasons: not all were added before", answer: { staged_files: [], stage_errors: ["/media/card/x.jpg is empty."], skipped: skipped(2) },
      title: "0 files received", detail: IDLE },
    { name: "some new files beside them", answer: { staged_files: ["IMG_9.JPG"], skipped: skipped(5) }, title: "1 file received", detail: WATCHING },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openMonitor({ stage_sink_files: { ok: c.answer }, process_sink: { defer: true }, sink_status: { defer: true } });
      await emitDrag(page, { type: "drop", paths: ["/media/card/DCIM"] });
      await page.waitForFunction(() => window.__bridge.invocations("process_sink").length === 1);
      assert.equal(await textOf(page, "#sink-drop-title"), c.title);
      assert.equal(await textOf(page, "#sink-drop-detail"), c.detail);
      await closePage(page);
    });
  }
});

test("Stop adding asks the host to stop, and the zone says how many files were added", async (t) => {
  const cases = [
    { name: "some added", staged: ["a.jpg", "b.jpg"], final: { ok: progress({ state: "stopped", files_added: 2, files_total: 6 }) },
      title: "Stopped. 2 of 6 files were added.", detail: "Watching them move through classification and indexing…" },
    { name: "none added", staged: [], final: { ok: progress({ state: "stopped", files_added: 0, files_total: 40 }) },
      title: "Stopped. 0 of 40 files were added.", detail: "Photos, documents, messages and supported exports stay on this computer." },
    { name: "one file, not added", staged: [], final: { ok: progress({ state: "stopped", files_added: 0, files_total: 1 }) },
      title: "Stopped. 0 of 1 file was added.", detail: "Photos, documents, messages and supported exports stay on this computer." },
    { name: "counts from the last poll when the host cannot say", staged: ["a.jpg"], final: { error: "gone" },
      title: "Stopped. 1 of 9 files were added.", detail: "Watching them move through classification and indexing…" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openMonitor({
        stage_sink_files: { defer: true },
        process_sink: { ok: null },
        staging_progress: [{ ok: progress({ files_done: 1, files_total: 9, bytes_done: 5, bytes_total: 90 }) }, c.final],
        stop_staging: { ok: null },
      });
      await emitDrag(page, { type: "drop", paths: ["/media/card"] });
      await tick(page, 500);
      await page.click("#sink-stop");
      await flush(page);
      assert.equal(await count(page, "stop_staging"), 1);
      assert.equal(await page.locator("#sink-stop").isDisabled(), true);
      await settle(page, await indexOf(page, "stage_sink_files"), { ok: { staged_files: c.staged, stage_errors: [], stage_stopped: true } });
      await page.waitForFunction((title) => document.getElementById("sink-drop-title").textContent === title, c.title);
      assert.equal(await textOf(page, "#sink-drop-detail"), c.detail);
      assert.equal((await stagingView(page)).shown, false);
      await closePage(page);
    });
  }
  await t.test("a refused stop says why and can be tried again", async () => {
    const page = await openMonitor({ stage_sink_files: { defer: true }, stop_staging: { error: "The application is closing." } });
    await emitDrag(page, { type: "drop", paths: ["/media/card"] });
    await page.click("#sink-stop");
    await flush(page);
    assert.equal(await textOf(page, "#sink-error"), "The application is closing.");
    assert.equal(await page.locator("#sink-stop").isDisabled(), false);
    await closePage(page);
  });
});

test("two drops in a row share one progress until the second one answers", async () => {
  const page = await openMonitor({
    stage_sink_files: { defer: true },
    process_sink: { ok: null },
    staging_progress: { ok: progress({ files_done: 4, files_total: 10, bytes_done: 4000, bytes_total: 10000 }) },
  });
  await emitDrag(page, { type: "drop", paths: ["/media/card/DCIM"] });
  await emitDrag(page, { type: "drop", paths: ["/media/card/MISC"] });
  await tick(page, 500);
  assert.equal((await stagingView(page)).line, "4 of 10 files · 4.0 kB of 10 kB");
  await settle(page, await indexOf(page, "stage_sink_files", 0), { ok: { staged_files: ["a"], stage_errors: [] } });
  await flush(page);
  assert.equal((await stagingView(page)).shown, true);
  const polls = await count(page, "staging_progress");
  await tick(page, 500);
  assert.equal(await count(page, "staging_progress"), polls + 1);
  await settle(page, await indexOf(page, "stage_sink_files", 1), { ok: { staged_files: ["b"], stage_errors: [] } });
  await flush(page);
  assert.equal((await stagingView(page)).shown, false);
  await closePage(page);
});

test("a long list of files left out shows its first 20 lines and how many more", async (t) => {
  const messages = (n) => Array.from({ length: n }, (_, i) => `/media/card/link-${i} is a link; add the file it points to instead.`);
  for (const [n, expected] of [[20, messages(20).join("\n")], [21, `${messages(20).join("\n")}\nand 1 more`],
    [100000, `${messages(20).join("\n")}\nand 99980 more`]]) {
    await t.test(`${n} messages`, async () => {
      const page = await openMonitor({ stage_sink_files: { ok: { staged_files: ["a.jpg"], stage_errors: messages(n) } }, process_sink: { ok: null } });
      await emitDrag(page, { type: "drop", paths: ["/media/card"] });
      await page.waitForFunction(() => window.__bridge.invocations("process_sink").length === 1);
      await flush(page);
      assert.equal(await textOf(page, "#sink-error"), expected);
      await closePage(page);
    });
  }
});

test("a hidden window polls every 10 s, and at once and every second again when it shows", async (t) => {
  for (const [name, setter] of [
    ["the page's own visibility", (page, hidden) => page.evaluate((value) => {
      Object.defineProperty(document, "hidden", { value, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden)],
    ["the window's state from the host", (page, hidden) => page.evaluate((value) => window.__bridge.windowState({ hidden: value }), hidden)],
  ]) {
    await t.test(name, () => pollsWhileHidden((page, hidden) => setter(page, hidden)));
  }
});

async function pollsWhileHidden(setHiddenOn) {
  const page = await openMonitor();
  const setHidden = (hidden) => setHiddenOn(page, hidden);
  await tick(page, 1000);
  assert.equal(await count(page, "sink_status"), 2);
  await setHidden(true);
  await tick(page, 9999);
  assert.equal(await count(page, "sink_status"), 2);
  await tick(page, 1);
  assert.equal(await count(page, "sink_status"), 3);
  await tick(page, 5000);
  await setHidden(false);
  await flush(page);
  assert.equal(await count(page, "sink_status"), 4);
  await tick(page, 1000);
  assert.equal(await count(page, "sink_status"), 5);
  // Away from the monitor nothing polls, shown or hidden.
  await page.click("#sink-back");
  await setHidden(true);
  await setHidden(false);
  await tick(page, 20000);
  assert.equal(await count(page, "sink_status"), 5);
  await closePage(page);
}
