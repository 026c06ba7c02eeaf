// The admin console: logs in with the operator's token, edits the official model's
// configuration and limits, and shows today's usage and a few network counts. Every text the
// service sends lands as text; the service is trusted with nothing that could become markup.
import { npubEncode } from '../client/nostr';
import { el, type Child } from '../ui/dom';

const TOKEN_KEY = 'plm-admin';
// The test call waits on the model provider for up to 60 s; the page waits longer, so that the
// operator reads the service's own account of a slow provider rather than this page's.
const REQUEST_LIMIT_MS = 75_000;
// The service is the operator's own, but the page still shows no more than a person can read.
const MAX_ROWS = 400;
const MAX_MODELS = 5000;

/** A refused or failed admin request; `status` is 0 when no answer arrived. */
class AdminError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

type Json = Record<string, unknown>;

let token = '';

function record(value: unknown): Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Json)
    : {};
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** A person's key as the app shows it (npub), cut short; anything but a key shows as it came. */
function shortNpub(pubkey: string): string {
  return /^[0-9a-f]{64}$/.test(pubkey) ? `${npubEncode(pubkey).slice(0, 16)}…` : pubkey.slice(0, 16);
}

function list(value: unknown): Json[] {
  return Array.isArray(value) ? value.slice(0, MAX_ROWS).map(record) : [];
}

const grouping = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

/** A count with en-US thousands separators; anything that is not a number shows as 0. */
function count(value: unknown): string {
  return grouping.format(typeof value === 'number' && Number.isFinite(value) ? value : 0);
}

async function adminApi(path: string, options: { method?: string; body?: string } = {}) {
  let response: Response;
  try {
    response = await fetch(`/api/admin/${path}`, {
      method: options.method ?? 'GET',
      body: options.body ?? null,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      cache: 'no-store',
      signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
    });
  } catch (err) {
    const timedOut = err instanceof DOMException && err.name === 'TimeoutError';
    throw new AdminError(timedOut ? '服务器太久没有回应，请稍后再试。' : '连不上服务器。', 0);
  }
  let answer: Json = {};
  try {
    answer = record(JSON.parse(await response.text()));
  } catch {
    // An answer that is not JSON counts as an empty record.
  }
  if (!response.ok) {
    const message = text(answer.error) || `请求失败（${response.status}）`;
    throw new AdminError(message, response.status);
  }
  return answer;
}

function byId<T extends HTMLElement>(id: string, type: new () => T): T {
  const node = document.getElementById(id);
  if (!(node instanceof type)) throw new Error(`admin.html has no ${type.name} #${id}`);
  return node;
}

const loginForm = byId('login', HTMLFormElement);
const tokenField = byId('token', HTMLInputElement);
const loginError = byId('login-err', HTMLElement);
const logoutButton = byId('logout', HTMLButtonElement);
const consoleRoot = byId('app', HTMLElement);
const configForm = byId('config', HTMLFormElement);
const keyField = byId('key', HTMLInputElement);
const modelList = byId('models', HTMLDataListElement);
const saveButton = byId('save', HTMLButtonElement);
const testButton = byId('test', HTMLButtonElement);
const clearKeyButton = byId('clear-key', HTMLButtonElement);
const loadModelsButton = byId('load-models', HTMLButtonElement);
const configMessage = byId('config-msg', HTMLElement);
const todayTiles = byId('today', HTMLElement);
const dayRows = byId('days', HTMLTableSectionElement);
const topRows = byId('top', HTMLTableSectionElement);
const lastErrorLine = byId('last-error', HTMLElement);
const relayTiles = byId('relay', HTMLElement);

// Why a stored key is not in force, under the key field.
const keyProblemLine = el('p', { class: 'err', id: 'key-problem', role: 'alert' });
keyProblemLine.hidden = true;
keyField.closest('label')?.after(keyProblemLine);

const CONFIG_FIELDS = ['base', 'model', 'perUser', 'perDay', 'maxTokens'] as const;
const CLEAR_KEY_CAPTION = '删除 Key 并停用';

function tile(value: unknown, caption: string): HTMLElement {
  return el('div', { class: 'tile' }, el('b', null, count(value)), el('span', null, caption));
}

/** A cell holding a figure, a date or an identifier: kept on one line. */
function fixedCell(content: Child): HTMLTableCellElement {
  return el('td', { class: 'num' }, content);
}

function emptyRow(columns: number, caption: string): HTMLTableRowElement {
  return el('tr', null, el('td', { colspan: String(columns), class: 'muted' }, caption));
}

