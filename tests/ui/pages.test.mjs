// The app's own pages in a real browser engine, under the app's content-security policy, with
// the command bridge faked.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, openPage, PAGE_FILES, playwright, settle, startServer } from './harness.mjs';

// Before any test is counted: without its npm package none of them can run.
await playwright();

const VIEW_IDS = ['connect', 'opening', 'signing-in', 'failed', 'folders', 'stopped'];
const LIMIT = { timeout: 120_000 };

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens a page, runs the checks, and insists that nothing broke the policy or threw.
async function withPage(options, check) {
  const session = await openPage(browser, server, options);
  try {
    await check(session);
    assert.deepEqual(await session.trouble(), []);
  } finally {
    await session.close();
  }
}

const visibleViews = (page) =>
  page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).hidden), VIEW_IDS);

const text = (page, selector) => page.locator(selector).textContent();

const isHidden = (page, selector) => page.locator(selector).evaluate((element) => element.hidden);

const PROJECTS = [
  { project: 'p-web', name: 'Website', workspace: 'Marketing', folder: '/home/ana/src/website' },
  { project: 'p-app', name: 'App', workspace: 'Engineering', folder: null },
];

// The project list as a person reads it, row by row.
const rowsOf = (page) =>
  page.$$eval('[data-testid="desktop-projects"] > li', (items) =>
    items.map((item) => ({
      project: item.dataset.project,
      name: item.querySelector('.what b')?.textContent,
      workspace: item.querySelector('.what span')?.textContent,
      folder: item.querySelector('.folder').textContent,
      folderClass: item.querySelector('.folder').className,
      tooltip: item.querySelector('.folder').getAttribute('title'),
      buttons: [...item.querySelectorAll('.actions button')].map((b) => `${b.className}:${b.textContent}`),
    })),
  );

describe('views', LIMIT, () => {
  test('the view comes from the query; anything but the five named views shows the connect form', async () => {
    const cases = [
      ['', 'connect'],
      ['view=', 'connect'],
      ['view=connect', 'connect'],
      ['view=settings', 'connect'],
      ['view=Opening', 'connect'],
      ['attempt=3', 'connect'],
      ['view=opening', 'opening'],
      ['view=signing-in&attempt=2', 'signing-in'],
      ['view=failed&attempt=2', 'failed'],
      ['view=folders', 'folders'],
      ['view=stopped', 'stopped'],
    ];
    for (const [query, view] of cases) {
      await withPage({ query }, async ({ page }) => {
        assert.deepEqual(await visibleViews(page), [view], `query "${query}"`);
        const wide = await page.locator('main').evaluate((main) => main.classList.contains('wide'));
        assert.equal(wide, view === 'folders', `query "${query}"`);
      });
    }
  });

  test('the opening view calls nothing but current_address', async () => {
    await withPage({ query: 'view=opening' }, async (session) => {
      assert.deepEqual(await session.calls(), [{ cmd: 'current_address', args: {} }]);
    });
  });

  test('the page loads only its own files', async () => {
    server.requested.length = 0;
    await withPage({ query: 'view=folders', plans: { folders: { answer: PROJECTS } } }, async () => {});
    await withPage({ query: 'view=connect', colorScheme: 'dark' }, async () => {});
    const own = new Set([...PAGE_FILES, '/favicon.ico']);
    assert.deepEqual(server.requested.filter((p) => !own.has(p)), []);
  });
});

