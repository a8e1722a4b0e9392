// Takes a screenshot of every view in both languages and both colour schemes, for a person to
// look at: node tests/ui/shots.mjs [folder] (default build/ui-artifacts).
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, startServer, UI } from './harness.mjs';
import { SCENES } from './scenes.mjs';

const out = path.resolve(process.argv[2] ?? path.join(UI, '..', 'build', 'ui-artifacts'));
fs.mkdirSync(out, { recursive: true });

const server = await startServer();
const browser = await launch();
try {
  for (const [locale, lang] of [['en-US', 'en'], ['de-DE', 'de']]) {
    for (const colorScheme of ['light', 'dark']) {
      for (const [name, query, plans, steps] of SCENES) {
        const session = await openPage(browser, server, { locale, colorScheme, query, plans });
        for (const step of steps) {
          if (step.type) await session.page.locator(step.type[0]).fill(step.type[1]);
          if (step.click) await session.page.locator(step.click).click();
        }
        await session.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        const file = path.join(out, `${name}-${lang}-${colorScheme}.png`);
        await session.page.screenshot({ path: file });
        const trouble = await session.trouble();
        if (trouble.length) console.error(file, trouble);
        await session.close();
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${out}`);