/** Puts an `AdminState` on the page. */
function fill(state: Json): void {
  const config = record(state.config);
  for (const name of CONFIG_FIELDS) {
    const value = config[name];
    byId(name, HTMLInputElement).value =
      typeof value === 'number' && Number.isFinite(value) ? String(value) : text(value);
  }
  keyField.value = '';
  const keySet = config.keySet === true;
  // A key can be stored and still not open (the server secret changed): that is not "none".
  const keyProblem = keySet ? '' : text(config.keyProblem);
  keyField.placeholder = keySet
    ? `已设置，末四位 ${text(config.keyTail)}。留空表示不改`
    : keyProblem !== ''
      ? '已保存了一个 Key，但打不开。粘贴 Key 重新保存，或删除它'
      : '还没有设置。粘贴 OpenRouter 或其他服务的 Key';
  keyProblemLine.textContent = keyProblem;
  keyProblemLine.hidden = keyProblem === '';
  clearKeyButton.hidden = !keySet && keyProblem === '';

  const today = record(state.today);
  todayTiles.replaceChildren(
    tile(today.calls, '调用次数'),
    tile(today.users, '使用人数'),
    tile(today.tin, '输入 tokens'),
    tile(today.tout, '输出 tokens'),
  );

  const days = list(state.days);
  dayRows.replaceChildren(
    ...(days.length === 0
      ? [emptyRow(5, '还没有人用过官方模型')]
      : days.map((d) =>
          el(
            'tr',
            null,
            ...[text(d.day), count(d.calls), count(d.users), count(d.tin), count(d.tout)].map(
              fixedCell,
            ),
          ),
        )),
  );

  const top = list(state.top);
  topRows.replaceChildren(
    ...(top.length === 0
      ? [emptyRow(4, '今天还没有调用')]
      : top.map((t) =>
          el(
            'tr',
            null,
            el('td', null, text(t.name) || '（没有公开名片）'),
            fixedCell(el('code', null, shortNpub(text(t.pubkey)))),
            fixedCell(count(t.calls)),
            fixedCell(count(t.tokens)),
          ),
        )),
  );

  const lastError = state.lastError === undefined ? null : record(state.lastError);
  lastErrorLine.textContent = lastError
    ? `最近一次模型报错：${text(lastError.at)} ${text(lastError.message)}`
    : '';

  const relay = record(state.relay);
  relayTiles.replaceChildren(
    tile(relay.users, '用过的身份'),
    tile(relay.cards, '广场上的名片'),
    tile(relay.dms, '消息（只有密文）'),
  );
}

async function enter(): Promise<void> {
  try {
    fill(await adminApi('state'));
  } catch (err) {
    loginError.textContent = err instanceof Error ? err.message : String(err);
    if (err instanceof AdminError && err.status === 401) sessionStorage.removeItem(TOKEN_KEY);
    return;
  }
  sessionStorage.setItem(TOKEN_KEY, token);
  loginForm.hidden = true;
  consoleRoot.hidden = false;
  logoutButton.hidden = false;
}

/** The configuration as typed: every field's text, the limits as decimal strings. */
function configBody(extra: Json = {}): string {
  const body: Json = { key: keyField.value };
  for (const name of CONFIG_FIELDS) body[name] = byId(name, HTMLInputElement).value;
  return JSON.stringify({ ...body, ...extra });
}

async function saveConfig(extra: Json = {}): Promise<void> {
  fill(await adminApi('config', { method: 'PUT', body: configBody(extra) }));
}

function showStatus(message: string, ok: boolean): void {
  configMessage.className = ok ? 'ok-text' : 'err';
  configMessage.textContent = message;
}

/** Runs one action of the configuration form with its button disabled meanwhile. */
async function act(button: HTMLButtonElement, work: () => Promise<string>): Promise<void> {
  button.disabled = true;
  showStatus('处理中…', true);
  try {
    showStatus(await work(), true);
  } catch (err) {
    showStatus(err instanceof Error ? err.message : String(err), false);
  } finally {
    button.disabled = false;
  }
}

let clearKeyArmed = false;

function armClearKey(armed: boolean): void {
  clearKeyArmed = armed;
  clearKeyButton.textContent = armed ? '再点一次确认删除' : CLEAR_KEY_CAPTION;
  clearKeyButton.classList.toggle('primary', armed);
}

loginForm.addEventListener('submit', (event) => {
  event.preventDefault();
  token = tokenField.value.trim();
  loginError.textContent = '';
  void enter();
});

logoutButton.addEventListener('click', () => {
  sessionStorage.removeItem(TOKEN_KEY);
  location.reload();
});

configForm.addEventListener('submit', (event) => {
  event.preventDefault();
  void act(saveButton, async () => {
    await saveConfig();
    return '已保存。';
  });
});

testButton.addEventListener('click', () => {
  void act(testButton, async () => {
    await saveConfig();
    const answer = await adminApi('test', { method: 'POST' });
    // Characters, not UTF-16 units: a cut must not split an emoji in two.
    const reply = Array.from(text(answer.text)).slice(0, 80).join('');
    return `模型回复：${reply}（输入 ${count(answer.tin)}、输出 ${count(answer.tout)} tokens）`;
  });
});

clearKeyButton.addEventListener('click', () => {
  if (!clearKeyArmed) {
    armClearKey(true);
    return;
  }
  void act(clearKeyButton, async () => {
    await saveConfig({ clearKey: true });
    armClearKey(false);
    return 'Key 已删除，官方模型已停用。';
  });
});

loadModelsButton.addEventListener('click', () => {
  void act(loadModelsButton, async () => {
    // The list comes from the provider just saved, not from the one saved before.
    await saveConfig();
    const answer = await adminApi('models');
    const models = Array.isArray(answer.models)
      ? answer.models.filter((m): m is string => typeof m === 'string')
      : [];
    modelList.replaceChildren(
      ...models.slice(0, MAX_MODELS).map((id) => el('option', { value: id })),
    );
    return `读到 ${count(models.length)} 个模型，在「模型 ID」里输入几个字母就能选。`;
  });
});

document.documentElement.dataset.ready = '1';

token = sessionStorage.getItem(TOKEN_KEY) ?? '';
if (token !== '') void enter();