describe('language', LIMIT, () => {
  test('a browser language beginning with "de" in any case gives German, anything else English', async () => {
    const cases = [
      ['de-AT', 'de', 'Mit Ihrer Organisation verbinden'],
      ['DE', 'de', 'Mit Ihrer Organisation verbinden'],
      ['de', 'de', 'Mit Ihrer Organisation verbinden'],
      ['en-DE', 'en', 'Connect to your organization'],
      ['en-US', 'en', 'Connect to your organization'],
      ['fr-FR', 'en', 'Connect to your organization'],
    ];
    for (const [locale, lang, title] of cases) {
      await withPage({ locale }, async ({ page }) => {
        assert.equal(await page.locator('html').getAttribute('lang'), lang, locale);
        assert.equal(await text(page, '#connect h1'), title, locale);
        assert.equal(await page.title(), 'Larkmoor', locale);
      });
    }
  });

  test('every text element gets a text in both languages', async () => {
    for (const locale of ['en-US', 'de-DE']) {
      for (const view of VIEW_IDS) {
        await withPage({ locale, query: `view=${view}` }, async ({ page }) => {
          const missing = await page.$$eval('[data-text]', (elements) =>
            elements
              .filter((e) => !e.textContent || e.textContent === 'undefined')
              .map((e) => e.dataset.text),
          );
          assert.deepEqual(missing, [], `${locale} ${view}`);
        });
      }
    }
  });

  test('the opening title ends in one ellipsis character, with a blank before it in German', async () => {
    const cases = [
      ['en-US', 'Opening your organization\u2026'],
      ['de-DE', 'Ihre Organisation wird ge\u00f6ffnet \u2026'],
    ];
    for (const [locale, title] of cases) {
      await withPage({ locale, query: 'view=opening' }, async ({ page }) => {
        assert.equal(await text(page, '#opening h1'), title);
      });
    }
  });
});

describe('sign-in views', LIMIT, () => {
  test('Cancel, Try again and Back to sign-in name the attempt of the page address', async () => {
    const cases = [
      ['view=signing-in', 'desktop-retry', 'retry_sign_in', 0],
      ['view=signing-in&attempt=', 'desktop-retry', 'retry_sign_in', 0],
      ['view=signing-in&attempt=12', 'desktop-retry', 'retry_sign_in', 12],
      ['view=signing-in&attempt=abc', 'desktop-retry', 'retry_sign_in', null],
      ['view=signing-in', 'cancel', 'cancel_sign_in', 0],
      ['view=signing-in&attempt=12', 'cancel', 'cancel_sign_in', 12],
      ['view=signing-in&attempt=abc', 'cancel', 'cancel_sign_in', null],
      ['view=failed&attempt=7', 'back', 'cancel_sign_in', 7],
      ['view=failed', 'back', 'cancel_sign_in', 0],
    ];
    for (const [query, button, cmd, attempt] of cases) {
      await withPage({ query }, async (session) => {
        const { page } = session;
        const locator =
          button === 'desktop-retry'
            ? page.getByTestId('desktop-retry')
            : page.locator(`section:not([hidden]) button[data-action="cancel"]`);
        await locator.click();
        await settle(page);
        assert.deepEqual(await session.callsOf(cmd), [{ cmd, args: { attempt } }], query);
      });
    }
  });

  test('answers and refusals of the sign-in commands leave the page as it was', async () => {
    const plans = {
      cancel_sign_in: { refuse: 'Command cancel_sign_in not allowed by ACL' },
      retry_sign_in: { refuse: { reason: 'invalid', origin: null } },
    };
    await withPage({ query: 'view=signing-in&attempt=4', plans }, async (session) => {
      const { page } = session;
      const before = await page.locator('main').innerHTML();
      await page.getByTestId('desktop-retry').click();
      await page.getByText('Cancel').click();
      await settle(page);
      assert.equal(await page.locator('main').innerHTML(), before);
      assert.deepEqual(await visibleViews(page), ['signing-in']);
      assert.equal((await session.calls()).length, 3);
    });
  });
});

describe('current address', LIMIT, () => {
  test('a known address fills the empty field, which then has the focus', async () => {
    const cases = [
      [{ answer: 'https://acme.example' }, 'https://acme.example', true],
      [{ answer: 'http://localhost:8080' }, 'http://localhost:8080', true],
      [{ answer: null }, '', true],
      [{ answer: '' }, '', true],
      [{ refuse: 'Command current_address not allowed by ACL' }, '', false],
    ];
    for (const [plan, value, focused] of cases) {
      await withPage({ plans: { current_address: plan } }, async ({ page }) => {
        const field = page.getByTestId('desktop-address');
        assert.equal(await field.inputValue(), value, JSON.stringify(plan));
        const hasFocus = await field.evaluate((element) => document.activeElement === element);
        assert.equal(hasFocus, focused, JSON.stringify(plan));
      });
    }
  });

  test('text typed before the answer arrives is kept', async () => {
    await withPage({ plans: { current_address: { hold: true } } }, async (session) => {
      const field = session.page.getByTestId('desktop-address');
      await field.fill('mine.example');
      await session.settleHeld(0, { answer: 'https://acme.example' });
      assert.equal(await field.inputValue(), 'mine.example');
    });
  });
});

