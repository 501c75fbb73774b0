// The this-node card and the peers table: counts, search, offline rows, order and formatting.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Panel } from "./lib/panel.mjs";
import { connected, peer, withPeers } from "./lib/status.mjs";
import { NARROW, closeClean, launch, openPage, shots } from "./lib/browser.mjs";
import { headers, logIn, tableRows, visible, waitText } from "./lib/steps.mjs";

let browser, panel, page;
before(async () => {
  browser = await launch();
  panel = await new Panel({ status: connected() }).start();
  page = await openPage(browser, panel.url);
  await logIn(page);
});
after(async () => {
  if (page) await closeClean(page);
  if (panel) await panel.close();
  if (browser) await browser.close();
});

// Hands the panel a status and waits until the page has rendered it (the summary changes).
async function show(status) {
  const online = status.peers.filter((p) => p.online).length;
  const n = status.peers.length;
  panel.setStatus(status);
  await page.evaluate(() => { document.querySelector("#peers-summary").textContent = ""; });
  await waitText(page, "#peers-summary", `${online} de ${n} ${n === 1 ? "equipo" : "equipos"} en línea`, 3000);
}

const many = (n) => Array.from({ length: n }, (_, i) => peer(i + 1));

describe("peer counts and the search box", () => {
  const cases = [
    { peers: 0, summary: "0 de 0 equipos en línea", search: false },
    { peers: 1, summary: "1 de 1 equipo en línea", search: false },
    { peers: 7, summary: "7 de 7 equipos en línea", search: false },
    { peers: 8, summary: "8 de 8 equipos en línea", search: true },
  ];
  for (const c of cases) {
    test(`${c.peers} peers`, async () => {
      await show(withPeers(many(c.peers)));
      assert.equal(await page.textContent("#peers-summary"), c.summary);
      assert.equal(await visible(page, "#peers-search"), c.search);
      const rows = await tableRows(page);
      if (c.peers === 0) {
        assert.deepEqual(rows, [["Todavía no hay más equipos en esta red. Únete desde otro equipo con el mismo nombre de red y contraseña."]]);
      } else {
        assert.equal(rows.length, c.peers);
      }
    });
  }

  test("search filters by name, IP and network; ignored once the box is hidden", async () => {
    const peers = many(8);
    peers[2] = peer(3, { name: "Impresora", ip: "100.64.9.9" });
    await show(withPeers(peers));
    await page.fill("#peers-search", "  IMPRESORA ");
    assert.deepEqual((await tableRows(page)).map((r) => r[1]), ["Impresora"]);
    await page.fill("#peers-search", "100.64.9.");
    assert.deepEqual((await tableRows(page)).map((r) => r[1]), ["Impresora"]);
    await shots(page, "main-search");

    await show(withPeers(peers.slice(0, 7)));
    assert.equal(await visible(page, "#peers-search"), false);
    assert.equal((await tableRows(page)).length, 7, "el texto escrito antes ya no filtra");
    await page.evaluate(() => { document.querySelector("#peers-search").value = ""; });
  });
});

