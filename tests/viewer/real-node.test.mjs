// The viewer against a real node: kavo-coord and `kavo run` nodes in network namespaces, the
// browser inside the first node's namespace, where that node's panel listens on 127.0.0.1:7781.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { cannotRun, Lab, VIEWER_URL, waitUntil, World } from "./lib/lab.mjs";
import { closeClean, launch, openPage, shots } from "./lib/browser.mjs";
import { logIn, tableRows, visible, waitText } from "./lib/steps.mjs";

const VIEWER_PASSWORD = "clave-del-visor";
const NETWORK = "Oficina Núñez";
const NETWORK_PASSWORD = "clave-de-red";
// Long enough to show how the this-node card and the peers table wrap a long name.
const LONG_NAME = "portátil-de-recepción-planta-baja-edificio-norte";

const PAGE_SOURCE = join(import.meta.dirname, "../../src/client/viewer/index.html");
const PAGE_HEADERS = [
  ["cache-control", "no-store"],
  ["content-security-policy",
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'"],
  ["content-type", "text/html; charset=utf-8"],
  ["referrer-policy", "no-referrer"],
  ["x-frame-options", "DENY"],
];
// What the HTTP layer adds to every answer; anything else on the page would be a header nobody asked for.
const TRANSPORT_HEADERS = new Set(["connection", "content-length", "date", "keep-alive"]);

describe("the viewer of a real node", { skip: cannotRun() ?? false, timeout: 120000 }, () => {
  let lab;
  let world;
  let a;
  let browser;

  before(async () => {
    lab = new Lab();
    try {
      world = await new World(lab).start();
      a = world.node("a", LONG_NAME);
      await a.start({ network: NETWORK, password: NETWORK_PASSWORD, create: true });
      await a.waitConnected();
      browser = await launch({ namespace: a.ns.name });
    } catch (err) {
      throw withLogs(err);
    }
  });

  after(async () => {
    await browser?.close();
    await lab?.close();
  });

  function withLogs(err) {
    err.message += `\n${lab.logs()}`;
    return err;
  }

  // Runs a test body and, when it fails, adds the lab's logs to the failure.
  const inLab = (body) => async () => {
    try {
      await body();
    } catch (err) {
      throw withLogs(err);
    }
  };

  test("the page comes with exactly its headers and runs under its policy", inLab(async () => {
    const page = await openPage(browser, VIEWER_URL);
    const res = page.navigation;
    assert.equal(res.status(), 200);
    const got = (await res.headersArray()).map((h) => [h.name.toLowerCase(), h.value]);
    assert.deepEqual(got.filter(([name]) => !TRANSPORT_HEADERS.has(name)).sort(), PAGE_HEADERS);
    assert.ok((await res.body()).equals(readFileSync(PAGE_SOURCE)), "la página se sirve tal cual");
    await page.locator("#setup").waitFor();

    // The policy is in force, not only sent: an image from a data address is blocked.
    const blocked = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), { once: true });
      const img = document.createElement("img");
      img.src = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
      document.body.append(img);
    }));
    assert.equal(blocked, "img-src");
    // The page's watch sees it too, both the browser's report and the violation event, so its
    // silence elsewhere means something; these two are ours.
    const problems = page.problems();
    const ours = (p) => p.startsWith("console: csp: img-src data") || /console: Loading the image 'data:.*Content Security Policy/.test(p);
    await waitUntil(() => problems.filter(ours).length === 2, 3000, "los avisos de la política");
    problems.splice(0, problems.length, ...problems.filter((p) => !ours(p)));
    await closeClean(page);
  }));

  test("password from the command line, log in, this node, a second one joining, leave after confirming", inLab(async () => {
    const self = a.status();
    const page = await openPage(browser, VIEWER_URL);
    await page.locator("#setup").waitFor();
    a.setPassword(VIEWER_PASSWORD); // the node runs: through its panel's administration route
    await page.locator("#login").waitFor({ timeout: 4000 }); // the next 2-second tick, with room for a loaded machine
    await logIn(page, VIEWER_PASSWORD);
    await waitText(page, "#pill-text", "Conectado");
    assert.equal(await page.textContent("#f-name"), LONG_NAME);
    assert.equal(await page.textContent("#f-network"), NETWORK);
    assert.match(self.ip, /^10\.77\.\d+\.\d+$/, "la IP viene del servidor");
    assert.equal(await page.textContent("#f-ip"), self.ip);
    assert.equal(await page.textContent("#f-server"), self.server);
    await waitText(page, "#f-transport", "UDP (óptima)");
    // The address the server saw this node's registrations come from: its own on the switch.
    await page.waitForFunction((ip) => document.querySelector("#f-public").textContent.startsWith(`${ip}:`), a.ip);
    await waitText(page, "#peers-summary", "0 de 0 equipos en línea");

    const b = world.node("b", "sobremesa");
    await b.start({ network: NETWORK, password: NETWORK_PASSWORD });
    const sb = await b.waitConnected();
    await waitText(page, "#peers-summary", "1 de 1 equipo en línea", 10000);
    const [row] = await tableRows(page);
    assert.deepEqual(row.slice(0, 3), ["En línea", "sobremesa", sb.ip]);
    assert.match(row[4], /^(Directa|Relay)$/);
    await shots(page, "real-node");

    // Dismissing the question leaves nothing; confirming leaves for real.
    const tokenA = a.config().token;
    const questions = [];
    page.once("dialog", (d) => questions.push(d.message()) && d.dismiss());
    await page.click("#leave");
    await waitUntil(() => questions.length === 1, 3000, "la pregunta de confirmación");
    assert.deepEqual(questions, ["¿Salir de la red? Habrá que volver a escribir la contraseña de la red para entrar."]);
    assert.equal(page.apiCalls("/api/leave").length, 0);
    assert.equal(world.netmap(tokenA).status, 200);

    page.once("dialog", (d) => d.accept());
    await page.click("#leave");
    await page.locator("#join").waitFor({ timeout: 10000 });
    await waitText(page, "#pill-text", "Desconectado");
    assert.equal(await visible(page, "#self"), false);
    assert.equal(a.config().token, undefined);
    assert.equal(world.netmap(tokenA).status, 401, "el servidor ya no acepta al equipo que salió");
    const seenByB = JSON.parse(world.netmap(b.config().token).body);
    assert.deepEqual(seenByB.peers.map((p) => p.name), [], "el servidor ya no lo lista");
    await closeClean(page);
  }));
});