describe('connecting', LIMIT, () => {
  const submit = async (page, address) => {
    await page.getByTestId('desktop-address').fill(address);
    await page.getByTestId('desktop-connect').click();
    await settle(page);
  };

  test('refusals are worded by their reason, with the origin where the text has one', async () => {
    const cases = [
      ['en-US', { reason: 'empty', origin: null }, 'Type your organization\u2019s address.'],
      ['en-US', { reason: 'invalid', origin: null }, 'That is not an address.'],
      ['en-US', { reason: 'insecure', origin: null }, 'Larkmoor opens only secure (https) addresses.'],
      [
        'en-US',
        { origin: 'https://nowhere.example/', reason: 'unreachable' },
        'Nothing answers at https://nowhere.example/. Check the address and your connection.',
      ],
      [
        'en-US',
        { origin: 'https://shop.example/', reason: 'not-an-organization' },
        'https://shop.example/ is not a Larkmoor organization.',
      ],
      ['en-US', { reason: 'invalid', origin: 'https://a.example/' }, 'That is not an address.'],
      ['en-US', 'Command connect not allowed by ACL', 'That is not an address.'],
      ['en-US', { reason: 'something-new', origin: null }, 'That is not an address.'],
      ['en-US', { reason: 'toString', origin: null }, 'That is not an address.'],
      ['en-US', '{"reason": 5}', 'That is not an address.'],
      ['de-DE', { reason: 'empty', origin: null }, 'Geben Sie die Adresse Ihrer Organisation ein.'],
      [
        'de-DE',
        { origin: 'https://nowhere.example/', reason: 'unreachable' },
        'Unter https://nowhere.example/ antwortet nichts. Pr\u00fcfen Sie die Adresse und Ihre Verbindung.',
      ],
      ['de-DE', 'Command connect not allowed by ACL', 'Das ist keine Adresse.'],
    ];
    for (const [locale, refusal, expected] of cases) {
      await withPage({ locale, plans: { connect: { refuse: refusal } } }, async ({ page }) => {
        await submit(page, 'nowhere.example');
        const error = page.getByTestId('desktop-error');
        assert.equal(await error.textContent(), expected, JSON.stringify(refusal));
        assert.equal(await error.isVisible(), true);
        assert.equal(await page.getByTestId('desktop-connect').isEnabled(), true);
      });
    }
  });

  test('an empty field is sent as it is and refused as empty', async () => {
    const plans = { connect: { refuse: { origin: null, reason: 'empty' } } };
    await withPage({ plans }, async (session) => {
      await submit(session.page, '');
      assert.deepEqual(await session.callsOf('connect'), [{ cmd: 'connect', args: { address: '' } }]);
      assert.equal(await text(session.page, '[data-testid="desktop-error"]'), 'Type your organization\u2019s address.');
    });
  });

  test('the address goes out as typed, the page does not navigate, and after success the button stays disabled', async () => {
    await withPage({ plans: { connect: { hold: true } } }, async (session) => {
      const { page } = session;
      const address = page.getByTestId('desktop-address');
      await address.fill('  Acme.Example/path  ');
      await address.press('Enter');
      await settle(page);
      assert.deepEqual(await session.callsOf('connect'), [
        { cmd: 'connect', args: { address: '  Acme.Example/path  ' } },
      ]);
      const button = page.getByTestId('desktop-connect');
      assert.equal(await button.isDisabled(), true);
      await session.settleHeld(0, { answer: null });
      assert.equal(await button.isDisabled(), true);
      assert.equal(await isHidden(page, '[data-testid="desktop-error"]'), true);
      assert.equal(new URL(page.url()).pathname, '/index.html');
      assert.equal(new URL(page.url()).search, '');
    });
  });

  test('a new try hides the last error and disables the button while the call runs', async () => {
    const plans = {
      connect: [{ refuse: { origin: null, reason: 'insecure' } }, { hold: true }],
    };
    await withPage({ plans }, async (session) => {
      const { page } = session;
      await submit(page, 'http://acme.example');
      assert.equal(await page.getByTestId('desktop-error').isVisible(), true);
      await submit(page, 'https://acme.example');
      assert.equal(await isHidden(page, '[data-testid="desktop-error"]'), true);
      assert.equal(await page.getByTestId('desktop-connect').isDisabled(), true);
      await session.settleHeld(0, { refuse: { origin: 'https://acme.example/', reason: 'unreachable' } });
      assert.equal(
        await text(page, '[data-testid="desktop-error"]'),
        'Nothing answers at https://acme.example/. Check the address and your connection.',
      );
      assert.equal(await page.getByTestId('desktop-connect').isEnabled(), true);
    });
  });

  test('an origin with replacement patterns or markup is shown literally', async () => {
    const origin = "https://x.example/$&$'<b>bold</b>";
    const plans = { connect: { refuse: { origin, reason: 'not-an-organization' } } };
    await withPage({ plans }, async ({ page }) => {
      await submit(page, 'x.example');
      const error = page.getByTestId('desktop-error');
      assert.equal(await error.textContent(), `${origin} is not a Larkmoor organization.`);
      assert.equal(await error.locator('b').count(), 0);
    });
  });
});

