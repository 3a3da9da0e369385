// Shared by the page tests, the screenshot script and the soak measurement: launches Debian's
// Chromium through playwright-core (never a downloaded browser) and opens the built page
// (dist/index.html in the build folder, bundled from page/ by the tessary-page target) from
// file:// with a fake host bridge that records every command and answers as the caller says.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { fileURLToPath, pathToFileURL } from "node:url";
import path from "node:path";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
// The page the build bundled: in $TESSARY_BUILD_DIR when set, else in the repository's build/.
// TESSARY_PAGE_FILE points the tests at another copy of the page (for example a patched one).
export const pageFile = process.env.TESSARY_PAGE_FILE ||
  path.join(process.env.TESSARY_BUILD_DIR || path.join(repoRoot, "build"), "dist/index.html");
if (!existsSync(pageFile)) {
  throw new Error(`${pageFile} is missing: build the page first (cmake --build build --target tessary-page)`);
}
export const pageUrl = pathToFileURL(pageFile).href;

// The pseudo translation the build makes from the current texts (po/pseudo-locale.py), in the
// form the host's `translations` command answers: every text wrapped in ⟦ ⟧, accented, longer.
export function pseudoCatalog() {
  const file = path.join(process.env.TESSARY_BUILD_DIR || path.join(repoRoot, "build"), "locale/en@pseudo.json");
  if (!existsSync(file)) throw new Error(`${file} is missing: build the translations first (cmake --build build --target translations)`);
  return JSON.parse(readFileSync(file, "utf8"));
}

// The catalog the native side hands the page under `language`, asked of the real runner with that
// language's locale, as the application would at start.
export function nativeCatalog(language, locale) {
  const runner = path.join(process.env.TESSARY_BUILD_DIR || path.join(repoRoot, "build"), "tessary-commands");
  const answer = execFileSync(runner, [], {
    input: '{"command":"translations","args":{}}\n',
    env: { ...process.env, LANGUAGE: language, LANG: locale, LC_ALL: "" },
    encoding: "utf8",
  });
  const line = JSON.parse(answer.split("\n")[0]);
  if (!line.ok || Object.keys(line.ok.messages || {}).length === 0) {
    throw new Error(`no ${language} catalog from ${runner}: ${answer.slice(0, 200)}`);
  }
  return line.ok;
}

export const CHROMIUM = process.env.TESSARY_CHROMIUM || "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Playwright gives every launch a fresh temporary user-data-dir of its own.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

// Runs in the page before its own script. Answer forms, per command:
//   {ok: value}            resolve with value
//   {error: "text"}        reject with that text
//   {reject: value}        reject with any other value (a non-text rejection)
//   {throws: "message"}    reject with an Error, as a broken bridge would
//   {defer: true}          stay pending until the test calls __bridge.settle(index, answer)
// A list of answers is used one per call, the last one repeating. Unlisted commands resolve null.
// `translations` (the page's catalog, asked once at start) is counted apart from `calls`, so
// the other commands keep their places in it.
function installFakeBridge(options) {
  const state = {
    calls: [],
    translationRequests: 0,
    answers: options.answers || {},
    deferred: new Map(),
    listeners: [],
    windowListeners: [],
  };
  const settleWith = (answer, resolve, reject) => {
    if (answer === undefined || answer === null) return resolve(null);
    if ("ok" in answer) return resolve(answer.ok);
    if ("error" in answer) return reject(answer.error);
    if ("reject" in answer) return reject(answer.reject);
    if ("throws" in answer) return reject(new Error(answer.throws));
    return resolve(null);
  };
  state.settle = (index, answer) => {
    const pending = state.deferred.get(index);
    if (!pending) throw new Error(`call ${index} is not pending`);
    state.deferred.delete(index);
    settleWith(answer, pending.resolve, pending.reject);
  };
  state.windowState = (event) => {
    for (const listener of state.windowListeners) listener(event);
  };
  state.emit = (event) => {
    for (const listener of state.listeners) listener(event);
  };
  state.invocations = (command) => state.calls.filter((c) => c.command === command);
  window.__bridge = state;
  if (options.noBridge) return;
  window.tessaryDesktop = {
    invoke(command, args) {
      if (command === "translations") {
        state.translationRequests += 1;
        const answer = state.answers.translations;
        return new Promise((resolve, reject) => settleWith(answer, resolve, reject));
      }
      const index = state.calls.length;
      state.calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
      let answer = state.answers[command];
      if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
      return new Promise((resolve, reject) => {
        if (answer && answer.defer) state.deferred.set(index, { resolve, reject });
        else settleWith(answer, resolve, reject);
      });
    },
    onDragDrop(listener) {
      state.listeners.push(listener);
    },
    onWindowState(listener) {
      state.windowListeners.push(listener);
    },
  };
}

// Opens the page in a fresh context. `translations` is the catalog the host answers (none: the
// fake bridge answers null, as an older host without the command would fail). `clock: true` installs Playwright's fake clock paused at
// a fixed time, so timers only run when the test advances them. `prepare(page)` runs before the
// page loads (to route its network, say).
export async function openPage(browser, { answers = {}, translations, noBridge = false, clock = false, colorScheme = "light",
  viewport = { width: 900, height: 900 }, waitFor, initScript, prepare } = {}) {
  const context = await browser.newContext({ colorScheme, viewport, reducedMotion: "reduce" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  page.pageErrors = errors;
  if (clock) {
    await page.clock.install({ time: new Date("2026-01-05T10:00:00Z") });
    await page.clock.pauseAt(new Date("2026-01-05T10:00:01Z"));
  }
  const allAnswers = translations === undefined ? answers : { ...answers, translations: { ok: translations } };
  await page.addInitScript(installFakeBridge, { answers: allAnswers, noBridge });
  if (initScript) await page.addInitScript(initScript);
  if (prepare) await prepare(page);
  await page.goto(pageUrl);
  if (waitFor) await page.locator(`#${waitFor}.active`).waitFor();
  return page;
}

export async function closePage(page) {
  await page.context().close();
}

export const calls = (page, command) =>
  page.evaluate((name) => window.__bridge.calls.filter((c) => !name || c.command === name), command);

export const setAnswer = (page, command, answer) =>
  page.evaluate(([name, value]) => {
    window.__bridge.answers[name] = value;
  }, [command, answer]);

export const settle = (page, index, answer) =>
  page.evaluate(([i, value]) => window.__bridge.settle(i, value), [index, answer]);

export const emitDrag = (page, event) => page.evaluate((e) => window.__bridge.emit(e), event);

export const activeScreen = (page) => page.evaluate(() => document.querySelector("section.screen.active").id);

export const textOf = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);

// Lets pending promise chains in the page settle: a few round trips into the page.
export async function flush(page) {
  for (let i = 0; i < 3; i += 1) await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

// Waits until `fn` (run in Node) stops throwing; for conditions that are not DOM state.
export async function eventually(fn, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await fn();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

// A real loopback HTTP server answering every request with `status`, or never answering when
// `hang` is set. Records the request lines it saw.
export async function startServer({ status = 200, hang = false } = {}) {
  const seen = [];
  const sockets = new Set();
  const server = http.createServer((request, response) => {
    seen.push(`${request.method} ${request.url}`);
    if (hang) return;
    response.writeHead(status, { "Content-Type": "text/plain" });
    response.end(request.method === "HEAD" ? undefined : "hello");
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    seen,
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A loopback port that was free a moment ago and now has nobody listening.
export async function closedPortUrl() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}/`;
}
