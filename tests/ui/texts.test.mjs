// Every text of the app's pages, in English and German, as a person reads it in WebKitGTK: each
// text is brought onto the screen in the view that shows it and compared with this table, which
// is the product's wording written out here (not taken from the pages' own string table).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { UI } from './harness.mjs';
import { ROWS } from './scenes.mjs';
import { pagesInWebKit } from './webkit.mjs';

const LIMIT = { timeout: 600_000 };
const LANGUAGES = ['en', 'de'];

// key: [English, German]
const TEXTS = {
  connectTitle: ['Connect to your organization', 'Mit Ihrer Organisation verbinden'],
  openingTitle: ['Opening your organization…', 'Ihre Organisation wird geöffnet …'],
  connectHint: ['Type the address you open Larkmoor at in your browser.', 'Geben Sie die Adresse ein, unter der Sie Larkmoor im Browser öffnen.'],
  address: ['Organization address', 'Adresse der Organisation'],
  connect: ['Connect', 'Verbinden'],
  signingInTitle: ['Continue in your browser', 'Im Browser fortfahren'],
  signingInHint: ['Sign in in the browser window that opened. Larkmoor continues here afterwards.', 'Melden Sie sich im geöffneten Browserfenster an. Danach geht es hier in Larkmoor weiter.'],
  cancel: ['Cancel', 'Abbrechen'],
  tryAgain: ['Try again', 'Erneut versuchen'],
  failedTitle: ['The sign-in did not complete', 'Die Anmeldung ist nicht abgeschlossen'],
  failedHint: ['Nothing was changed. Try again from the sign-in page.', 'Es wurde nichts geändert. Versuchen Sie es auf der Anmeldeseite erneut.'],
  back: ['Back to sign-in', 'Zur Anmeldung'],
  stoppedTitle: ['This page stopped working', 'Diese Seite funktioniert nicht mehr'],
  stoppedHint: ['Larkmoor opened it again a few times, and each time it stopped. Try again in a moment.', 'Larkmoor hat sie mehrmals neu geöffnet, und jedes Mal hat sie aufgehört. Versuchen Sie es gleich noch einmal.'],
  foldersTitle: ['Project folders', 'Projektordner'],
  foldersHint: ['The agent works on this computer in the folder you choose for a project, and changes files only there.', 'Der Agent arbeitet auf diesem Computer in dem Ordner, den Sie für ein Projekt wählen, und ändert nur dort Dateien.'],
  noProjects: ['No projects yet. The projects you can open appear here.', 'Noch keine Projekte. Die Projekte, die Sie öffnen können, erscheinen hier.'],
  noFolder: ['No folder', 'Kein Ordner'],
  choose: ['Choose folder…', 'Ordner wählen…'],
  change: ['Change…', 'Ändern…'],
  unbind: ['Remove', 'Entfernen'],
  backToOrganization: ['Back', 'Zurück'],
  openAgent: ['Agent on this computer', 'Agent auf diesem Computer'],
  'agent-off': ['The agent on this computer is not running yet. Try again in a moment.', 'Der Agent auf diesem Computer läuft noch nicht. Versuchen Sie es gleich noch einmal.'],
  'signed-out': ['Sign in to your organization first.', 'Melden Sie sich zuerst bei Ihrer Organisation an.'],
  'not-a-folder': ['That is not a folder.', 'Das ist kein Ordner.'],
  taken: ['That folder is already the folder of ${name}.', 'Dieser Ordner ist schon der Ordner von ${name}.'],
  'folders-unreachable': ['Your organization did not answer. Try again in a moment.', 'Ihre Organisation antwortet nicht. Versuchen Sie es gleich noch einmal.'],
  empty: ['Type your organization’s address.', 'Geben Sie die Adresse Ihrer Organisation ein.'],
  invalid: ['That is not an address.', 'Das ist keine Adresse.'],
  insecure: ['Larkmoor opens only secure (https) addresses.', 'Larkmoor öffnet nur sichere (https-)Adressen.'],
  unreachable: ['Nothing answers at ${origin}. Check the address and your connection.', 'Unter ${origin} antwortet nichts. Prüfen Sie die Adresse und Ihre Verbindung.'],
  'not-an-organization': ['${origin} is not a Larkmoor organization.', '${origin} ist keine Larkmoor-Organisation.'],
};

// The address field's example: an organization's host under the product's own domain, the one a
// bare name is completed with ("acme" connects to https://acme.larkmoor.app/). Not translated.
const PLACEHOLDER = 'acme.larkmoor.app';

const ORIGIN = 'https://nowhere.example/';
const PROJECT = 'Website';

