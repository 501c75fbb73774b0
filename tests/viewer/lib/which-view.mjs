// node lib/which-view.mjs URL...: opens each viewer address in the browser tests' chromium and
// prints, one line per address, "URL VIEW": the view the page shows first, "login" (the viewer
// password exists) or "setup" (it does not yet). Fails when neither shows within 15 seconds or the
// page logs an error. The end-to-end test of scripts/demo --wait runs it from outside the demo's
// namespaces, so it proves the forwarded addresses and the viewer's Host check together.
import { closeClean, launch, openPage } from "./browser.mjs";

const urls = process.argv.slice(2);
if (urls.length === 0) {
  console.error("uso: node lib/which-view.mjs URL...");
  process.exit(2);
}

const browser = await launch();
try {
  for (const url of urls) {
    const page = await openPage(browser, url);
    const shown = await page.waitForSelector("#login:not([hidden]), #setup:not([hidden])", { timeout: 15000 });
    console.log(`${url} ${await shown.getAttribute("id")}`);
    await closeClean(page);
  }
} finally {
  await browser.close();
}
