'use strict';

// The page keeps nothing between loads: the app sends the window to a new address for every
// change of view, and the page talks to the app only through the command bridge.

// Letters beyond ASCII are escaped so that the texts read the same whatever charset the script
// is served with.
const STRINGS = {
  en: {
    connectTitle: 'Connect to your organization',
    openingTitle: 'Opening your organization\u2026',
    connectHint: 'Type the address you open Larkmoor at in your browser.',
    address: 'Organization address',
    connect: 'Connect',
    signingInTitle: 'Continue in your browser',
    signingInHint: 'Sign in in the browser window that opened. Larkmoor continues here afterwards.',
    cancel: 'Cancel',
    tryAgain: 'Try again',
    failedTitle: 'The sign-in did not complete',
    failedHint: 'Nothing was changed. Try again from the sign-in page.',
    back: 'Back to sign-in',
    stoppedTitle: 'This page stopped working',
    stoppedHint: 'Larkmoor opened it again a few times, and each time it stopped. Try again in a moment.',
    foldersTitle: 'Project folders',
    foldersHint: 'The agent works on this computer in the folder you choose for a project, and changes files only there.',
    noProjects: 'No projects yet. The projects you can open appear here.',
    noFolder: 'No folder',
    choose: 'Choose folder\u2026',
    change: 'Change\u2026',
    unbind: 'Remove',
    backToOrganization: 'Back',
    openAgent: 'Agent on this computer',
    'agent-off': 'The agent on this computer is not running yet. Try again in a moment.',
    'signed-out': 'Sign in to your organization first.',
    'not-a-folder': 'That is not a folder.',
    taken: 'That folder is already the folder of ${name}.',
    'folders-unreachable': 'Your organization did not answer. Try again in a moment.',
    empty: 'Type your organization\u2019s address.',
    invalid: 'That is not an address.',
    insecure: 'Larkmoor opens only secure (https) addresses.',
    unreachable: 'Nothing answers at ${origin}. Check the address and your connection.',
    'not-an-organization': '${origin} is not a Larkmoor organization.',
  },
  de: {
    connectTitle: 'Mit Ihrer Organisation verbinden',
    openingTitle: 'Ihre Organisation wird ge\u00f6ffnet \u2026',
    connectHint: 'Geben Sie die Adresse ein, unter der Sie Larkmoor im Browser \u00f6ffnen.',
    address: 'Adresse der Organisation',
    connect: 'Verbinden',
    signingInTitle: 'Im Browser fortfahren',
    signingInHint: 'Melden Sie sich im ge\u00f6ffneten Browserfenster an. Danach geht es hier in Larkmoor weiter.',
    cancel: 'Abbrechen',
    tryAgain: 'Erneut versuchen',
    failedTitle: 'Die Anmeldung ist nicht abgeschlossen',
    failedHint: 'Es wurde nichts ge\u00e4ndert. Versuchen Sie es auf der Anmeldeseite erneut.',
    back: 'Zur Anmeldung',
    stoppedTitle: 'Diese Seite funktioniert nicht mehr',
    stoppedHint: 'Larkmoor hat sie mehrmals neu ge\u00f6ffnet, und jedes Mal hat sie aufgeh\u00f6rt. Versuchen Sie es gleich noch einmal.',
    foldersTitle: 'Projektordner',
    foldersHint: 'Der Agent arbeitet auf diesem Computer in dem Ordner, den Sie f\u00fcr ein Projekt w\u00e4hlen, und \u00e4ndert nur dort Dateien.',
    noProjects: 'Noch keine Projekte. Die Projekte, die Sie \u00f6ffnen k\u00f6nnen, erscheinen hier.',
    noFolder: 'Kein Ordner',
    choose: 'Ordner w\u00e4hlen\u2026',
    change: '\u00c4ndern\u2026',
    unbind: 'Entfernen',
    backToOrganization: 'Zur\u00fcck',
    openAgent: 'Agent auf diesem Computer',
    'agent-off': 'Der Agent auf diesem Computer l\u00e4uft noch nicht. Versuchen Sie es gleich noch einmal.',
    'signed-out': 'Melden Sie sich zuerst bei Ihrer Organisation an.',
    'not-a-folder': 'Das ist kein Ordner.',
    taken: 'Dieser Ordner ist schon der Ordner von ${name}.',
    'folders-unreachable': 'Ihre Organisation antwortet nicht. Versuchen Sie es gleich noch einmal.',
    empty: 'Geben Sie die Adresse Ihrer Organisation ein.',
    invalid: 'Das ist keine Adresse.',
    // A word joiner after the hyphen: WebKit may break after a hyphen, which would leave the
    // closing parenthesis at the start of the next line.
    insecure: 'Larkmoor \u00f6ffnet nur sichere (https-\u2060)Adressen.',
    unreachable: 'Unter ${origin} antwortet nichts. Pr\u00fcfen Sie die Adresse und Ihre Verbindung.',
    'not-an-organization': '${origin} ist keine Larkmoor-Organisation.',
  },
};

const VIEWS = ['opening', 'signing-in', 'failed', 'folders', 'stopped'];

const language = String(navigator.language || '').toLowerCase().startsWith('de') ? 'de' : 'en';
const texts = STRINGS[language];

