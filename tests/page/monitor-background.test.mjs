// The import monitor's background part with the fake bridge: memory card rows and their
// requests, a drop of a card's folder, watched folders, start at login, Quit, a host without
// any of these commands, and the part's accessibility and narrow layout.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { launchBrowser, openPage, closePage, calls, textOf, settle, setAnswer, emitDrag, flush } from "./helpers.mjs";

const require = createRequire(import.meta.url);
const axeSource = await readFile(require.resolve("axe-core/axe.min.js"), "utf8");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HOME = { path: "/home/ana/Tessary", name: "Tessary", siteUrl: "https://home.example.net/", configured: true, localOnly: false };
const INSTANCE = { instancePath: "/home/ana/Tessary" };
const count = (page, command) => page.evaluate((c) => window.__bridge.invocations(c).length, command);
const indexOf = (page, command, nth = 0) =>
  page.evaluate(([c, n]) => window.__bridge.calls.map((call, i) => (call.command === c ? i : -1)).filter((i) => i >= 0)[n], [command, nth]);
const argsOf = async (page, command) => (await calls(page, command)).map((c) => c.args);

async function tick(page, ms) {
  await page.clock.runFor(ms);
  await flush(page);
}

const card = (fields) => ({ id: "eos", name: "EOS_DIGITAL", path: "/media/ana/EOS_DIGITAL", new: 12, total: 340, when_inserted: "ask", import: null, ...fields });
const run = (fields) => ({ state: "copying", files_done: 0, files_total: 0, files_added: 0, message: null, not_copied: [], ...fields });
const FOLDERS = [{ path: "/home/ana/Pictures/Phone", missing: false }, { path: "/mnt/nas/Camera", missing: true }];

