// Files whose content was already added: the staging answer's `skipped` list becomes one line
// with "Add them anyway", which stages exactly those files once more without the check; the
// history's own trouble is said with the staging's other messages.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, closePage, calls, textOf, emitDrag, flush, setAnswer } from "./helpers.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HOME = { path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://home.example.net/", configured: true, localOnly: false };

async function openMonitor(answers) {
  const page = await openPage(browser, {
    waitFor: "connected",
    answers: { target_url: { ok: "https://home.example.net/" }, discover_local_instances: { ok: [HOME] }, sink_status: { ok: {} }, process_sink: { ok: null }, ...answers },
  });
  await page.click("#connected-monitor");
  await page.locator("#first-import.active").waitFor();
  return page;
}

const line = (page) => page.evaluate(() => {
  const element = document.getElementById("sink-skipped");
  return element.hidden ? null : element.textContent.replace(/\s+/g, " ").trim();
});

async function drop(page, paths) {
  const before = (await calls(page, "stage_sink_files")).length;
  await emitDrag(page, { type: "drop", paths });
  await page.waitForFunction((n) => window.__bridge.invocations("process_sink").length > 0 &&
    window.__bridge.invocations("stage_sink_files").length > n, before);
  await flush(page);
}

test("skipped files show one line, and Add them anyway stages exactly those files again", async () => {
  const page = await openMonitor({
    stage_sink_files: {
      ok: {
        staged_files: ["c.jpg"],
        stage_errors: [],
        skipped: [
          { path: "/card/DCIM/a.jpg", reason: "added_before" },
          { path: "file:///card/caf%E9.jpg", reason: "waiting_in_sink" },
          { path: "/card/DCIM/a-copy.jpg", reason: "same_in_drop" },
        ],
      },
    },
  });
  assert.equal(await line(page), null);
  await drop(page, ["/card/DCIM/a.jpg", "file:///card/caf%E9.jpg", "/card/DCIM/a-copy.jpg", "/card/DCIM/c.jpg"]);
  assert.equal(await line(page), "3 files were already added before. Add them anyway");
  assert.equal(await textOf(page, "#sink-drop-title"), "1 file received");

  await setAnswer(page, "stage_sink_files", { ok: { staged_files: ["a-2.jpg", "caf\uFFFD-2.jpg", "a-copy-2.jpg"], stage_errors: [] } });
  await page.click("#sink-add-anyway");
  assert.equal(await line(page), null); // gone at once, so it cannot be pressed twice
  await page.waitForFunction(() => window.__bridge.invocations("stage_sink_files").length === 2);
  await flush(page);
  assert.deepEqual((await calls(page, "stage_sink_files"))[1].args, {
    instancePath: "/home/ana/Tessary",
    paths: ["/card/DCIM/a.jpg", "file:///card/caf%E9.jpg", "/card/DCIM/a-copy.jpg"],
    addAnyway: true,
  });
  assert.equal(await line(page), null);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});

test("the line counts one file in the singular, leaves out what is no path, and a new drop clears it", async () => {
  const page = await openMonitor({
    stage_sink_files: { ok: { staged_files: [], stage_errors: [], skipped: [{ path: "/a.jpg", reason: "added_before" }, { reason: "added_before" }, "x", null] } },
  });
  await drop(page, ["/a.jpg"]);
  assert.equal(await line(page), "1 file was already added before. Add them anyway");
  await setAnswer(page, "stage_sink_files", { defer: true });
  await emitDrag(page, { type: "drop", paths: ["/b.jpg"] });
  await flush(page);
  assert.equal(await line(page), null);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});

test("an unreadable history is said with the files left out, and nothing is skipped", async () => {
  const page = await openMonitor({
    stage_sink_files: {
      ok: {
        staged_files: ["a.jpg"],
        stage_errors: ["/card/empty.jpg is empty."],
        import_history_error: "The import history could not be read; files may be added twice.",
      },
    },
  });
  await drop(page, ["/card/a.jpg", "/card/empty.jpg"]);
  assert.equal(await textOf(page, "#sink-error"),
    "/card/empty.jpg is empty.\nThe import history could not be read; files may be added twice.");
  assert.equal(await line(page), null);
  await closePage(page);
});
