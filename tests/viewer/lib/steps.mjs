// Steps shared by the viewer tests: waiting for what a person would see.
import assert from "node:assert/strict";

export async function waitText(page, selector, expected, timeout = 5000) {
  const locator = page.locator(selector).first();
  try {
    await page.waitForFunction(
      ([sel, text]) => {
        const node = document.querySelector(sel);
        return node && node.textContent === text;
      },
      [selector, expected],
      { timeout },
    );
  } catch {
    assert.equal(await locator.textContent(), expected, `texto de ${selector}`);
  }
}

export const pillText = (page) => page.locator("#pill-text").textContent();

export async function visible(page, selector) {
  return page.locator(selector).isVisible();
}

// Logs in with the panel's password and waits for the main view's first rendering.
export async function logIn(page, password = "correcta1") {
  await page.locator("#login-password").waitFor();
  await page.fill("#login-password", password);
  await page.click("#login-submit");
  await page.locator("#btn-lock").waitFor();
  await page.waitForFunction(() => !["Bloqueado", "Cargando…"].includes(document.querySelector("#pill-text").textContent));
}

// The peers table as rows of cell texts.
export function tableRows(page) {
  return page.$$eval("#peers-body tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
}

export function headers(page) {
  return page.$$eval("#peers-headrow th", (cells) => cells.map((c) => c.textContent));
}