async function openConnected(answers = {}, { viewport, colorScheme, clock = true } = {}) {
  return openPage(browser, {
    clock,
    waitFor: "connected",
    viewport,
    colorScheme,
    answers: { target_url: { ok: "https://home.example.net/" }, discover_local_instances: { ok: [HOME] }, sink_status: { ok: {} }, ...answers },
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

// Each card row as its texts and states: name, counts, Import, progress, message, files not
// copied, the choice.
const cardView = (page) => page.evaluate(() => ({
  shown: !document.getElementById("monitor-cards").hidden,
  rows: [...document.querySelectorAll("#removable-list > li")].map((li) => {
    const shown = (selector) => (li.querySelector(selector).hidden ? null : li.querySelector(selector).textContent);
    const bar = li.querySelector(".removable-bar");
    const stop = li.querySelector(".removable-progress button");
    return {
      name: li.querySelector(".removable-name").textContent,
      counts: li.querySelector(".removable-count").textContent,
      importable: !li.querySelector(".removable-buttons .btn").disabled,
      progress: li.querySelector(".removable-progress").hidden ? null
        : [li.querySelector(".removable-line").textContent, bar.getAttribute("aria-valuenow"), bar.getAttribute("aria-valuemax"),
          bar.firstElementChild.style.width, stop.disabled ? "stop off" : "stop on"],
      message: shown(".removable-message"),
      notCopied: shown(".removable-not-copied"),
      choice: li.querySelector("select").value,
    };
  }),
}));
const idle = { importable: true, progress: null, message: null, notCopied: null, choice: "ask" };
const row = (fields) => ({ name: "EOS_DIGITAL", counts: "12 new of 340", ...idle, ...fields });

test("card rows show each card's name, new photos, import progress, message and files not copied", async (t) => {
  const missed = (n) => Array.from({ length: n }, (_, i) => `/media/ana/EOS_DIGITAL/DCIM/IMG_${i}.JPG`);
  const cases = [
    { name: "a card with new photos", cards: [card({})], rows: [row({})] },
    { name: "nothing new: Import is off", cards: [card({ new: 0, when_inserted: "nothing" })], rows: [row({ counts: "0 new of 340", importable: false, choice: "nothing" })] },
    {
      name: "copying: a bar by files and Stop adding",
      cards: [card({ when_inserted: "import", import: run({ files_done: 30, files_total: 120 }) })],
      rows: [row({ importable: false, choice: "import", progress: ["30 of 120 files copied", "30", "120", "25%", "stop on"] })],
    },
    {
      name: "stopping: Stop adding is off",
      cards: [card({ import: run({ state: "stopping", files_done: 1, files_total: 1 }) })],
      rows: [row({ importable: false, progress: ["1 of 1 file copied · Stopping…", "1", "1", "100%", "stop off"] })],
    },
    {
      name: "a card pulled out during its import: the sentence and the files left behind",
      cards: [card({ new: 2, import: run({ state: "removed", files_done: 4, files_total: 6, message: "EOS_DIGITAL was removed before every file was copied.", not_copied: missed(2) }) })],
      rows: [row({ counts: "2 new of 340", message: "EOS_DIGITAL was removed before every file was copied.",
        notCopied: `2 files were not copied:\n${missed(2).join("\n")}` })],
    },
    {
      name: "one file not copied, and a long list cut after 20",
      cards: [card({ import: run({ state: "done", not_copied: missed(1) }) }), card({ id: 7, name: "Phone", import: run({ state: "stopped", not_copied: missed(25) }) })],
      rows: [row({ notCopied: `1 file was not copied:\n${missed(1)[0]}` }),
        row({ name: "Phone", notCopied: `25 files were not copied:\n${missed(20).join("\n")}\nand 5 more` })],
    },
    {
      name: "odd answers: no id, no name, counts as text, an unknown choice, markup as text, the same card twice",
      cards: [null, "x", card({ id: "" }), card({ id: "a", name: null, new: "3", total: -1, when_inserted: "always", import: [] }),
        card({ id: "b", name: "<b>SD</b>", import: run({ files_done: 9, files_total: 0, not_copied: "all" }) }), card({ id: "a" })],
      rows: [row({ name: "Unnamed card", counts: "0 new of -1", importable: false }),
        row({ name: "<b>SD</b>", importable: false, progress: ["0 of 0 files copied", "0", "0", "0%", "stop on"] })],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openMonitor({ removable_cards: { ok: c.cards } });
      assert.deepEqual(await cardView(page), { shown: true, rows: c.rows });
      assert.equal(await page.locator("#removable-list b").count(), 0);
      assert.deepEqual(page.pageErrors, []);
      await closePage(page);
    });
  }
  for (const [name, answer] of [["no cards", { ok: [] }], ["not a list", { ok: { id: "eos" } }],
    ["the service is missing", { error: "The background service did not start." }], ["a broken bridge", { throws: "x" }]]) {
    await t.test(`${name}: no section, no message`, async () => {
      const page = await openMonitor({ removable_cards: answer });
      assert.deepEqual(await cardView(page), { shown: false, rows: [] });
      assert.equal(await textOf(page, "#sink-error"), "");
      await closePage(page);
    });
  }
});

test("cards are asked for at the monitor's pace, one question at a time, and rows follow each answer", async () => {
  const page = await openMonitor({ removable_cards: { defer: true } });
  assert.deepEqual(await argsOf(page, "removable_cards"), [INSTANCE]);
  await tick(page, 3000);
  assert.equal(await count(page, "removable_cards"), 1);
  assert.equal(await count(page, "sink_status"), 4);
  await settle(page, await indexOf(page, "removable_cards"), { ok: [card({}), card({ id: "phone", name: "Phone" })] });
  await flush(page);
  assert.deepEqual((await cardView(page)).rows.map((r) => r.name), ["EOS_DIGITAL", "Phone"]);
  // The row in focus stays the same element while later answers change it.
  await page.focus("#removable-list > li:nth-child(2) select");
  await setAnswer(page, "removable_cards", { ok: [card({ id: "phone", name: "Phone", new: 5 })] });
  await tick(page, 999);
  assert.equal(await count(page, "removable_cards"), 1);
  await tick(page, 1);
  assert.equal(await count(page, "removable_cards"), 2);
  assert.deepEqual((await cardView(page)).rows.map((r) => [r.name, r.counts]), [["Phone", "5 new of 340"]]);
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "SELECT");
  // A hidden window asks every 10 s, like the queue.
  await page.evaluate(() => window.__bridge.windowState({ hidden: true }));
  await tick(page, 9999);
  assert.equal(await count(page, "removable_cards"), 2);
  await tick(page, 1);
  assert.equal(await count(page, "removable_cards"), 3);
  // Away from the monitor nothing is asked.
  await page.evaluate(() => window.__bridge.windowState({ hidden: false }));
  await flush(page);
  const before = await count(page, "removable_cards");
  await page.click("#sink-back");
  await tick(page, 20000);
  assert.equal(await count(page, "removable_cards"), before);
  await closePage(page);
});

test("Import, Stop adding and Safe to remove ask for their card, and a refusal is said in its row", async (t) => {
  const problem = (page) => textOf(page, "#removable-list > li .removable-problem");
  await t.test("Import starts the card's import, whose progress the next answer shows", async () => {
    const page = await openMonitor({ removable_cards: { ok: [card({})] }, import_card: { defer: true } });
    await page.getByRole("button", { name: "Import from EOS_DIGITAL" }).click();
    assert.deepEqual(await argsOf(page, "import_card"), [{ id: "eos", ...INSTANCE }]);
    assert.equal((await cardView(page)).rows[0].importable, false);
    await settle(page, await indexOf(page, "import_card"), { ok: null });
    await flush(page);
    // Asked at once after the start, and the answer shows the import copying.
    await setAnswer(page, "removable_cards", { ok: [card({ import: run({ files_total: 10 }) })] });
    await tick(page, 1000);
    assert.deepEqual((await cardView(page)).rows[0].progress, ["0 of 10 files copied", "0", "10", "0%", "stop on"]);
    await closePage(page);
  });
  await t.test("an answer asked for before the start does not turn Import back on", async () => {
    const page = await openMonitor({ removable_cards: [{ ok: [card({})] }, { defer: true }], import_card: { ok: null } });
    await tick(page, 1000);
    const stale = await indexOf(page, "removable_cards", 1);
    await page.getByRole("button", { name: "Import from EOS_DIGITAL" }).click();
    await flush(page);
    await settle(page, stale, { ok: [card({})] });
    await flush(page);
    assert.equal((await cardView(page)).rows[0].importable, false);
    await setAnswer(page, "removable_cards", { ok: [card({ import: run({ state: "done" }) })] });
    await tick(page, 1000);
    assert.equal((await cardView(page)).rows[0].importable, true);
    await closePage(page);
  });
  await t.test("Stop adding stops the card's import", async () => {
    const page = await openMonitor({ removable_cards: { ok: [card({ import: run({ files_done: 2, files_total: 9 }) })] }, stop_card_import: { ok: null } });
    await setAnswer(page, "removable_cards", { ok: [card({ import: run({ state: "stopping", files_done: 3, files_total: 12 }) })] });
    await page.getByRole("button", { name: "Stop adding from EOS_DIGITAL" }).click();
    await flush(page);
    assert.deepEqual(await argsOf(page, "stop_card_import"), [{ id: "eos" }]);
    assert.deepEqual((await cardView(page)).rows[0].progress, ["3 of 12 files copied · Stopping…", "3", "12", "25%", "stop off"]);
    await closePage(page);
  });
  const refusals = [
    ["import_card", "Import from EOS_DIGITAL", { error: "The archive folder is not mounted." }, "The archive folder is not mounted.", []],
    ["import_card", "Import from EOS_DIGITAL", { throws: "x" }, "Could not start importing from this card.", []],
    ["stop_card_import", "Stop adding from EOS_DIGITAL", { reject: 3 }, "Could not stop this import.", [run({ files_total: 9 })]],
    ["remove_card", "Safe to remove EOS_DIGITAL", { error: "EOS_DIGITAL is still in use; close the files open on it and try again." },
      "EOS_DIGITAL is still in use; close the files open on it and try again.", []],
    ["remove_card", "Safe to remove EOS_DIGITAL", { reject: null }, "Could not make this card safe to remove.", []],
  ];
  for (const [command, control, answer, shown, running] of refusals) {
    await t.test(`${command} refused: ${shown}`, async () => {
      const page = await openMonitor({ removable_cards: { ok: [card({ import: running[0] ?? null })] }, [command]: answer });
      await page.getByRole("button", { name: control }).click();
      await page.waitForFunction(() => document.querySelector("#removable-list .removable-problem").textContent !== "");
      assert.equal(await problem(page), shown);
      assert.equal(await page.getByRole("button", { name: control }).isEnabled(), true);
      assert.equal(await textOf(page, "#sink-error"), "");
      // The next request on the row starts afresh.
      await setAnswer(page, command, { defer: true });
      await page.getByRole("button", { name: control }).click();
      assert.equal(await problem(page), "");
      await closePage(page);
    });
  }
  await t.test("a card made safe to remove says so until its row goes", async () => {
    const page = await openMonitor({ removable_cards: [{ ok: [card({})] }, { ok: [card({})] }, { ok: [] }], remove_card: { ok: null } });
    await page.getByRole("button", { name: "Safe to remove EOS_DIGITAL" }).click();
    await page.waitForFunction(() => window.__bridge.invocations("removable_cards").length === 2);
    await flush(page);
    assert.deepEqual(await argsOf(page, "remove_card"), [{ id: "eos" }]);
    assert.equal(await problem(page), "EOS_DIGITAL is safe to remove now.");
    await tick(page, 1000);
    assert.deepEqual(await cardView(page), { shown: false, rows: [] });
    await closePage(page);
  });
});

test("the choice for a card's insertion is saved, kept over older answers, and put back when refused", async (t) => {
  await t.test("saved with the installation", async () => {
    const page = await openMonitor({ removable_cards: [{ ok: [card({})] }, { defer: true }], set_card_choice: { defer: true } });
    const choice = page.getByLabel("When this card is inserted:");
    assert.deepEqual(await choice.evaluate((el) => [...el.options].map((o) => [o.value, o.textContent])),
      [["ask", "Ask"], ["import", "Import new photos"], ["nothing", "Do nothing"]]);
    await tick(page, 1000);
    const stale = await indexOf(page, "removable_cards", 1);
    await choice.selectOption("import");
    assert.deepEqual(await argsOf(page, "set_card_choice"), [{ id: "eos", choice: "import", ...INSTANCE }]);
    // A poll asked before the choice answers with the old one; the choice the user made stays.
    await settle(page, stale, { ok: [card({ when_inserted: "ask" })] });
    await flush(page);
    assert.equal(await choice.inputValue(), "import");
    await settle(page, await indexOf(page, "set_card_choice"), { ok: null });
    await flush(page);
    assert.equal(await choice.inputValue(), "import");
    // An answer asked for after the save is the service's word again.
    await settle(page, await indexOf(page, "removable_cards", 2), { ok: [card({ when_inserted: "nothing" })] });
    await flush(page);
    assert.equal(await choice.inputValue(), "nothing");
    await closePage(page);
  });
  await t.test("refused", async () => {
    const page = await openMonitor({ removable_cards: { ok: [card({ when_inserted: "nothing" })] }, set_card_choice: { error: "Could not save your settings: disk full." } });
    const choice = page.getByLabel("When this card is inserted:");
    await choice.selectOption("import");
    await page.waitForFunction(() => document.querySelector("#removable-list .removable-problem").textContent !== "");
    assert.equal(await textOf(page, "#removable-list .removable-problem"), "Could not save your settings: disk full.");
    assert.equal(await choice.inputValue(), "nothing");
    await closePage(page);
  });
});

test("a drop of a card's folder shows the card's row instead of staging the folder", async (t) => {
  const cards = { ok: [card({}), card({ id: "phone", name: "Phone", path: "/media/ana/PHONE" })] };
  const shownRow = (page) => page.evaluate(() => {
    const li = document.querySelector("#removable-list > li.is-shown");
    return li && { name: li.querySelector(".removable-name").textContent, focused: document.activeElement === li };
  });
  const cases = [
    { name: "the card's mount root", paths: ["/media/ana/PHONE"], shown: "Phone" },
    { name: "the mount root with its final slash", paths: ["/media/ana/EOS_DIGITAL/"], shown: "EOS_DIGITAL" },
    { name: "a folder on the card is staged", paths: ["/media/ana/EOS_DIGITAL/DCIM"], staged: true },
    { name: "the card with another file is staged", paths: ["/media/ana/EOS_DIGITAL", "/home/ana/a.jpg"], staged: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openMonitor({ removable_cards: cards, stage_sink_files: { defer: true } });
      await emitDrag(page, { type: "drop", paths: c.paths });
      await flush(page);
      assert.equal(await count(page, "stage_sink_files"), c.staged ? 1 : 0);
      assert.deepEqual(await shownRow(page), c.staged ? null : { name: c.shown, focused: true });
      if (!c.staged) {
        assert.equal(await textOf(page, "#sink-drop-title"), "Drop files into your local pipeline");
        await tick(page, 4000);
        assert.equal(await shownRow(page), null);
      }
      await closePage(page);
    });
  }
  await t.test("a start with a card's mount point, before an installation is active", async () => {
    const page = await openPage(browser, {
      answers: { target_url: { defer: true }, discover_local_instances: { ok: [HOME] }, sink_status: { ok: {} }, removable_cards: cards },
    });
    await emitDrag(page, { type: "drop", paths: ["/media/ana/EOS_DIGITAL"] });
    assert.equal(await textOf(page, "#waiting-files"), "1 file is waiting to be imported. Choose your installation first.");
    await settle(page, 0, { ok: "https://home.example.net/" });
    await page.locator("#first-import.active").waitFor();
    await page.waitForFunction(() => document.querySelector("#removable-list > li.is-shown") !== null);
    assert.deepEqual(await shownRow(page), { name: "EOS_DIGITAL", focused: true });
    assert.equal(await count(page, "stage_sink_files"), 0);
    assert.equal(await page.locator("#waiting-files").isVisible(), false);
    await closePage(page);
  });
  await t.test("on another screen the monitor opens at the card", async () => {
    const page = await openConnected({ removable_cards: cards });
    await emitDrag(page, { type: "drop", paths: ["/media/ana/PHONE"] });
    await page.locator("#first-import.active").waitFor();
    await flush(page);
    assert.deepEqual(await shownRow(page), { name: "Phone", focused: true });
    assert.equal(await count(page, "stage_sink_files"), 0);
    await closePage(page);
  });
  await t.test("while the cards are not known yet the drop waits for them", async () => {
    const page = await openConnected({ removable_cards: { defer: true }, stage_sink_files: { ok: { staged_files: ["DCIM"] } } });
    await emitDrag(page, { type: "drop", paths: ["/media/ana/OTHER"] });
    await flush(page);
    assert.equal(await count(page, "stage_sink_files"), 0);
    await settle(page, await indexOf(page, "removable_cards"), cards);
    await page.waitForFunction(() => window.__bridge.invocations("stage_sink_files").length === 1);
    assert.deepEqual(await argsOf(page, "stage_sink_files"), [{ ...INSTANCE, paths: ["/media/ana/OTHER"] }]);
    await closePage(page);
  });
});

