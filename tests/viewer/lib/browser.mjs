// Debian's chromium driven by playwright-core: one browser per test file, a fresh context per test,
// and a watch on every console error, page error and blocked resource.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

export const WIDE = { width: 1200, height: 800 };
export const NARROW = { width: 390, height: 820 };

function chromiumPath() {
  if (process.env.KAVO_CHROMIUM) return process.env.KAVO_CHROMIUM;
  try {
    return execFileSync("which", ["chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("chromium no está en el PATH (o define KAVO_CHROMIUM)");
  }
}

// With `namespace` (a network namespace's name) the browser runs inside it, so it reaches a panel
// that listens on that namespace's loopback; playwright still drives it over its own pipes.
export async function launch({ namespace } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "kavo-viewer-"));
  let executablePath = chromiumPath();
  if (namespace) {
    const wrapper = join(profile, "chromium-in-netns");
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${namespace}' '${executablePath}' "$@"\n`, { mode: 0o755 });
    executablePath = wrapper;
  }
  const context = await chromium.launchPersistentContext(join(profile, "profile"), {
    executablePath,
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: WIDE,
  });
  const browser = {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
  return browser;
}

// Opens `url` in a new page. page.navigation is the answer to that first request; apiCalls(path)
// lists the API requests the page sent; problems() lists what went wrong in it (console errors,
// uncaught errors, content security policy violations, failed requests other than those expected).
export async function openPage(browser, url, { viewport = WIDE, colorScheme = "light", init } = {}) {
  await browser.context.clearCookies();
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() !== "error" || expectedRefusal(msg, page)) return;
    problems.push(`console: ${msg.text()} (${msg.location().url})`);
  });
  page.on("pageerror", (err) => problems.push(`pageerror: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`csp: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const calls = [];
  page.on("request", (req) => {
    const path = new URL(req.url()).pathname;
    if (path.startsWith("/api/")) calls.push({ method: req.method(), path, body: req.postDataJSON() });
  });
  page.apiCalls = (path) => calls.filter((c) => path === undefined || c.path === path);
  if (init) await page.addInitScript(init);
  page.navigation = await page.goto(url);
  page.problems = () => problems;
  return page;
}

// The browser logs every API answer that is not a success; those the test provokes (a wrong
// password, an expired session) or a stopped panel are not faults of the page. Nor is the 404 of
// the browser's own favicon probe: the panel has no such route.
function expectedRefusal(msg, page) {
  if (!msg.text().startsWith("Failed to load resource")) return false;
  if (page.expectFailures) return true;
  if (new URL(msg.location().url).pathname === "/favicon.ico") return true;
  return /status of [45]\d\d/.test(msg.text()) && new URL(msg.location().url).pathname.startsWith("/api/");
}

// Closes the page and fails the test if anything went wrong in it.
export async function closeClean(page) {
  // One round trip to the page first: the browser reports in order, so every console message
  // logged before it has reached the watch when the answer comes.
  await page.evaluate(() => 0);
  const problems = page.problems();
  await page.close();
  assert.deepEqual(problems, [], "la página registró errores");
}

// Writes the page in light and dark, wide and narrow, to $KAVO_BUILD/viewer-shots/<name>-*.png.
export async function shots(page, name) {
  const dir = join(process.env.KAVO_BUILD || join(import.meta.dirname, "../../../build"), "viewer-shots");
  mkdirSync(dir, { recursive: true });
  for (const [size, viewport] of [["wide", WIDE], ["narrow", NARROW]]) {
    await page.setViewportSize(viewport);
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(dir, `${name}-${scheme}-${size}.png`), fullPage: true });
    }
  }
  await page.setViewportSize(WIDE);
  await page.emulateMedia({ colorScheme: "light" });
}
