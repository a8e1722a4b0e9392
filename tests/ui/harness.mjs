// Serves ui/ the way the shell does (the five files, index.html under the content-security
// policy with the script's hash) and opens it in headless Chromium with a fake command bridge.
// Under /b/<token>/ the same files are served with the fake bridge of that token loaded before
// app.js, for engines that cannot add a script to a page before it loads (WebKitGTK's WebDriver).
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');

// The shell's command channel answers at a reserved .localhost origin that nothing serves.
const CHANNEL = 'http://ipc.localhost';
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
  `connect-src 'self' ipc: ${CHANNEL}`;

const TYPES = {
  '/index.html': 'text/html',
  '/app.js': 'text/javascript',
  '/app.css': 'text/css',
  '/mark.svg': 'image/svg+xml',
  '/mark-mono.svg': 'image/svg+xml',
};

export const PAGE_FILES = Object.keys(TYPES);

// The policy as the shell sends it with index.html: the hash of app.js added to script-src.
export function policy() {
  const digest = crypto
    .createHash('sha256')
    .update(fs.readFileSync(path.join(UI, 'app.js')))
    .digest('base64');
  return POLICY.replace("script-src 'self'", `script-src 'self' 'sha256-${digest}'`);
}

export async function startServer() {
  const requested = [];
  const bridges = new Map();
  const csp = policy();
  const server = http.createServer((request, response) => {
    let { pathname } = new URL(request.url, 'http://localhost');
    const scoped = /^\/b\/([0-9a-f]+)(\/.*)$/.exec(pathname);
    const plans = scoped && bridges.get(scoped[1]);
    if (plans) pathname = scoped[2];
    requested.push(pathname);
    if (plans && pathname === '/bridge.js') {
      response.writeHead(200, { 'content-type': 'text/javascript', 'cache-control': 'no-store' });
      response.end(`(${fakeBridge})(${JSON.stringify(plans)});`);
      return;
    }
    const type = TYPES[pathname];
    if (pathname === '/favicon.ico') {
      // Chromium asks for one on its own (the app's web view does not); answer with nothing.
      response.writeHead(204);
      response.end();
      return;
    }
    if (!type) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
      return;
    }
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (pathname === '/index.html') headers['content-security-policy'] = csp;
    response.writeHead(200, headers);
    let body = fs.readFileSync(path.join(UI, pathname.slice(1)));
    if (plans && pathname === '/index.html') {
      // A classic script runs before the deferred app.js; the policy admits it as 'self'.
      body = body.toString('utf8').replace('<script src="app.js"', '<script src="bridge.js"></script>\n<script src="app.js"');
    }
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requested,
    // The address prefix under which index.html comes with a fake bridge following `plans`.
    bridged(plans = {}) {
      const token = crypto.randomBytes(8).toString('hex');
      bridges.set(token, plans);
      return `${origin}/b/${token}`;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The npm package that drives Chromium, loaded only here so that the WebKitGTK tests run without
// it. Without it nothing that needs it can run: this says what to run instead and ends the
// process, rather than let every test be cancelled with the cause buried among them.
export async function playwright() {
  try {
    return await import('playwright-core');
  } catch (error) {
    if (error.code !== 'ERR_MODULE_NOT_FOUND' || !String(error.message).includes("'playwright-core'")) throw error;
    console.error(
      'The npm package playwright-core, which drives Chromium, is not installed in tests/ui/node_modules: ' +
        'run scripts/ui-deps.sh, then run these tests again (ctest -R ui.pages).',
    );
    process.exit(1);
  }
}

export async function launch() {
  const { chromium } = await playwright();
  // Playwright gives every launch a fresh profile folder of its own (--user-data-dir).
  return chromium.launch({
    executablePath: process.env.LARKMOOR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its own script. Stands in for the shell's script-message handler:
// `postMessage` records the call as the shell would receive it (JSON) and answers from the
// plan: { answer: value } resolves with the value's JSON text, { refuse: object or text }
// rejects with an Error whose message is the object's JSON or the text, { hold: true } keeps
// the call open until the test settles it. A list of plans is used in order, its last plan
// for every later call; a command without a plan answers null.
export function fakeBridge(plans) {
  const calls = [];
  const held = [];
  const violations = [];
  window.__bridge = { calls, held, violations };
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  const next = (cmd) => {
    const plan = plans[cmd];
    if (!Array.isArray(plan)) return plan ?? { answer: null };
    return plan.length > 1 ? plan.shift() : plan[0];
  };
  window.__bridge.settle = (index, plan) => {
    const call = held[index];
    if ('refuse' in plan) {
      const message = typeof plan.refuse === 'string' ? plan.refuse : JSON.stringify(plan.refuse);
      call.reject(new Error(message));
    } else {
      call.resolve(JSON.stringify(plan.answer));
    }
  };
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(message) {
          const call = JSON.parse(JSON.stringify(message));
          calls.push(call);
          const plan = next(call.cmd);
          if (plan.hold) {
            return new Promise((resolve, reject) => held.push({ cmd: call.cmd, resolve, reject }));
          }
          if ('refuse' in plan) {
            const message = typeof plan.refuse === 'string' ? plan.refuse : JSON.stringify(plan.refuse);
            return Promise.reject(new Error(message));
          }
          return Promise.resolve(JSON.stringify(plan.answer));
        },
      },
    },
  };
}

// One page of the app in a context of its own (language, colour scheme, size).
export async function openPage(browser, server, options = {}) {
  const {
    query = '',
    locale = 'en-US',
    colorScheme = 'light',
    plans = {},
    viewport = { width: 800, height: 700 },
  } = options;
  const context = await browser.newContext({ locale, colorScheme, viewport });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(fakeBridge, plans);
  await page.goto(`${server.origin}/index.html${query ? `?${query}` : ''}`);
  await settle(page);

  return {
    page,
    problems,
    calls: () => page.evaluate(() => window.__bridge.calls),
    callsOf: async (cmd) => (await page.evaluate(() => window.__bridge.calls)).filter((c) => c.cmd === cmd),
    held: () => page.evaluate(() => window.__bridge.held.map((call) => call.cmd)),
    settleHeld: async (index, plan) => {
      await page.evaluate(([i, p]) => window.__bridge.settle(i, p), [index, plan]);
      await settle(page);
    },
    // Everything that went wrong in the page: policy violations, console errors, exceptions.
    trouble: async () => [
      ...(await page.evaluate(() => window.__bridge.violations)).map((v) => `violation: ${v}`),
      ...problems,
    ],
    close: () => context.close(),
  };
}

// Lets the page finish what its pending promises started: the fake bridge answers at once, so
// one task turn is enough.
export function settle(page) {
  return page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}