// ---- Watched folders, start at login and Quit ---------------------------------------------

const folderView = (page) => page.evaluate(() => ({
  shown: !document.getElementById("monitor-background").hidden,
  rows: [...document.querySelectorAll("#watched-list > li")].map((li) =>
    [li.querySelector(".watched-path").textContent, li.querySelector(".watched-missing")?.textContent ?? null, li.querySelector("button").getAttribute("aria-label")]),
  empty: !document.getElementById("watched-empty").hidden,
  problem: document.getElementById("background-error").textContent,
}));
const DRAWN = [["/home/ana/Pictures/Phone", null, "Stop watching /home/ana/Pictures/Phone"], ["/mnt/nas/Camera", "Missing", "Stop watching /mnt/nas/Camera"]];

test("watched folders are listed, a missing one marked and kept, and folders are added and removed", async (t) => {
  await t.test("listed", async () => {
    const page = await openMonitor({ watched_folders: { ok: [...FOLDERS, { path: 3 }, null] } });
    assert.deepEqual(await folderView(page), { shown: true, rows: DRAWN, empty: false, problem: "" });
    assert.deepEqual(await argsOf(page, "watched_folders"), [{}]);
    await setAnswer(page, "watched_folders", { ok: [] });
    await tick(page, 1000);
    assert.deepEqual(await folderView(page), { shown: true, rows: [], empty: true, problem: "" });
    assert.equal(await textOf(page, "#watched-empty"), "No folder is watched yet.");
    await closePage(page);
  });
  const cases = [
    { name: "the chooser answers a folder", chooser: { ok: "/home/ana/Scans" }, saves: [[...FOLDERS.map((f) => f.path), "/home/ana/Scans"]],
      rows: [...DRAWN, ["/home/ana/Scans", null, "Stop watching /home/ana/Scans"]], problem: "" },
    { name: "the chooser is cancelled", chooser: { ok: null }, saves: [], rows: DRAWN, problem: "" },
    { name: "the chooser cannot open here", chooser: { error: "Choosing a folder needs the Tessary Desktop window." }, saves: [], rows: DRAWN,
      problem: "Choosing a folder needs the Tessary Desktop window." },
    { name: "a folder already watched", chooser: { ok: "/mnt/nas/Camera/" }, saves: [], rows: DRAWN, problem: "/mnt/nas/Camera/ is already watched." },
    { name: "the save is refused", chooser: { ok: "/home/ana/Scans" }, save: { error: "Could not save your settings: disk full." },
      saves: [[...FOLDERS.map((f) => f.path), "/home/ana/Scans"]], rows: DRAWN, problem: "Could not save your settings: disk full." },
    { name: "the save fails without a sentence", chooser: { ok: "/home/ana/Scans" }, save: { throws: "x" },
      saves: [[...FOLDERS.map((f) => f.path), "/home/ana/Scans"]], rows: DRAWN, problem: "Could not add this folder." },
  ];
  for (const c of cases) {
    await t.test(`Add folder…: ${c.name}`, async () => {
      const saved = [...FOLDERS, { path: "/home/ana/Scans", missing: false }];
      const page = await openMonitor({ watched_folders: { ok: FOLDERS }, choose_folder: c.chooser, save_watched_folders: c.save ?? { ok: saved } });
      await page.getByRole("button", { name: "Add folder…" }).click();
      await page.waitForFunction(() => window.__bridge.invocations("choose_folder").length === 1);
      await flush(page);
      assert.deepEqual(await argsOf(page, "choose_folder"), [{}]);
      assert.deepEqual(await argsOf(page, "save_watched_folders"), c.saves.map((paths) => ({ paths, ...INSTANCE })));
      assert.deepEqual(await folderView(page), { shown: true, rows: c.rows, empty: false, problem: c.problem });
      assert.equal(await page.locator("#watched-add").isEnabled(), true);
      await closePage(page);
    });
  }
  await t.test("a folder is removed, a missing one too, and a poll asked before the save is not drawn", async () => {
    const page = await openMonitor({ watched_folders: [{ ok: FOLDERS }, { defer: true }], save_watched_folders: { ok: [FOLDERS[0]] } });
    await tick(page, 1000);
    const stale = await indexOf(page, "watched_folders", 1);
    await page.getByRole("button", { name: "Stop watching /mnt/nas/Camera" }).click();
    await flush(page);
    assert.deepEqual(await argsOf(page, "save_watched_folders"), [{ paths: ["/home/ana/Pictures/Phone"], ...INSTANCE }]);
    assert.deepEqual((await folderView(page)).rows, DRAWN.slice(0, 1));
    // The focus moves on from the button that is gone.
    assert.equal(await page.evaluate(() => document.activeElement.id), "watched-add");
    await settle(page, stale, { ok: FOLDERS });
    await flush(page);
    assert.deepEqual((await folderView(page)).rows, DRAWN.slice(0, 1));
    await closePage(page);
  });
});