// A rejection as the page reads it: a command's refusal object, or `reason` null for a text of
// the shell's own (a refused or undecodable call) and anything else that went wrong on the way.
function refusal(error) {
  if (error && typeof error === 'object' && typeof error.reason === 'string') return error;
  const message = error && typeof error === 'object' && 'message' in error ? error.message : error;
  if (typeof message === 'string') {
    try {
      const value = JSON.parse(message);
      if (value && typeof value === 'object' && typeof value.reason === 'string') return value;
    } catch (_) {
      // a plain text of the shell's own
    }
  }
  return { reason: null, text: String(message) };
}

// Calls a command of the app. The bridge answers the command's JSON as text; the promise
// resolves with the parsed value or rejects with `refusal` of what the bridge rejected with.
async function invoke(cmd, args = {}) {
  let answer;
  try {
    answer = await window.webkit.messageHandlers.ipc.postMessage({ cmd, args });
  } catch (error) {
    throw refusal(error);
  }
  if (answer === undefined || answer === null || answer === '') return null;
  try {
    return JSON.parse(answer);
  } catch (error) {
    throw refusal(error);
  }
}

// The table's text for a refusal's reason with its value filled in; `fallback` when the table
// has none for it. A function replacement keeps "$&" and the like in a value literal.
function textFor(reason, value, fallback) {
  const key = typeof reason === 'string' && Object.hasOwn(texts, reason) ? reason : fallback;
  const filled = value === undefined || value === null ? '' : String(value);
  return texts[key].replace(/\$\{(?:name|origin)\}/g, () => filled);
}

function attemptFrom(query) {
  const text = query.get('attempt');
  if (text === null || text === '') return 0;
  const number = Number(text);
  return Number.isFinite(number) ? number : null;
}

const main = document.querySelector('main');
const form = document.getElementById('connect');
const field = document.getElementById('address');
const connectError = form.querySelector('.error');
const connectButton = form.querySelector('button[type="submit"]');
const foldersView = document.getElementById('folders');
const foldersError = foldersView.querySelector('.error');
const noProjects = foldersView.querySelector('.empty');
const projects = foldersView.querySelector('.projects');

function showFoldersError(rejection) {
  const reason = rejection.reason === 'unreachable' ? 'folders-unreachable' : rejection.reason;
  foldersError.textContent = textFor(reason, rejection.detail, 'folders-unreachable');
  foldersError.hidden = false;
}

function rowButton(className, key, command, args) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = texts[key];
  button.addEventListener('click', async () => {
    foldersError.hidden = true;
    button.disabled = true;
    try {
      await invoke(command, args);
      listProjects();
    } catch (rejection) {
      showFoldersError(rejection);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

function projectItem(row) {
  const item = document.createElement('li');
  item.dataset.project = row.project;

  const what = document.createElement('div');
  what.className = 'what';
  const name = document.createElement('b');
  name.textContent = row.name;
  const workspace = document.createElement('span');
  workspace.textContent = row.workspace;
  what.append(name, workspace);

  const bound = typeof row.folder === 'string';
  const folder = document.createElement('div');
  folder.className = bound ? 'folder' : 'folder none';
  folder.textContent = bound ? row.folder : texts.noFolder;
  folder.title = bound ? row.folder : '';

  const actions = document.createElement('div');
  actions.className = 'actions';
  const args = { project: row.project, name: row.name };
  actions.append(rowButton('secondary', bound ? 'change' : 'choose', 'bind_folder', args));
  if (bound) actions.append(rowButton('quiet', 'unbind', 'unbind_folder', { project: row.project }));

  item.append(what, folder, actions);
  return item;
}

async function listProjects() {
  let rows;
  try {
    rows = await invoke('folders');
  } catch (rejection) {
    showFoldersError(rejection);
    return;
  }
  if (!Array.isArray(rows)) rows = [];
  noProjects.hidden = rows.length > 0;
  projects.replaceChildren(...rows.map(projectItem));
}

async function connect(event) {
  event.preventDefault();
  connectButton.disabled = true;
  connectError.hidden = true;
  try {
    await invoke('connect', { address: field.value });
    // The app now shows the organization in this window; the button stays disabled meanwhile.
  } catch (rejection) {
    connectError.textContent = textFor(rejection.reason, rejection.origin, 'invalid');
    connectError.hidden = false;
    connectButton.disabled = false;
  }
}

function ignore() {}

function load() {
  document.documentElement.lang = language;
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = texts[element.dataset.text];
  }

  const query = new URLSearchParams(window.location.search);
  const view = VIEWS.includes(query.get('view')) ? query.get('view') : 'connect';
  document.getElementById(view).hidden = false;

  // Every sign-in command names its attempt, so a click on the page of an earlier attempt does
  // nothing. Text that is no number goes out as null.
  const attempt = attemptFrom(query);
  const actions = {
    cancel: () => invoke('cancel_sign_in', { attempt }).catch(ignore),
    retry: () => invoke('retry_sign_in', { attempt }).catch(ignore),
    organization: () => invoke('open_organization').catch(ignore),
  };
  for (const [action, run] of Object.entries(actions)) {
    for (const button of document.querySelectorAll(`button[data-action="${action}"]`)) {
      button.addEventListener('click', run);
    }
  }

  if (view === 'folders') {
    main.classList.add('wide');
    foldersView.querySelector('[data-action="agent"]').addEventListener('click', () => {
      foldersError.hidden = true;
      invoke('open_agent').catch(showFoldersError);
    });
    listProjects();
  }

  invoke('current_address').then((address) => {
    if (typeof address === 'string' && address !== '' && field.value === '') field.value = address;
    field.focus();
  }, ignore);
  form.addEventListener('submit', connect);
}

load();
