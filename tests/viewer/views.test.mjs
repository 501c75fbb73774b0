// The viewer's views, its boot loop and its forms, against a scripted panel.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Panel } from "./lib/panel.mjs";
import { connected, disconnected, peer, withPeers } from "./lib/status.mjs";
import { closeClean, launch, openPage, shots } from "./lib/browser.mjs";
import { logIn, pillText, visible, waitText } from "./lib/steps.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

async function panelWith(options) {
  return new Panel(options).start();
}

describe("boot", () => {
  test("setup view moves on to login once a password exists", async () => {
    const panel = await panelWith({ password: null });
    const page = await openPage(browser, panel.url);
    await page.locator("#setup").waitFor();
    assert.equal(await pillText(page), "Sin configurar");
    assert.match(await page.locator("#setup").textContent(), /sudo kavo set-password/);
    await shots(page, "setup");

    await panel.setPassword("correcta1"); // as "kavo set-password" does
    await page.locator("#login").waitFor({ timeout: 3000 });
    assert.equal(await pillText(page), "Bloqueado");
    assert.equal(await visible(page, "#setup"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "login-password");
    await closeClean(page);
    await panel.close();
  });

  test("the setup view names only the way of the node's system", async () => {
    for (const [os, shown, hidden] of [
      ["linux", /sudo kavo set-password/, /menú Inicio/],
      ["windows", /menú Inicio «Solvane VPN - Cambiar contraseña»/, /sudo kavo/],
    ]) {
      const panel = await panelWith({ password: null, os });
      const page = await openPage(browser, panel.url);
      await page.locator("#setup").waitFor();
      const text = await page.locator("#setup").innerText();
      assert.match(text, shown, os);
      assert.doesNotMatch(text, hidden, os);
      await closeClean(page);
      await panel.close();
    }
  });

  test("already logged in goes straight to the main view", async () => {
    const panel = await panelWith({ status: connected() });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    await page.reload();
    await waitText(page, "#pill-text", "Conectado");
    assert.equal(await visible(page, "#login"), false);
    await closeClean(page);
    await panel.close();
  });

  test("browser without fetch shows only the notice", async () => {
    const panel = await panelWith();
    const page = await openPage(browser, panel.url, { init: () => delete window.fetch });
    await page.locator("#unsupported").waitFor();
    assert.match(await page.locator("#unsupported h2").textContent(), /^Navegador no compatible$/);
    assert.equal(await visible(page, "header"), false);
    assert.equal(page.apiCalls().length, 0);
    await shots(page, "unsupported");
    await closeClean(page);
    await panel.close();
  });
});

describe("login", () => {
  test("wrong password, then throttling, shown in the card", async () => {
    const panel = await panelWith();
    const page = await openPage(browser, panel.url);
    await page.locator("#login").waitFor();
    await page.fill("#login-password", "mala");
    await page.click("#login-submit");
    await waitText(page, "#login-msg", "Contraseña incorrecta");
    assert.equal(await page.evaluate(() => {
      const f = document.querySelector("#login-password");
      return f.selectionStart === 0 && f.selectionEnd === f.value.length && document.activeElement === f;
    }), true, "el texto del campo queda seleccionado");
    assert.equal(await page.isEnabled("#login-submit"), true);
    await shots(page, "login-error");

    for (let i = 0; i < 4; i++) await panel.api("/api/login", { password: "mala" });
    await page.fill("#login-password", "correcta1");
    await page.click("#login-submit");
    await waitText(page, "#login-msg", "Demasiados intentos. Espera 5 minutos.");
    assert.equal(await visible(page, "#login"), true);
    await closeClean(page);
    await panel.close();
  });

  test("right password enters the main view; Bloquear logs out", async () => {
    const panel = await panelWith({ status: connected() });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    assert.equal(await page.inputValue("#login-password"), "");
    assert.equal(await visible(page, "#self"), true);
    assert.equal(await visible(page, "#btn-password"), true);

    await page.click("#btn-lock");
    await page.locator("#login").waitFor();
    assert.equal(await pillText(page), "Bloqueado");
    assert.equal(page.apiCalls("/api/logout").length, 1);
    assert.equal(await page.evaluate(() => fetch("/api/state", { headers: { "X-KAVO": "1" } })
      .then((r) => r.json()).then((s) => s.logged_in)), false);
    assert.equal(await visible(page, "#self"), false);
    assert.equal(await visible(page, "#btn-lock"), false);
    await closeClean(page);
    await panel.close();
  });
});

describe("refresh", () => {
  test("a 401 during refresh switches to the login view", async () => {
    const panel = await panelWith({ status: connected() });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    await panel.dropSessions();
    await page.locator("#login").waitFor({ timeout: 3000 });
    assert.equal(await pillText(page), "Bloqueado");
    assert.equal(await visible(page, "#login-msg"), false, "sin mensaje en una actualización");
    await closeClean(page);
    await panel.close();
  });

  test("service stopping and coming back without a reload", async () => {
    const panel = await panelWith({ status: withPeers([peer(1, { name: "servidor" })]) });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    await waitText(page, "#pill-text", "Conectado");
    page.expectFailures = true; // the browser logs each refused request
    await panel.stop();
    await waitText(page, "#pill-text", "Servicio detenido", 3000);
    assert.equal(await page.getAttribute("#pill-dot", "class"), "dot bad");
    assert.equal(await page.locator("#peers-body td.name").textContent(), "servidor", "la última vista se queda");
    await shots(page, "service-stopped");

    // A restarted service has forgotten every session: the page asks for the password again,
    // then carries on, all without a reload.
    await panel.restart();
    await page.locator("#login").waitFor({ timeout: 3000 });
    await logIn(page);
    await waitText(page, "#pill-text", "Conectado");
    assert.equal(await page.getAttribute("#pill-dot", "class"), "dot ok");
    await closeClean(page);
    await panel.close();
  });

  test("a stopped service seen from the setup view is noticed and recovered from", async () => {
    const panel = await panelWith({ password: null });
    const page = await openPage(browser, panel.url);
    await page.locator("#setup").waitFor();
    page.expectFailures = true;
    await panel.stop();
    await waitText(page, "#pill-text", "Servicio detenido", 3000);
    await panel.restart();
    await waitText(page, "#pill-text", "Sin configurar", 3000);
    await closeClean(page);
    await panel.close();
  });
});

describe("pill", () => {
  const cases = [
    { status: { state: "conectado" }, text: "Conectado", dot: "dot ok" },
    { status: { state: "conectado", warning: "Sin respuesta del servidor" }, text: "Conectado", dot: "dot warn" },
    { status: { state: "conectando" }, text: "Conectando…", dot: "dot warn" },
    { status: { state: "desconectado" }, text: "Desconectado", dot: "dot" },
    { status: { state: "error", error: "sin red" }, text: "Error", dot: "dot bad" },
    { status: { state: "pausado" }, text: "pausado", dot: "dot" },
  ];
  test("state texts and dots", async () => {
    const panel = await panelWith({ status: connected() });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    assert.equal(await page.getAttribute("#pill", "aria-live"), "polite");
    for (const c of cases) {
      panel.setStatus(connected(c.status));
      await page.waitForFunction(
        ([text, dot]) => document.querySelector("#pill-text").textContent === text &&
          document.querySelector("#pill-dot").className === dot,
        [c.text, c.dot], { timeout: 3000 });
    }
    await closeClean(page);
    await panel.close();
  });
});

describe("join and create", () => {
  test("joining shows Conectando… while it runs, then the node", async () => {
    const status = { ...disconnected(), server: "https://antes.example.test", default_server: "https://vpn.example.test" };
    const panel = await panelWith({ status, joinDelayMs: 800 });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    await page.locator("#join").waitFor();
    // The card names the server the join goes to: the node's default, not the last one it was on.
    assert.equal(await page.textContent("#join-server"), "https://vpn.example.test");
    await shots(page, "join");
    await page.fill("#join-network", "oficina");
    await page.fill("#join-password", "secreta");
    await page.click("#join-submit");
    await waitText(page, "#join-submit", "Conectando…", 1000);
    assert.equal(await page.isDisabled("#join-submit"), true);
    await page.locator("#self").waitFor();
    assert.equal(await visible(page, "#join"), false);
    assert.equal(await page.textContent("#f-network"), "oficina");
    assert.deepEqual(page.apiCalls("/api/join").map((r) => r.body), [
      { network: "oficina", password: "secreta", create: false },
    ]);
    assert.equal(await page.inputValue("#join-password"), "");
    assert.equal(await page.textContent("#join-submit"), "Unirse");
    await closeClean(page);
    await panel.close();
  });

  test("create mode, its error in the card, cleared by switching tabs", async () => {
    const panel = await panelWith({ status: disconnected(), joinError: "la red ya existe" });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    await page.click("#tab-create");
    assert.equal(await page.textContent("#join-submit"), "Crear y conectar");
    await page.fill("#join-network", "nueva");
    await page.fill("#join-password", "abcd");
    await page.click("#join-submit");
    await waitText(page, "#join-msg", "la red ya existe");
    assert.equal(await page.textContent("#join-submit"), "Crear y conectar");
    assert.equal(await page.isEnabled("#join-submit"), true);
    assert.equal(page.apiCalls("/api/join")[0].body.create, true);
    await page.waitForTimeout(2200); // a refresh must not wipe the message
    assert.equal(await visible(page, "#join-msg"), true);
    await shots(page, "join-error");

    await page.click("#tab-join");
    assert.equal(await visible(page, "#join-msg"), false);
    assert.equal(await page.textContent("#join-submit"), "Unirse");
    await closeClean(page);
    await panel.close();
  });

  test("field limits", async () => {
    const panel = await panelWith({ status: disconnected() });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    await page.fill("#join-network", "x".repeat(80));
    assert.equal((await page.inputValue("#join-network")).length, 64);
    await page.fill("#join-password", "abc");
    await page.click("#join-submit");
    assert.equal(page.apiCalls("/api/join").length, 0, "una contraseña de 3 caracteres no se envía");
    assert.equal(await page.getAttribute("#join-password", "maxlength"), "72");
    await closeClean(page);
    await panel.close();
  });
});

describe("leave", () => {
  test("asks first; cancelling sends nothing, accepting leaves", async () => {
    const panel = await panelWith({ status: connected() });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    const messages = [];
    page.once("dialog", (d) => (messages.push(d.message()), d.dismiss()));
    await page.click("#leave");
    await page.waitForTimeout(100);
    assert.equal(page.apiCalls("/api/leave").length, 0);
    assert.deepEqual(messages, ["¿Salir de la red? Habrá que volver a escribir la contraseña de la red para entrar."]);

    page.once("dialog", (d) => d.accept());
    await page.click("#leave");
    await page.locator("#join").waitFor();
    assert.equal(page.apiCalls("/api/leave").length, 1);
    assert.equal(await visible(page, "#self"), false);
    await closeClean(page);
    await panel.close();
  });

  test("a failed leave shows in the node card", async () => {
    const panel = await panelWith({ status: connected(), leaveError: "no se pudo avisar al servidor" });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    page.once("dialog", (d) => d.accept());
    await page.click("#leave");
    await waitText(page, "#self-error", "no se pudo avisar al servidor");
    await closeClean(page);
    await panel.close();
  });
});

describe("password change", () => {
  async function openForm() {
    const panel = await panelWith({ status: connected() });
    const page = await openPage(browser, panel.url);
    await logIn(page);
    await page.click("#btn-password");
    await page.locator("#password").waitFor();
    return { panel, page };
  }

  test("mismatch is caught without a request", async () => {
    const { panel, page } = await openForm();
    await page.fill("#pw-current", "correcta1");
    await page.fill("#pw-new", "nueva123");
    await page.fill("#pw-repeat", "nueva124");
    await page.click("#pw-submit");
    await waitText(page, "#pw-msg", "Las contraseñas nuevas no coinciden");
    assert.equal(page.apiCalls("/api/password").length, 0);
    await shots(page, "password-mismatch");
    await page.click("#pw-cancel");
    assert.equal(await visible(page, "#password"), false);
    await page.click("#btn-password");
    assert.equal(await page.inputValue("#pw-current"), "", "Cancelar vacía el formulario");
    await closeClean(page);
    await panel.close();
  });

  test("a wrong current password stays in the card (no switch to login)", async () => {
    const { panel, page } = await openForm();
    await page.fill("#pw-current", "otra-cosa");
    await page.fill("#pw-new", "nueva123");
    await page.fill("#pw-repeat", "nueva123");
    await page.click("#pw-submit");
    await waitText(page, "#pw-msg", "La contraseña actual no es correcta");
    assert.equal(await visible(page, "#login"), false);
    assert.equal(await visible(page, "#password"), true);
    await closeClean(page);
    await panel.close();
  });

  test("success says so and closes the card 1.5 seconds later", async () => {
    const { panel, page } = await openForm();
    await page.fill("#pw-current", "correcta1");
    await page.fill("#pw-new", "nueva123");
    await page.fill("#pw-repeat", "nueva123");
    await page.click("#pw-submit");
    await waitText(page, "#pw-msg", "Contraseña cambiada");
    const shown = Date.now();
    assert.equal(await page.getAttribute("#pw-msg", "class"), "msg ok");
    assert.equal(await page.inputValue("#pw-new"), "");
    await page.locator("#password").waitFor({ state: "hidden", timeout: 3000 });
    const closedAfter = Date.now() - shown;
    assert.ok(closedAfter > 1000 && closedAfter < 2500, `cerrada tras ${closedAfter} ms`);
    assert.equal((await panel.api("/api/login", { password: "nueva123" })).status, 200);
    await waitText(page, "#pill-text", "Conectado"); // still logged in with the new session
    assert.equal(await visible(page, "#login"), false);
    await closeClean(page);
    await panel.close();
  });
});
