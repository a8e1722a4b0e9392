// Takes a screenshot of every view in both languages and both colour schemes, for a person to
// look at: node tests/ui/shots.mjs [folder] (default build/ui-artifacts).
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, startServer, UI } from './harness.mjs';

const out = path.resolve(process.argv[2] ?? path.join(UI, '..', 'build', 'ui-artifacts'));
fs.mkdirSync(out, { recursive: true });

const rows = [
  { project: 'p-web', name: 'Website', workspace: 'Marketing', folder: '/home/ana/src/website' },
  {
    project: 'p-api',
    name: 'Billing API',
    workspace: 'Engineering',
    folder: `/home/ana/${'nested-folder/'.repeat(12)}billing-api`,
  },
  { project: 'p-app', name: 'App', workspace: 'Engineering', folder: null },
];

const scenes = [
  ['connect', '', {}, null],
  ['connect-error', '', { connect: { refuse: { origin: 'https://nowhere.example/', reason: 'unreachable' } } }, 'submit'],
  ['opening', 'view=opening', {}, null],
  ['signing-in', 'view=signing-in&attempt=3', {}, null],
  ['failed', 'view=failed&attempt=3', {}, null],
  ['folders', 'view=folders', { folders: { answer: rows } }, null],
  ['folders-error', 'view=folders', { folders: { answer: rows }, bind_folder: { refuse: { detail: 'Website', reason: 'taken' } } }, 'bind'],
  ['folders-empty', 'view=folders', { folders: { answer: [] } }, null],
];

const server = await startServer();
const browser = await launch();
try {
  for (const [locale, lang] of [['en-US', 'en'], ['de-DE', 'de']]) {
    for (const colorScheme of ['light', 'dark']) {
      for (const [name, query, plans, act] of scenes) {
        const session = await openPage(browser, server, { locale, colorScheme, query, plans });
        if (act === 'submit') {
          await session.page.getByTestId('desktop-address').fill('nowhere.example');
          await session.page.getByTestId('desktop-connect').click();
        } else if (act === 'bind') {
          await session.page.locator('li[data-project="p-app"] .actions button').click();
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