const submit = [
  { type: ['[data-testid="desktop-address"]', 'nowhere.example'] },
  { click: '[data-testid="desktop-connect"]' },
];
const connectRefused = (reason) => ({
  plans: { connect: { refuse: { origin: reason === 'unreachable' || reason === 'not-an-organization' ? ORIGIN : null, reason } } },
  steps: submit,
  texts: [[reason, '[data-testid="desktop-error"]']],
});
const bindRefused = (reason, key = reason) => ({
  query: 'view=folders',
  plans: { folders: { answer: ROWS }, bind_folder: { refuse: { detail: reason === 'taken' ? PROJECT : null, reason } } },
  steps: [{ click: 'li[data-project="p-app"] .actions button' }],
  texts: [[key, '[data-testid="desktop-folders-error"]']],
});

// Where each text shows: a page address, the commands' answers, the steps that bring it up, and
// [key, selector] of the texts then shown.
const STATES = [
  {
    texts: [
      ['connectTitle', '#connect h1'],
      ['connectHint', '#connect .hint'],
      ['address', 'label[for="address"]'],
      ['connect', '[data-testid="desktop-connect"]'],
    ],
  },
  ...['empty', 'invalid', 'insecure', 'unreachable', 'not-an-organization'].map(connectRefused),
  { query: 'view=opening', texts: [['openingTitle', '#opening h1']] },
  {
    query: 'view=signing-in&attempt=1',
    texts: [
      ['signingInTitle', '#signing-in h1'],
      ['signingInHint', '#signing-in .hint'],
      ['tryAgain', '[data-testid="desktop-retry"]'],
      ['cancel', '#signing-in [data-action="cancel"]'],
    ],
  },
  {
    query: 'view=failed&attempt=1',
    texts: [
      ['failedTitle', '#failed h1'],
      ['failedHint', '#failed .hint'],
      ['back', '#failed [data-action="cancel"]'],
    ],
  },
  {
    query: 'view=stopped',
    texts: [
      ['stoppedTitle', '#stopped h1'],
      ['stoppedHint', '#stopped .hint'],
      ['tryAgain', '#stopped [data-action="organization"]'],
    ],
  },
  {
    query: 'view=folders',
    plans: { folders: { answer: ROWS } },
    texts: [
      ['foldersTitle', '#folders h1'],
      ['foldersHint', '#folders .hint'],
      ['noFolder', 'li[data-project="p-app"] .folder'],
      ['choose', 'li[data-project="p-app"] .actions button'],
      ['change', 'li[data-project="p-web"] .actions .secondary'],
      ['unbind', 'li[data-project="p-web"] .actions .quiet'],
      ['backToOrganization', '#folders [data-action="organization"]'],
      ['openAgent', '[data-testid="desktop-open-agent"]'],
    ],
  },
  { query: 'view=folders', plans: { folders: { answer: [] } }, texts: [['noProjects', '#folders .empty']] },
  {
    query: 'view=folders',
    plans: { folders: { answer: [] }, open_agent: { refuse: { detail: null, reason: 'agent-off' } } },
    steps: [{ click: '[data-testid="desktop-open-agent"]' }],
    texts: [['agent-off', '[data-testid="desktop-folders-error"]']],
  },
  bindRefused('signed-out'),
  bindRefused('not-a-folder'),
  bindRefused('taken'),
  bindRefused('unreachable', 'folders-unreachable'),
];

// The table's text in a language, with the value the state gives it.
function expected(key, language) {
  const text = TEXTS[key][LANGUAGES.indexOf(language)];
  return text.replace('${origin}', () => ORIGIN).replace('${name}', () => PROJECT);
}

const pages = pagesInWebKit();

describe('texts in WebKitGTK', LIMIT, () => {
  test('every text of the table is shown somewhere, and the pages show no text outside it', () => {
    const shownKeys = STATES.flatMap((state) => state.texts.map(([key]) => key));
    assert.deepEqual([...new Set(shownKeys)].sort(), Object.keys(TEXTS).sort());
    const page = fs.readFileSync(`${UI}/index.html`, 'utf8');
    const pageKeys = [...page.matchAll(/data-text="([^"]+)"/g)].map((m) => m[1]);
    assert.deepEqual(pageKeys.filter((key) => !(key in TEXTS)), []);
  });

  for (const language of LANGUAGES) {
    test(`each view shows the table's ${language === 'en' ? 'English' : 'German'} texts`, async () => {
      const tab = await pages.webkit.open({ language });
      try {
        const wrong = [];
        for (const { query = '', plans = {}, steps = [], texts } of STATES) {
          await tab.load(pages.server, { query, plans, steps });
          assert.equal(await tab.run('return document.documentElement.lang'), language);
          assert.equal(await tab.run('return document.title'), 'Larkmoor');
          assert.equal(await tab.run('return document.getElementById("address").placeholder'), PLACEHOLDER);
          const shown = await tab.shown(texts.map(([, selector]) => selector));
          texts.forEach(([key], i) => {
            const want = expected(key, language);
            if (shown[i] !== want) wrong.push({ key, shown: shown[i], expected: want });
          });
        }
        assert.deepEqual(wrong, []);
      } finally {
        await tab.close();
      }
    });
  }
});