test("start at login shows the host's setting and changes it", async (t) => {
  for (const [name, answer, shown, checked] of [["on", { ok: true }, true, true], ["off", { ok: false }, true, false],
    ["not a yes or no", { ok: "yes" }, false, false], ["refused", { error: "Command start_at_login not found" }, false, false]]) {
    await t.test(name, async () => {
      const page = await openMonitor({ watched_folders: { ok: [] }, start_at_login: answer });
      assert.equal(await page.getByRole("checkbox", { name: "Start Tessary Desktop when I log in" }).isVisible(), shown);
      assert.equal(await page.locator("#start-at-login").isChecked(), checked);
      await closePage(page);
    });
  }
  await t.test("turned on and off", async () => {
    const page = await openMonitor({ watched_folders: { ok: [] }, start_at_login: { ok: false }, set_start_at_login: { ok: null } });
    const box = page.getByRole("checkbox", { name: "Start Tessary Desktop when I log in" });
    await box.check();
    await flush(page);
    await box.uncheck();
    await flush(page);
    assert.deepEqual(await argsOf(page, "set_start_at_login"), [{ enabled: true }, { enabled: false }]);
    await closePage(page);
  });
  await t.test("a refusal puts it back and says why", async () => {
    const page = await openMonitor({ watched_folders: { ok: [] }, start_at_login: { ok: true }, set_start_at_login: [{ error: "Could not remove ~/.config/autostart/org.tessary.Desktop.desktop: Permission denied" }, { reject: 0 }] });
    const box = page.getByRole("checkbox", { name: "Start Tessary Desktop when I log in" });
    await box.click();
    await flush(page);
    assert.equal(await box.isChecked(), true);
    assert.equal((await folderView(page)).problem, "Could not remove ~/.config/autostart/org.tessary.Desktop.desktop: Permission denied");
    await box.click();
    await flush(page);
    assert.equal(await box.isChecked(), true);
    assert.equal((await folderView(page)).problem, "Could not change whether Tessary Desktop starts when you log in.");
    await closePage(page);
  });
});

