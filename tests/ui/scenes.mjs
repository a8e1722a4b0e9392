// Every state of the app's pages that a person can see, as page address, command answers and
// the steps that lead there; shared by the screenshots and the layout checks.

export const ROWS = [
  { project: 'p-web', name: 'Website', workspace: 'Marketing', folder: '/home/ana/src/website' },
  {
    project: 'p-api',
    name: 'Billing API',
    workspace: 'Engineering',
    folder: `/home/ana/${'nested-folder/'.repeat(12)}billing-api`,
  },
  { project: 'p-app', name: 'App', workspace: 'Engineering', folder: null },
];

const submit = (address) => [{ type: ['[data-testid="desktop-address"]', address] }, { click: '[data-testid="desktop-connect"]' }];
const refuse = (reason, origin = null) => ({ connect: { refuse: { origin, reason } } });

// [name, query, plans, steps]; a step is { type: [selector, text] } or { click: selector }.
export const SCENES = [
  ['connect', '', {}, []],
  ['connect-insecure', '', refuse('insecure'), submit('http://acme.example')],
  ['connect-unreachable', '', refuse('unreachable', 'https://nowhere.example/'), submit('nowhere.example')],
  ['opening', 'view=opening', {}, []],
  ['signing-in', 'view=signing-in&attempt=3', {}, []],
  ['failed', 'view=failed&attempt=3', {}, []],
  ['stopped', 'view=stopped', {}, []],
  ['folders', 'view=folders', { folders: { answer: ROWS } }, []],
  [
    'folders-error',
    'view=folders',
    { folders: { answer: ROWS }, bind_folder: { refuse: { detail: 'Website', reason: 'taken' } } },
    [{ click: 'li[data-project="p-app"] .actions button' }],
  ],
  ['folders-empty', 'view=folders', { folders: { answer: [] } }, []],
];