describe("offline peers and order", () => {
  test("hidden until Mostrar desconectados; online first, then Spanish order", async () => {
    await show(withPeers([
      peer(1, { name: "Oscar" }),
      peer(2, { name: "Ñandú" }),
      peer(3, { name: "Nuria", online: false, path: "-" }),
      peer(4, { name: "Álvaro" }),
      peer(5, { name: "zeta" }),
    ]));
    assert.deepEqual((await tableRows(page)).map((r) => r[1]), ["Álvaro", "Ñandú", "Oscar", "zeta"]);

    await page.check("#peers-offline");
    const rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r[1]), ["Álvaro", "Ñandú", "Oscar", "zeta", "Nuria"]);
    assert.equal(rows[4][0], "Desconectado");
    assert.equal(await page.getAttribute("#peers-body tr:last-child", "class"), "off");
    await page.uncheck("#peers-offline");
  });

  test("only offline peers: the hint to show them", async () => {
    await show(withPeers([peer(1, { online: false, path: "-" })]));
    assert.deepEqual(await tableRows(page), [[
      "Ahora mismo no hay otros equipos conectados. Marca «Mostrar desconectados» para verlos todos.",
    ]]);
  });

  test("a name with markup is shown as text", async () => {
    const name = '<img src=x onerror="window.hit=1"><b>jefe</b>';
    await show(withPeers([peer(1, { name, web: 'http://x/"><script>window.hit=1</script>' })]));
    assert.equal((await tableRows(page))[0][1], name);
    assert.equal(await page.$$eval("#peers-body img, #peers-body b, #peers-body script", (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
  });
});

describe("cells", () => {
  const cases = [
    { name: "direct, under 1 ms", p: { path: "directo", endpoint: "127.0.0.2:41641", rtt_ms: 0 },
      route: "Directa", title: "127.0.0.2:41641", latency: "< 1 ms" },
    { name: "direct, 37 ms", p: { path: "directo", endpoint: "127.0.0.2:41641", rtt_ms: 37 },
      route: "Directa", title: "127.0.0.2:41641", latency: "37 ms" },
    { name: "relayed", p: { path: "relay", rtt_ms: 5 }, route: "Relay", title: "A través del servidor", latency: "—" },
  ];
  for (const c of cases) {
    test(`route and latency: ${c.name}`, async () => {
      await show(withPeers([peer(1, c.p)]));
      const row = (await tableRows(page))[0];
      assert.equal(row[4], c.route);
      assert.equal(row[5], c.latency);
      assert.equal(await page.getAttribute("#peers-body .badge", "title"), c.title);
    });
  }

  test("traffic in B, KB, MB", async () => {
    const traffic = [
      [0, 1023, "↓ 0 B  ↑ 1023 B"],
      [1536, 1048576, "↓ 1.5 KB  ↑ 1.0 MB"],
      [5 * 1024 ** 4 + 1, 3 * 1024 ** 3, "↓ 5.0 TB  ↑ 3.0 GB"],
    ];
    await show(withPeers(traffic.map(([rx, tx], i) => peer(i + 1, { name: `p${i}`, rx_bytes: rx, tx_bytes: tx }))));
    assert.deepEqual((await tableRows(page)).map((r) => r[6]), traffic.map((t) => t[2]));
  });

  test("systems and the access column only for http and https", async () => {
    const rows = [
      { os: "windows", shown: "Windows", web: "http://100.64.0.2:8080/", access: "↗ Abrir" },
      { os: "darwin", shown: "macOS", web: "https://nas.local/", access: "↗ Abrir" },
      { os: "ios", shown: "iOS", web: "ftp://100.64.0.4/", access: "—" },
      { os: "android", shown: "Android", web: "javascript:alert(1)", access: "—" },
      { os: "plan9", shown: "plan9", web: "HTTP://MAYUS/", access: "—" },
      { os: "", shown: "—", web: "", access: "—" },
    ];
    await show(withPeers(rows.map((r, i) => peer(i + 1, { name: `p${i}`, os: r.os, web: r.web }))));
    const cells = await tableRows(page);
    assert.deepEqual(cells.map((r) => r[3]), rows.map((r) => r.shown));
    assert.deepEqual(cells.map((r) => r[7]), rows.map((r) => r.access));
    const links = await page.$$eval("#peers-body a", (as) => as.map((a) => [a.href, a.target, a.rel, a.title]));
    assert.deepEqual(links, [
      ["http://100.64.0.2:8080/", "_blank", "noopener noreferrer", "Abrir http://100.64.0.2:8080/"],
      ["https://nas.local/", "_blank", "noopener noreferrer", "Abrir https://nas.local/"],
    ]);
  });

  test("network column only with other networks; support badge", async () => {
    await show(withPeers([peer(1, { network: "casa" }), peer(2, { network: "casa", support: true, name: "Soporte Técnico" })]));
    assert.equal((await headers(page)).includes("Red"), false);
    const badge = page.locator("#peers-body .badge.support");
    assert.equal(await badge.textContent(), "Soporte");
    assert.equal(await badge.getAttribute("title"), "Equipo de soporte técnico");

    await show(withPeers([peer(1, { network: "casa" }), peer(2, { network: "oficina" }), peer(3)]));
    assert.deepEqual(await headers(page),
      ["Estado", "Nombre", "Red", "IP virtual", "Sistema", "Ruta", "Latencia", "Tráfico", "Acceso"]);
    assert.deepEqual((await tableRows(page)).map((r) => r[2]), ["casa", "oficina", "—"]);
  });
});

describe("this node", () => {
  test("facts, dashes for empty values, the three message areas", async () => {
    await show(withPeers([], { public_ep: "", transport: "https", info: "va por HTTPS", warning: "", error: "" }));
    assert.equal(await page.textContent("#f-public"), "—");
    assert.equal(await page.textContent("#f-transport"), "HTTPS (respaldo)");
    assert.equal(await page.textContent("#self-info"), "va por HTTPS");
    assert.equal(await visible(page, "#self-warning"), false);
    assert.equal(await visible(page, "#self-error"), false);

    await show(withPeers([], { transport: "udp", warning: "sin respuesta", error: "fallo" }));
    assert.equal(await page.textContent("#f-transport"), "UDP (óptima)");
    assert.equal(await visible(page, "#self-info"), false);
    assert.equal(await page.textContent("#self-warning"), "sin respuesta");
    assert.equal(await page.textContent("#self-error"), "fallo");
  });

  test("copy buttons put the IP on the clipboard and say Copiado for a moment", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: panel.url });
    await show(withPeers([peer(1, { ip: "100.64.0.9" })]));
    await page.click("#copy-self");
    await waitText(page, "#copy-self", "Copiado");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "100.64.0.1");
    await waitText(page, "#copy-self", "Copiar mi IP", 2000);

    await page.click("#peers-body button.link");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "100.64.0.9");
  });

  test("a second copy while the button says Copiado still gives its label back", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: panel.url });
    await show(withPeers([]));
    await page.click("#copy-self");
    await waitText(page, "#copy-self", "Copiado");
    await page.click("#copy-self");
    await waitText(page, "#copy-self", "Copiado");
    // Well past the 1.2 s of either click the label is back, and stays.
    await page.waitForTimeout(2500);
    assert.equal(await page.textContent("#copy-self"), "Copiar mi IP");
  });
});

describe("look", () => {
  test("main view with long names, all columns, wide and narrow", async () => {
    await show(withPeers([
      peer(1, { name: "servidor-de-ficheros-del-departamento-de-contabilidad-planta-3", os: "windows", path: "directo",
        endpoint: "127.0.0.5:41641", rtt_ms: 12, rx_bytes: 73400320, tx_bytes: 1536, web: "http://100.64.0.2/", network: "oficina" }),
      peer(2, { name: "Móvil de Íñigo", os: "android", support: true, rx_bytes: 2048 }),
      peer(3, { name: "portátil-viejo", os: "darwin", online: false, path: "-" }),
    ], { warning: "El servidor tarda en responder", public_ep: "127.0.0.1:41641" }));
    await page.check("#peers-offline");
    await shots(page, "main");
    await page.setViewportSize(NARROW);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `la página desborda ${overflow} px en estrecho`);
    assert.equal(await page.locator("#btn-password .short").isVisible(), true);
    await page.uncheck("#peers-offline");
  });
});