describe('project folders', LIMIT, () => {
  test('rows show the project, its workspace and its folder, with the actions that fit', async () => {
    await withPage({ query: 'view=folders', plans: { folders: { answer: PROJECTS } } }, async (session) => {
      const { page } = session;
      assert.deepEqual(await rowsOf(page), [
        {
          project: 'p-web',
          name: 'Website',
          workspace: 'Marketing',
          folder: '/home/ana/src/website',
          folderClass: 'folder',
          tooltip: '/home/ana/src/website',
          buttons: ['secondary:Change\u2026', 'quiet:Remove'],
        },
        {
          project: 'p-app',
          name: 'App',
          workspace: 'Engineering',
          folder: 'No folder',
          folderClass: 'folder none',
          tooltip: '',
          buttons: ['secondary:Choose folder\u2026'],
        },
      ]);
      assert.equal(await isHidden(page, '#folders .empty'), true);
      assert.equal(await isHidden(page, '[data-testid="desktop-folders-error"]'), true);
      assert.deepEqual(await session.callsOf('folders'), [{ cmd: 'folders', args: {} }]);

      // "No folder" is muted and in the page's font; a path is in monospace.
      const look = await page.$$eval('.folder', (folders) =>
        folders.map((f) => ({ color: getComputedStyle(f).color, mono: /mono/.test(getComputedStyle(f).fontFamily) })),
      );
      assert.deepEqual(look, [
        { color: 'rgb(30, 42, 58)', mono: true },
        { color: 'rgb(91, 101, 115)', mono: false },
      ]);
    });
  });

  test('German rows use the German texts', async () => {
    await withPage(
      { locale: 'de-DE', query: 'view=folders', plans: { folders: { answer: PROJECTS } } },
      async ({ page }) => {
        const rows = await rowsOf(page);
        assert.deepEqual(rows.map((r) => r.buttons), [
          ['secondary:\u00c4ndern\u2026', 'quiet:Entfernen'],
          ['secondary:Ordner w\u00e4hlen\u2026'],
        ]);
        assert.equal(rows[1].folder, 'Kein Ordner');
      },
    );
  });

  test('an empty answer shows the no-projects text and an empty list', async () => {
    const cases = [
      ['en-US', 'No projects yet. The projects you can open appear here.'],
      ['de-DE', 'Noch keine Projekte. Die Projekte, die Sie \u00f6ffnen k\u00f6nnen, erscheinen hier.'],
    ];
    for (const [locale, expected] of cases) {
      await withPage({ locale, query: 'view=folders', plans: { folders: { answer: [] } } }, async ({ page }) => {
        assert.equal(await page.locator('#folders .empty').isVisible(), true);
        assert.equal(await text(page, '#folders .empty'), expected);
        assert.equal(await page.locator('[data-testid="desktop-projects"] > li').count(), 0);
      });
    }
  });

  test('the no-projects text follows the latest listing', async () => {
    const plans = { folders: [{ answer: PROJECTS }, { answer: [] }], unbind_folder: { answer: null } };
    await withPage({ query: 'view=folders', plans }, async ({ page }) => {
      assert.equal(await isHidden(page, '#folders .empty'), true);
      await page.getByText('Remove').click();
      await settle(page);
      assert.equal(await page.locator('#folders .empty').isVisible(), true);
      assert.equal(await page.locator('[data-testid="desktop-projects"] > li').count(), 0);
    });
  });

  test('closing the picker answers null and the list is shown again unchanged', async () => {
    const plans = { folders: { answer: PROJECTS }, bind_folder: { hold: true } };
    await withPage({ query: 'view=folders', plans }, async (session) => {
      const { page } = session;
      const before = await rowsOf(page);
      const choose = page.getByText('Choose folder\u2026');
      await choose.click();
      await settle(page);
      assert.deepEqual(await session.callsOf('bind_folder'), [
        { cmd: 'bind_folder', args: { project: 'p-app', name: 'App' } },
      ]);
      assert.equal(await choose.isDisabled(), true);
      await session.settleHeld(0, { answer: null });
      assert.equal((await session.callsOf('folders')).length, 2);
      assert.deepEqual(await rowsOf(page), before);
      assert.equal(await page.getByText('Choose folder\u2026').isEnabled(), true);
    });
  });

  test('a chosen folder is listed again with its path', async () => {
    const bound = { ...PROJECTS[1], folder: '/home/ana/src/app' };
    const binding = { origin: 'https://acme.example/', project: 'p-app', name: 'App', path: '/home/ana/src/app' };
    const plans = {
      folders: [{ answer: PROJECTS }, { answer: [PROJECTS[0], bound] }],
      bind_folder: { answer: binding },
    };
    await withPage({ query: 'view=folders', plans }, async ({ page }) => {
      await page.getByText('Choose folder\u2026').click();
      await settle(page);
      const rows = await rowsOf(page);
      assert.equal(rows[1].folder, '/home/ana/src/app');
      assert.deepEqual(rows[1].buttons, ['secondary:Change\u2026', 'quiet:Remove']);
    });
  });

  test('Change names the row; Remove names only its project', async () => {
    const plans = { folders: { answer: PROJECTS } };
    await withPage({ query: 'view=folders', plans }, async (session) => {
      await session.page.getByText('Change\u2026').click();
      await session.page.getByText('Remove').click();
      await settle(session.page);
      const calls = (await session.calls()).filter((c) => c.cmd.endsWith('_folder'));
      assert.deepEqual(calls, [
        { cmd: 'bind_folder', args: { project: 'p-web', name: 'Website' } },
        { cmd: 'unbind_folder', args: { project: 'p-web' } },
      ]);
      assert.equal((await session.callsOf('folders')).length, 3);
    });
  });

  test('refusals of row actions are worded by their reason; the button is enabled again', async () => {
    const cases = [
      ['en-US', { detail: 'Website', reason: 'taken' }, 'That folder is already the folder of Website.'],
      ['de-DE', { detail: 'Website', reason: 'taken' }, 'Dieser Ordner ist schon der Ordner von Website.'],
      ['en-US', { detail: null, reason: 'signed-out' }, 'Sign in to your organization first.'],
      ['en-US', { detail: '/home/ana/x', reason: 'not-a-folder' }, 'That is not a folder.'],
      ['en-US', { detail: 'timed out', reason: 'unreachable' }, 'Your organization did not answer. Try again in a moment.'],
      ['de-DE', { detail: 'timed out', reason: 'unreachable' }, 'Ihre Organisation antwortet nicht. Versuchen Sie es gleich noch einmal.'],
      ['en-US', 'Command bind_folder not allowed by ACL', 'Your organization did not answer. Try again in a moment.'],
      ['en-US', { detail: null, reason: 'mystery' }, 'Your organization did not answer. Try again in a moment.'],
      ['en-US', { detail: "$&<i>x</i>", reason: 'taken' }, 'That folder is already the folder of $&<i>x</i>.'],
    ];
    for (const [locale, refusal, expected] of cases) {
      const plans = { folders: { answer: PROJECTS }, bind_folder: { refuse: refusal } };
      await withPage({ locale, query: 'view=folders', plans }, async (session) => {
        const { page } = session;
        const button = page.locator('li[data-project="p-app"] .actions button');
        await button.click();
        await settle(page);
        const error = page.getByTestId('desktop-folders-error');
        assert.equal(await error.isVisible(), true, JSON.stringify(refusal));
        assert.equal(await error.textContent(), expected, JSON.stringify(refusal));
        assert.equal(await error.locator('i').count(), 0);
        assert.equal(await button.isEnabled(), true);
        assert.equal((await session.callsOf('folders')).length, 1, 'no listing after a refusal');
      });
    }
  });

  test('a refused removal shows its text; the next row action hides it again', async () => {
    const plans = {
      folders: { answer: PROJECTS },
      unbind_folder: { refuse: { detail: 'disk full', reason: 'unreachable' } },
      bind_folder: { hold: true },
    };
    await withPage({ query: 'view=folders', plans }, async ({ page }) => {
      await page.getByText('Remove').click();
      await settle(page);
      const error = page.getByTestId('desktop-folders-error');
      assert.equal(await error.textContent(), 'Your organization did not answer. Try again in a moment.');
      await page.getByText('Change\u2026').click();
      await settle(page);
      assert.equal(await error.isHidden(), true);
    });
  });

  test('a refused listing shows its text and leaves the list as it was', async () => {
    const cases = [
      [{ detail: null, reason: 'signed-out' }, 'Sign in to your organization first.'],
      [{ detail: 'HTTP 500', reason: 'unreachable' }, 'Your organization did not answer. Try again in a moment.'],
    ];
    for (const [refusal, expected] of cases) {
      await withPage({ query: 'view=folders', plans: { folders: { refuse: refusal } } }, async ({ page }) => {
        assert.equal(await text(page, '[data-testid="desktop-folders-error"]'), expected);
        assert.equal(await page.getByTestId('desktop-folders-error').isVisible(), true);
        assert.equal(await page.locator('[data-testid="desktop-projects"] > li').count(), 0);
        assert.equal(await isHidden(page, '#folders .empty'), true);
      });
    }
    const plans = {
      folders: [{ answer: PROJECTS }, { refuse: { detail: 'HTTP 502', reason: 'unreachable' } }],
      unbind_folder: { answer: null },
    };
    await withPage({ query: 'view=folders', plans }, async ({ page }) => {
      const before = await rowsOf(page);
      await page.getByText('Remove').click();
      await settle(page);
      assert.deepEqual(await rowsOf(page), before);
      assert.equal(await page.getByTestId('desktop-folders-error').isVisible(), true);
    });
  });

  test('the last listing to answer determines the list', async () => {
    const plans = {
      folders: [{ answer: PROJECTS }, { hold: true }],
      bind_folder: { answer: null },
      unbind_folder: { answer: null },
    };
    await withPage({ query: 'view=folders', plans }, async (session) => {
      const { page } = session;
      await page.getByText('Choose folder\u2026').click();
      await page.getByText('Remove').click();
      await settle(page);
      assert.deepEqual(await session.held(), ['folders', 'folders']);
      await session.settleHeld(1, { answer: [PROJECTS[1]] });
      await session.settleHeld(0, { answer: [PROJECTS[0]] });
      assert.deepEqual((await rowsOf(page)).map((r) => r.project), ['p-web']);
    });
  });

  test('Back opens the organization; the agent button shows a refusal and hides it on the next try', async () => {
    const plans = {
      folders: { answer: [] },
      open_organization: { refuse: 'Command open_organization not allowed by ACL' },
      open_agent: [{ refuse: { detail: null, reason: 'agent-off' } }, { hold: true }],
    };
    await withPage({ query: 'view=folders', plans }, async (session) => {
      const { page } = session;
      await page.getByText('Back', { exact: true }).click();
      await settle(page);
      assert.deepEqual(await session.callsOf('open_organization'), [{ cmd: 'open_organization', args: {} }]);
      const error = page.getByTestId('desktop-folders-error');
      assert.equal(await error.isHidden(), true, 'a refused Back changes nothing');

      const agent = page.getByTestId('desktop-open-agent');
      await agent.click();
      await settle(page);
      assert.equal(
        await error.textContent(),
        'The agent on this computer is not running yet. Try again in a moment.',
      );
      await agent.click();
      await settle(page);
      assert.equal(await error.isHidden(), true);
      assert.deepEqual(await session.callsOf('open_agent'), [
        { cmd: 'open_agent', args: {} },
        { cmd: 'open_agent', args: {} },
      ]);
    });
  });

  test('a long folder path is cut with an ellipsis on one line and shown whole as the tooltip', async () => {
    const long = `/home/ana/${'very-long-folder-name/'.repeat(20)}project`;
    const rows = [{ ...PROJECTS[0], folder: long }];
    for (const viewport of [{ width: 800, height: 700 }, { width: 360, height: 700 }]) {
      await withPage({ query: 'view=folders', viewport, plans: { folders: { answer: rows } } }, async ({ page }) => {
        const folder = page.locator('.folder');
        assert.equal(await folder.getAttribute('title'), long);
        assert.equal(await folder.textContent(), long);
        const shape = await folder.evaluate((element) => {
          const style = getComputedStyle(element);
          const main = document.querySelector('main').getBoundingClientRect();
          const actions = element.parentElement.querySelector('.actions').getBoundingClientRect();
          return {
            textOverflow: style.textOverflow,
            cut: element.scrollWidth > element.clientWidth,
            oneLine: element.getBoundingClientRect().height < 2 * parseFloat(style.lineHeight),
            actionsInside: actions.right <= main.right && actions.left >= main.left,
          };
        });
        assert.deepEqual(shape, { textOverflow: 'ellipsis', cut: true, oneLine: true, actionsInside: true });
      });
    }
  });
});

