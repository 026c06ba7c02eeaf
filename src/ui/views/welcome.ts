// What a page without a key shows: the two ways in (a new identity or a backed-up key).
import type { ClientEngine } from '../../client/engine';
import type { ViewContext } from '../context';
import { button, draft, el, errorLine, inputField, labelled } from '../controls';
import { inviterPanel } from './invite';

/** The part of the engine this view uses. */
export type WelcomeEngine = Pick<ClientEngine, 'create' | 'connect' | 'importKey' | 'close'> & {
  relayUrl: string;
  readonly state: { relay?: string };
};

type Ctx = ViewContext<WelcomeEngine>;

/** The desktop build's default relay until an operator builds it with a real one. */
export const PLACEHOLDER_RELAY = 'wss://pairloom.example/relay';
const RELAY_FIELD = 'welcome.relay';

/** No relay was given at launch or stored, and the build's default leads nowhere. */
function needsRelay(ctx: Ctx): boolean {
  return (
    ctx.options.relayDefault === PLACEHOLDER_RELAY && ctx.engine.relayUrl === PLACEHOLDER_RELAY
  );
}

/**
 * Takes the relay typed on this page before an identity starts; answers false, with the reason
 * under the task `errKey`, when there is none or it is no relay address.
 */
function takeRelay(ctx: Ctx, errKey: string): boolean {
  if (!needsRelay(ctx)) return true;
  const address = draft(ctx, RELAY_FIELD).trim();
  let url: URL | null = null;
  try {
    url = new URL(address);
  } catch {
    url = null;
  }
  if (!url || (url.protocol !== 'ws:' && url.protocol !== 'wss:') || url.hostname === '') {
    ctx.ui.err[errKey] = address === '' ? '先填中继地址。' : '中继地址要以 ws:// 或 wss:// 开头。';
    ctx.scheduleRender();
    return false;
  }
  const { engine } = ctx;
  engine.state.relay = address;
  engine.close();
  engine.relayUrl = address;
  return true;
}

function start(ctx: Ctx): void {
  const { ui, engine } = ctx;
  const name = draft(ctx, 'name').trim();
  if (!name) {
    ui.err.start = '先填一个称呼。';
    ctx.scheduleRender();
    return;
  }
  if (!takeRelay(ctx, 'start')) return;
  engine.create(name);
  engine.connect();
  // An invite the page was opened with waits until the card that its request carries is written
  // (or the person sends it without one); nothing is sent until they ask.
  const invite = ctx.options.add;
  ui.drafts = {};
  ctx.navigate('card', invite ? { invite } : {});
  if (!invite) ctx.showToast('身份已生成。先写几句自我介绍，再去加好友。');
}

function importKey(ctx: Ctx): void {
  if (!takeRelay(ctx, 'import')) return;
  void ctx.runTask('import', () => {
    ctx.engine.importKey(draft(ctx, 'import'));
    // The pasted secret key must not linger in memory as a draft.
    ctx.ui.drafts = {};
    ctx.navigate('messages');
  });
}

// Where a match report is written, told truly for each kind of page: the desktop's default is the
// agent on the person's own computer; a browser has none, and the official model means both
// cards travel through our server to the model provider.
const REPORT_WHERE = {
  desktop: '匹配报告由你自己电脑上的 Agent 生成',
  browser: '匹配报告要你自己选来源：选官方模型时，双方名片会经我们的服务器发给模型供应商，服务器只记次数、不保存内容',
};

function pitch(desktop: boolean): HTMLElement {
  return el(
    'header',
    { class: 'pitch' },
    el('div', { class: 'brand' }, el('i', { 'aria-hidden': 'true' }), 'Pairloom'),
    el('h1', null, '去中心化的开发社交网络'),
    el('p', null, '让你的 Agent 先替你见一面：它读对方的名片，告诉你值不值得认识，再由你决定。'),
    el(
      'ul',
      null,
      el('li', null, '你的身份是一把只存在这台设备上的密钥，不用注册'),
      el('li', null, '聊天内容端到端加密，中继只保存密文'),
      el('li', null, desktop ? REPORT_WHERE.desktop : REPORT_WHERE.browser),
    ),
    el('div', { class: 'slogan' }, 'We are one.'),
  );
}

function relayPanel(ctx: Ctx): HTMLElement | null {
  if (!needsRelay(ctx)) return null;
  const field = inputField(ctx, RELAY_FIELD, {
    tech: true,
    autocomplete: 'off',
    placeholder: 'wss://relay.example.org/relay',
  });
  return el(
    'div',
    { class: 'panel' },
    el('h2', null, '先填中继地址'),
    el(
      'p',
      { class: 'muted' },
      '这个版本没有预设中继。填上你要连接的中继地址，例如 wss://relay.example.org/relay；之后可以在「名片 → 设置」里改。',
    ),
    labelled('中继地址', field),
  );
}

function startPanel(ctx: Ctx): HTMLElement {
  const go = () => start(ctx);
  const field = inputField(ctx, 'name', { maxlength: 40, placeholder: '昵称或名字', onenter: go });
  return el(
    'div',
    { class: 'panel hot' },
    el('h2', null, '直接开始，不注册'),
    el('p', { class: 'muted' }, '名片、加好友、聊天现在就能用。点开始后，会在这台设备上生成你的身份。'),
    el(
      'div',
      { class: 'row' },
      el('div', { class: 'grow' }, labelled('怎么称呼你', field)),
      button('直接开始', go, 'primary'),
    ),
    errorLine(ctx, 'start'),
  );
}

function importPanel(ctx: Ctx): HTMLElement {
  const field = inputField(ctx, 'import', {
    type: 'password',
    autocomplete: 'off',
    tech: true,
    placeholder: 'nsec1…',
  });
  return el(
    'div',
    { class: 'panel' },
    el('h2', null, '已经有身份'),
    el(
      'div',
      { class: 'row' },
      el('div', { class: 'grow' }, labelled('粘贴备份的密钥', field)),
      button('导入', () => importKey(ctx), '', { disabled: Boolean(ctx.ui.busy.import) }),
    ),
    errorLine(ctx, 'import'),
  );
}

// The browser's profile switch is an address parameter, a tool for whoever builds or tests the
// page, so a person is only told which profile is open when it is not the usual one.
function profileHint(ctx: Ctx): string | null {
  const { profile, desktop } = ctx.options;
  if (desktop) return `当前档案：${profile}。想在同一台电脑上开第二个身份，用 --profile 参数再开一个窗口。`;
  return profile === 'default' ? null : `当前档案：${profile}。`;
}

/** The welcome view: the pitch and the start panels. */
export function renderWelcome(ctx: Ctx): HTMLElement {
  return el(
    'div',
    { class: 'welcome' },
    pitch(ctx.options.desktop),
    el(
      'main',
      { class: 'start' },
      inviterPanel(ctx),
      relayPanel(ctx),
      startPanel(ctx),
      importPanel(ctx),
      el(
        'p',
        { class: 'muted small' },
        '邮箱注册和 tokens 奖励还没有开放。身份只保存在这台设备上，之后请在「名片」里导出备份。',
      ),
      profileHint(ctx) === null ? null : el('p', { class: 'muted small' }, profileHint(ctx)),
    ),
  );
}