test("Quit asks the host to quit, and a refusal says why", async (t) => {
  await t.test("quits", async () => {
    const page = await openMonitor({ watched_folders: { ok: [] }, quit: { defer: true } });
    assert.match(await textOf(page, "#background-note"), /keeps importing after you close its window\. “Quit” stops it/);
    await page.getByRole("button", { name: "Quit" }).click();
    assert.deepEqual(await argsOf(page, "quit"), [{}]);
    assert.equal(await page.getByRole("button", { name: "Quit" }).isDisabled(), true);
    await closePage(page);
  });
  await t.test("refused", async () => {
    const page = await openMonitor({ watched_folders: { ok: [] }, quit: [{ error: "The background service did not answer." }, { throws: "x" }] });
    await page.getByRole("button", { name: "Quit" }).click();
    await flush(page);
    assert.equal((await folderView(page)).problem, "The background service did not answer.");
    await page.getByRole("button", { name: "Quit" }).click();
    await flush(page);
    assert.equal((await folderView(page)).problem, "Could not quit Tessary Desktop.");
    assert.equal(await page.getByRole("button", { name: "Quit" }).isEnabled(), true);
    await closePage(page);
  });
});

test("a host without the background commands shows the monitor exactly as before, with no message", async () => {
  const missing = Object.fromEntries(["removable_cards", "watched_folders", "start_at_login", "import_card", "stop_card_import", "set_card_choice",
    "remove_card", "save_watched_folders", "set_start_at_login", "choose_folder", "quit"].map((name) => [name, { error: `Command ${name} not found` }]));
  const page = await openMonitor({
    ...missing,
    sink_status: { ok: { sink_path: "/home/ana/Tessary/Sink", jobs: [{ name: "Holiday", kind: "photos", phase: "received", status: "queued" }] } },
    stage_sink_files: { ok: { staged_files: ["EOS_DIGITAL"] } },
  });
  const view = () => page.evaluate(() => ({
    cards: document.getElementById("monitor-cards").hidden,
    background: document.getElementById("monitor-background").hidden,
    error: document.getElementById("sink-error").textContent,
    path: document.getElementById("sink-path").textContent,
    queue: [...document.querySelectorAll("#sink-queue .job-name")].map((el) => el.textContent),
  }));
  const expected = { cards: true, background: true, error: "", path: "/home/ana/Tessary/Sink", queue: ["Holiday"] };
  assert.deepEqual(await view(), expected);
  await tick(page, 3000);
  assert.deepEqual(await view(), expected);
  assert.equal(await count(page, "sink_status"), 4);
  // A card's folder dropped there is staged, as it always was.
  await emitDrag(page, { type: "drop", paths: ["/media/ana/EOS_DIGITAL"] });
  await page.waitForFunction(() => window.__bridge.invocations("stage_sink_files").length === 1);
  assert.deepEqual(await argsOf(page, "stage_sink_files"), [{ ...INSTANCE, paths: ["/media/ana/EOS_DIGITAL"] }]);
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
});