describe('content-security policy', LIMIT, () => {
  test('every view in both schemes loads its style sheet and logo without breaking the policy', async () => {
    const schemes = [
      ['light', 'rgb(246, 247, 249)', '/mark.svg'],
      ['dark', 'rgb(20, 25, 31)', '/mark-mono.svg'],
    ];
    for (const [colorScheme, paper, logo] of schemes) {
      for (const view of VIEW_IDS) {
        const plans = { folders: { answer: PROJECTS }, current_address: { answer: 'https://acme.example' } };
        await withPage({ colorScheme, query: `view=${view}`, plans }, async ({ page }) => {
          const seen = await page.evaluate(() => {
            const mark = document.querySelector('.mark');
            return {
              paper: getComputedStyle(document.body).backgroundColor,
              logo: new URL(mark.currentSrc).pathname,
              drawn: mark.complete && mark.naturalWidth > 0,
              size: [mark.getBoundingClientRect().width, mark.getBoundingClientRect().height],
            };
          });
          assert.deepEqual(seen, { paper, logo, drawn: true, size: [48, 48] }, `${colorScheme} ${view}`);
        });
      }
    }
  });

  test('the policy is in force: an inline style or script the page did not bring is blocked and noticed', async () => {
    const session = await openPage(browser, server, {});
    try {
      const ran = await session.page.evaluate(() => {
        const style = document.createElement('style');
        style.textContent = 'body { background: red; }';
        document.head.append(style);
        const script = document.createElement('script');
        script.textContent = 'window.__inline = true;';
        document.head.append(script);
        return window.__inline === true;
      });
      await settle(session.page);
      assert.equal(ran, false);
      const trouble = await session.trouble();
      assert.ok(trouble.some((t) => t.startsWith('violation: style-src')), trouble.join('\n'));
      assert.ok(trouble.some((t) => t.startsWith('violation: script-src')), trouble.join('\n'));
    } finally {
      await session.close();
    }
  });
});

describe('the stopped view', LIMIT, () => {
  test('Try again asks the app for the organization and calls nothing else', async () => {
    await withPage({ query: 'view=stopped' }, async (session) => {
      const { page } = session;
      await page.locator('#stopped').getByText('Try again', { exact: true }).click();
      await settle(page);
      assert.deepEqual(await session.callsOf('open_organization'), [{ cmd: 'open_organization', args: {} }]);
      assert.deepEqual(await session.callsOf('retry_sign_in'), []);
    });
  });
});
