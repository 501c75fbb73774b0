// node lib/peers-shot.mjs URL PASSWORD_FILE PNG: opens the viewer at URL in the browser tests'
// chromium, logs in with the viewer password read from PASSWORD_FILE (never a command line), waits
// until the peers table lists the other nodes and saves the page to PNG. Fails when the page does
// not get there within 30 seconds or logs an error. scripts/demo --shots takes its screenshots
// with it.
import { readFileSync } from "node:fs";
import { closeClean, launch, openPage } from "./browser.mjs";
import { logIn } from "./steps.mjs";

const [url, passwordFile, png] = process.argv.slice(2);
if (!png) {
  console.error("uso: node lib/peers-shot.mjs URL ARCHIVO_DE_CONTRASEÑA CAPTURA.png");
  process.exit(2);
}
const password = readFileSync(passwordFile, "utf8").trim();

const browser = await launch();
try {
  const page = await openPage(browser, url);
  page.setDefaultTimeout(30000);
  await logIn(page, password);
  await page.locator("#peers-body tr").first().waitFor();
  await page.screenshot({ path: png, fullPage: true });
  await closeClean(page);
} finally {
  await browser.close();
}