// ---- Accessibility and layout -------------------------------------------------------------

const FULL = {
  sink_status: { ok: { sink_path: "/home/ana/Tessary/Sink" } },
  removable_cards: { ok: [card({ when_inserted: "import", import: run({ files_done: 30, files_total: 120 }) }),
    card({ id: "phone", name: "A very long card name that keeps going without end", path: "/media/ana/PHONE", new: 0, total: 1,
      import: run({ state: "removed", message: "A very long card name was removed before every file was copied.", not_copied: ["/media/ana/PHONE/DCIM/100APPLE/IMG_0001_WITH_A_LONG_NAME.HEIC"] }) })] },
  watched_folders: { ok: [...FOLDERS, { path: "/home/ana/a/folder/with/a/very/long/path/that/does/not/break/anywhere/naturally", missing: false }] },
  start_at_login: { ok: true },
  remove_card: { error: "EOS_DIGITAL is still in use; close the files open on it and try again." },
};

test("the background part has no serious accessibility violations, light or dark, and names every control", async (t) => {
  for (const colorScheme of ["light", "dark"]) {
    await t.test(colorScheme, async () => {
      // Real timers: axe waits on them.
      const page = await openMonitor(FULL, { colorScheme, clock: false });
      await page.getByRole("button", { name: "Safe to remove EOS_DIGITAL" }).click();
      await page.waitForFunction(() => document.querySelector("#removable-list .removable-problem").textContent !== "");
      await page.evaluate(axeSource);
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
      const serious = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      assert.deepEqual(serious, []);
      const unnamed = await page.evaluate(() => [...document.querySelectorAll("#monitor-cards button, #monitor-cards select, #monitor-background button, #monitor-background input")]
        .filter((el) => !(el.getAttribute("aria-label") || (el.labels && el.labels.length > 0) || el.textContent.trim())).map((el) => el.outerHTML));
      assert.deepEqual(unnamed, []);
      await closePage(page);
    });
  }
});

test("at 360 px wide nothing in the background part overflows", async () => {
  const page = await openMonitor(FULL, { viewport: { width: 360, height: 800 } });
  const overflow = await page.evaluate(() => {
    const right = document.documentElement.clientWidth;
    const wide = [...document.querySelectorAll("#monitor-cards *, #monitor-background *")]
      .filter((el) => el.getClientRects().length > 0 && el.getBoundingClientRect().right > right + 0.5)
      .map((el) => el.className || el.tagName);
    return { page: document.documentElement.scrollWidth > right, wide };
  });
  assert.deepEqual(overflow, { page: false, wide: [] });
  await closePage(page);
});
