// The app's pages laid out in WebKitGTK, in both languages and colour schemes, at the main
// window's default and minimum sizes: no control's text wraps, no text runs out of its box or
// breaks before a closing mark, headings stay balanced, text blocks keep room from framed boxes,
// and text contrast is at least 4.5:1. A screenshot of each state goes to build/ui-artifacts/webkit.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { SCENES } from './scenes.mjs';
import { ARTIFACTS, pagesInWebKit, WINDOW_SIZES } from './webkit.mjs';

const LIMIT = { timeout: 600_000 };

const pages = pagesInWebKit();

describe('layout in WebKitGTK', LIMIT, () => {
  for (const language of ['en', 'de']) {
    for (const scheme of ['light', 'dark']) {
      for (const [sizeName, size] of Object.entries(WINDOW_SIZES)) {
        test(`${language}, ${scheme}, ${sizeName} window (${size.width} by ${size.height})`, async () => {
          const tab = await pages.webkit.open({ language, scheme, size });
          try {
            const found = [];
            for (const [name, query, plans, steps] of SCENES) {
              await tab.load(pages.server, { query, plans, steps });
              assert.equal(await tab.run('return document.documentElement.lang'), language, name);
              assert.equal(
                await tab.run("return matchMedia('(prefers-color-scheme: dark)').matches"),
                scheme === 'dark',
                name,
              );
              await tab.screenshot(path.join(ARTIFACTS, 'webkit', `${name}-${language}-${scheme}-${sizeName}.png`));
              for (const problem of await tab.measure()) found.push(`${name}: ${problem}`);
              for (const violation of await tab.run('return window.__bridge.violations')) {
                found.push(`${name}: content-security policy: ${violation}`);
              }
            }
            assert.deepEqual(found, []);
          } finally {
            await tab.close();
          }
        });
      }
    }
  }
});
