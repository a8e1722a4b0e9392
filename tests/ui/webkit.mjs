// The app's pages in WebKitGTK, the engine of the app's window: WebKitWebDriver (Debian's
// webkit2gtk-driver) drives WebKitGTK's MiniBrowser on a private Xvfb, through a small client
// of the W3C WebDriver protocol. The page's language follows the locale of the browser process,
// so each language gets a driver of its own with locales compiled into a folder of ours (no
// locale needs to be installed on the machine); the dark scheme is MiniBrowser's own switch.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startServer, UI } from './harness.mjs';

const MINIBROWSER = process.env.LARKMOOR_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const DRIVER = process.env.LARKMOOR_WEBKIT_DRIVER || 'WebKitWebDriver';

export const LOCALES = { en: 'en_US.UTF-8', de: 'de_DE.UTF-8' };

// The main window's inner sizes: the one it opens with and the smallest it can be made.
export const WINDOW_SIZES = {
  default: { width: 1280, height: 800 },
  minimum: { width: 900, height: 600 },
};

// Where pictures for a person to look at go: build/ui-artifacts of the source tree.
export const ARTIFACTS = process.env.LARKMOOR_UI_ARTIFACTS || path.join(UI, '..', 'build', 'ui-artifacts');

// The measuring script, run in the page by `Tab.measure`.
const MEASURE = fs.readFileSync(new URL('./measure.js', import.meta.url), 'utf8');

// Waits for a condition without fixed sleeps beyond a short poll; throws with `what` at the end.
async function eventually(check, what, limit = 60_000) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const force = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(force);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// A private X server; its display number comes back through -displayfd.
async function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  const display = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`Xvfb ended with status ${code}`)));
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
  });
  child.stdio[3].destroy();
  return { display, child };
}

function compileLocales(folder) {
  for (const name of Object.values(LOCALES)) {
    const target = path.join(folder, name);
    if (!fs.existsSync(target)) {
      const [locale, charset] = name.split('.');
      spawnSync('localedef', ['-i', locale, '-f', charset, target], { stdio: 'ignore' });
    }
    if (!fs.existsSync(target)) throw new Error(`localedef could not build ${name}`);
  }
}

// One WebDriver endpoint: commands are JSON over HTTP; an error answer throws.
class Driver {
  constructor(child, port) {
    this.child = child;
    this.base = `http://127.0.0.1:${port}`;
  }

  async command(method, route, body) {
    const answer = await fetch(this.base + route, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await answer.json();
    if (!answer.ok) throw new Error(`${method} ${route}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }
}

// The engine for one test file: a display, and one driver per language, started on first use.
// The page server and a WebKitGTK driver for the tests of one file: started before its first test,
// stopped after its last. They are `.server` and `.webkit` of the answer once the tests run.
export function pagesInWebKit() {
  const held = {};
  before(async () => {
    held.server = await startServer();
    held.webkit = await WebKit.start();
  });
  after(async () => {
    await held.webkit?.close();
    await held.server?.close();
  });
  return held;
}

export class WebKit {
  static async start() {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lm-webkit-'));
    const locales = path.join(root, 'locales');
    fs.mkdirSync(locales);
    compileLocales(locales);
    const { display, child } = await startDisplay();
    return new WebKit(root, locales, display, child);
  }

  constructor(root, locales, display, xvfb) {
    this.root = root;
    this.locales = locales;
    this.display = display;
    this.xvfb = xvfb;
    this.drivers = new Map();
  }

  async driver(language) {
    if (!this.drivers.has(language)) this.drivers.set(language, this.#startDriver(language));
    return this.drivers.get(language);
  }

  async #startDriver(language) {
    const home = path.join(this.root, `home-${language}`);
    fs.mkdirSync(home, { recursive: true });
    const env = {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      DISPLAY: this.display,
      GDK_BACKEND: 'x11',
      LANG: LOCALES[language],
      LC_ALL: LOCALES[language],
      LOCPATH: this.locales,
      NO_AT_BRIDGE: '1',
    };
    // The driver cannot take port 0; a port taken meanwhile by someone else makes it end, and
    // another port is tried.
    for (let tries = 0; ; tries += 1) {
      const port = await freePort();
      const child = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let errors = '';
      child.stderr.on('data', (chunk) => {
        errors = (errors + chunk).slice(-4000);
      });
      const driver = new Driver(child, port);
      try {
        await eventually(async () => {
          if (child.exitCode !== null) throw new Error(`the driver ended: ${errors}`);
          return (await driver.command('GET', '/status')).ready !== undefined;
        }, 'WebKitWebDriver', 30_000);
        return driver;
      } catch (error) {
        await stop(child);
        if (tries >= 3) throw error;
      }
    }
  }

  // A browser window with the page's language and colour scheme, at an inner size.
  async open({ language = 'en', scheme = 'light', size = WINDOW_SIZES.default } = {}) {
    const driver = await this.driver(language);
    const args = ['--automation', ...(scheme === 'dark' ? ['--dark-mode'] : [])];
    const session = await driver.command('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          browserName: 'MiniBrowser',
          'webkitgtk:browserOptions': { binary: MINIBROWSER, args },
        },
      },
    });
    const tab = new Tab(driver, session.sessionId);
    await tab.resize(size);
    return tab;
  }

  async close() {
    for (const pending of this.drivers.values()) {
      const driver = await pending.catch(() => null);
      if (driver) await stop(driver.child);
    }
    await stop(this.xvfb);
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// One browser session with one window.
export class Tab {
  constructor(driver, id) {
    this.driver = driver;
    this.route = `/session/${id}`;
  }

  command(method, route, body) {
    return this.driver.command(method, this.route + route, body);
  }

  // Gives the page exactly this inner size: the window's frame (MiniBrowser's tool bar) is
  // measured and added.
  async resize({ width, height }) {
    let frame = { width: 0, height: 0 };
    for (let tries = 0; tries < 4; tries += 1) {
      await this.command('POST', '/window/rect', { width: width + frame.width, height: height + frame.height });
      const inner = await this.run('return [window.innerWidth, window.innerHeight]');
      if (inner[0] === width && inner[1] === height) return;
      frame = { width: frame.width + width - inner[0], height: frame.height + height - inner[1] };
    }
    throw new Error(`the page cannot be given ${width} by ${height}`);
  }

  // Opens index.html of the test server with a fake bridge that follows `plans`, lets the
  // page's first calls settle, and takes the steps ({ type: [selector, text] } or
  // { click: selector }) that a person would take from there.
  async load(server, { query = '', plans = {}, steps = [] } = {}) {
    await this.command('POST', '/url', { url: `${server.bridged(plans)}/index.html${query ? `?${query}` : ''}` });
    await this.settle();
    for (const step of steps) {
      if (step.type) await this.type(...step.type);
      if (step.click) await this.click(step.click);
    }
  }

  // The value of a function body run in the page with `args` (W3C execute/sync).
  run(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  // Two task turns: the fake bridge answers at once, so what its answers started has finished.
  settle() {
    return this.command('POST', '/execute/async', {
      script: 'const done = arguments[arguments.length - 1]; setTimeout(() => setTimeout(done, 0), 0);',
      args: [],
    });
  }

  // Clicks the element that the selector finds (a person's click, through the driver).
  async click(selector) {
    const element = await this.command('POST', '/element', { using: 'css selector', value: selector });
    await this.command('POST', `/element/${Object.values(element)[0]}/click`, {});
    await this.settle();
  }

  // Types into the element that the selector finds.
  async type(selector, text) {
    const element = await this.command('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(element)[0];
    await this.command('POST', `/element/${id}/clear`, {});
    await this.command('POST', `/element/${id}/value`, { text });
  }

  // What measure.js finds wrong with what the page shows (a list of texts; empty when fine).
  measure() {
    return this.run(`${MEASURE}\nreturn measure();`);
  }

  // The texts the page shows, by selector: what a person reads (visible text, invisible
  // formatting characters left out), or null for an element that is not shown.
  shown(selectors) {
    return this.run(`${MEASURE}\nreturn shownTexts(arguments[0]);`, selectors);
  }

  async screenshot(file) {
    // The view paints a frame after the layout that the last step changed.
    await this.command('POST', '/execute/async', {
      script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));',
      args: [],
    });
    const png = await this.command('GET', '/screenshot');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(`${file}.partial`, Buffer.from(png, 'base64'));
    fs.renameSync(`${file}.partial`, file);
    return file;
  }

  close() {
    return this.command('DELETE', '');
  }
}
