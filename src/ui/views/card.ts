// The user's own card and settings: the public card with publishing, the identifier and invite
// link, the key backup and the import of another key, the relay address and the agent settings.
import {
  AGENT_TEST_KEY,
  CARD_INTRO_FIELD,
  CARD_SKILLS_FIELD,
  draftIntro,
  INTRO_KEY,
  refreshOfficial,
  runLocalAgent,
} from '../../client/agent-tasks';
import { cutUnits } from '../../client/agent-parse';
import type { ClientEngine } from '../../client/engine';
import { Limits } from '../../client/limits';
import { agentContext, agentFailure, type AgentEngine } from '../agent';
import type { View, ViewContext, ViewLayout } from '../context';
import {
  button,
  confirmButton,
  copyText,
  draft,
  el,
  errorLine,
  inputField,
  labelled,
  thinking,
} from '../controls';
import { browserPlatform } from '../notifier';
import { inviteLink } from './add';
import { inviteStep, type InviteEngine } from './invite';

/** The part of the engine this view uses. */
export type CardEngine = Pick<
  ClientEngine,
  | 'npub'
  | 'nsec'
  | 'status'
  | 'relayUrl'
  | 'setProfile'
  | 'setReceipts'
  | 'setRelay'
  | 'setAgentCommand'
  | 'setAgentSource'
  | 'setNotifications'
  | 'publishCard'
  | 'importKey'
  | 'close'
  | 'connect'
> &
  AgentEngine &
  InviteEngine;

type Ctx = ViewContext<CardEngine>;

const CARD_KEY = 'card';
const IMPORT_KEY = 'import';
const NOTIFY_KEY = 'notify';
const STATUS_TEXT = { online: '已连接', connecting: '连接中', offline: '未连接' } as const;

/** The tags of a tag field: split at commas of both widths, enumeration commas and line feeds. */
export function splitSkills(text: string): string[] {
  return text
    .split(/[,，、\n]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

// The form's drafts start from the stored card and then keep what the user typed.
const nameDraft = (ctx: Ctx) => draft(ctx, 'card.name', ctx.engine.state.name ?? '');
const introDraft = (ctx: Ctx) => draft(ctx, CARD_INTRO_FIELD, ctx.engine.state.intro ?? '');
const skillsDraft = (ctx: Ctx) => draft(ctx, CARD_SKILLS_FIELD, ctx.engine.state.skills.join('、'));

/** Saves the card; `true` also publishes it, `false` also withdraws it from the plaza. */
export function saveCard(ctx: Ctx, mode?: boolean): Promise<void> {
  return ctx.runTask(CARD_KEY, async () => {
    const { engine } = ctx;
    const name = nameDraft(ctx).trim();
    if (name === '') throw new Error('称呼不能为空。');
    engine.setProfile({ name, intro: introDraft(ctx), skills: splitSkills(skillsDraft(ctx)) });
    if (mode === true && !engine.state.intro) throw new Error('先写几句自我介绍，再发布到广场。');
    if (mode === true || (mode === undefined && engine.state.published)) {
      await engine.publishCard(true);
    } else if (mode === false) {
      await engine.publishCard(false);
    }
    if (mode === false) ctx.showToast('名片已从广场撤下。');
    else ctx.showToast(engine.state.published ? '已保存，并更新了广场上的名片。' : '已保存。');
  });
}

/** Stores the relay address (none for the default) and reconnects to it. */
export function saveRelay(ctx: Ctx): void {
  const { engine } = ctx;
  const address = draft(ctx, 'relay', engine.state.relay ?? '').trim() || ctx.options.relayDefault;
  if (!address.startsWith('ws://') && !address.startsWith('wss://')) {
    ctx.showToast('中继地址要以 ws:// 或 wss:// 开头。');
    return;
  }
  engine.setRelay(address === ctx.options.relayDefault ? undefined : address);
  engine.close();
  engine.relayUrl = address;
  engine.connect();
  ctx.showToast('已保存，正在重连。');
}

function storeAgentCmd(ctx: Ctx): void {
  ctx.engine.setAgentCommand(draft(ctx, 'agentCmd', ctx.engine.state.agentCmd ?? '').trim());
}

function testAgent(ctx: Ctx): Promise<void> {
  return ctx.runTask(AGENT_TEST_KEY, async () => {
    storeAgentCmd(ctx);
    ctx.ui.agentOut = await runLocalAgent(agentContext(ctx), '只回复两个字：收到');
  });
}

function importKey(ctx: Ctx): void {
  void ctx.runTask(IMPORT_KEY, () => {
    ctx.engine.importKey(draft(ctx, IMPORT_KEY));
    ctx.ui.drafts = {};
    ctx.showToast('已换成导入的身份。');
  });
}

/**
 * Turns notifications on or off. The permission is asked for only here, when the user turns
 * them on; a refused or dismissed request leaves them off.
 */
export function setNotifications(ctx: Ctx, on: boolean): Promise<void> {
  const { engine } = ctx;
  if (!on) {
    engine.setNotifications('notify', false);
    return Promise.resolve();
  }
  return ctx.runTask(NOTIFY_KEY, async () => {
    const api = browserPlatform.api();
    if (!api) return;
    const permission = api.permission === 'granted' ? 'granted' : await api.requestPermission();
    if (permission !== 'granted') return;
    engine.setNotifications('notify', true);
  });
}

function setPreview(ctx: Ctx, on: boolean): void {
  ctx.engine.setNotifications('preview', on);
}

function switchRow(
  key: string,
  caption: string,
  checked: boolean,
  disabled: boolean,
  change: (on: boolean) => void,
): HTMLElement {
  return el(
    'label',
    { class: 'switch' },
    el('input', {
      type: 'checkbox',
      role: 'switch',
      'data-k': key,
      checked,
      disabled,
      onchange: (event: Event) => change((event.target as HTMLInputElement).checked),
    }),
    el('span', null, caption),
  );
}

function notifyRows(ctx: Ctx): (HTMLElement | null)[] {
  const { engine, ui, options } = ctx;
  const api = browserPlatform.api();
  const asking = Boolean(ui.busy[NOTIFY_KEY]);
  const on = engine.state.notify === true;
  let note: HTMLElement | null = null;
  if (!api) note = el('p', { class: 'err' }, '这个浏览器不支持通知。');
  else if (api.permission === 'denied') {
    note = el(
      'p',
      { class: 'err' },
      options.desktop
        ? '通知权限被拒绝了：请在系统设置里允许 Pairloom 发通知，再打开这个开关。'
        : '通知权限被拒绝了：请先在浏览器的网站设置里允许本站发通知，再打开这个开关。',
    );
  }
  return [
    el('h3', null, '通知'),
    switchRow(
      NOTIFY_KEY,
      '有新的好友申请、对方通过申请或发来消息时通知我',
      on || asking,
      !api || asking,
      (checked) => void setNotifications(ctx, checked),
    ),
    switchRow('preview', '通知里显示消息内容', engine.state.preview === true, !on, (checked) =>
      setPreview(ctx, checked),
    ),
    note,
    el(
      'p',
      { class: 'muted small' },
      '只在页面不在前台时通知；连接后补收的旧消息、已忽略和已屏蔽的人都不会通知。不显示内容时只写“发来一条消息”。',
    ),
  ];
}

function receiptRows(ctx: Ctx): HTMLElement[] {
  const { engine } = ctx;
  return [
    el('h3', null, '已读'),
    switchRow('receipts', '告诉好友我读到了哪里', engine.state.receipts === true, false, (on) =>
      engine.setReceipts(on),
    ),
    el(
      'p',
      { class: 'muted small' },
      '只有你和好友都打开时，双方才会在自己发的消息旁看到“已读”。关着时你不告诉别人，也看不到别人读到了哪里。',
    ),
  ];
}

function cardPanel(ctx: Ctx): HTMLElement {
  const { engine, ui, options } = ctx;
  const online = engine.status === 'online';
  const saving = Boolean(ui.busy[CARD_KEY]);
  const drafting = Boolean(ui.busy[INTRO_KEY]);
  return el(
    'section',
    { class: 'panel hot' },
    el('h2', null, '公开名片'),
    labelled(
      '称呼',
      inputField(ctx, 'card.name', { init: engine.state.name ?? '', maxlength: Limits.name }),
    ),
    labelled(
      `自我介绍（做什么、擅长什么、想找什么样的人，最多 ${Limits.intro} 字）`,
      inputField(ctx, CARD_INTRO_FIELD, {
        tag: 'textarea',
        init: engine.state.intro ?? '',
        rows: 7,
        maxlength: Limits.intro,
        placeholder: '例：我在做一个大模型 API 网关，擅长后端和计费系统，想找做前端和增长的搭档。',
      }),
    ),
    labelled(
      '标签（用顿号或逗号分开，最多 8 个）',
      inputField(ctx, CARD_SKILLS_FIELD, {
        init: engine.state.skills.join('、'),
        placeholder: 'Rust、P2P、独立游戏',
      }),
    ),
    drafting ? thinking('我的 Agent 正在读项目…') : null,
    errorLine(ctx, INTRO_KEY),
    errorLine(ctx, CARD_KEY),
    el(
      'div',
      { class: 'row' },
      button(saving ? '保存中…' : '保存', () => void saveCard(ctx), 'primary', { disabled: saving }),
      options.desktop
        ? button('让 Agent 根据项目写', () => void draftIntro(agentContext(ctx)), '', {
            disabled: drafting,
          })
        : null,
      engine.state.published
        ? button('从广场撤下', () => void saveCard(ctx, false), '', { disabled: !online })
        : button('保存并发布到广场', () => void saveCard(ctx, true), '', { disabled: !online }),
    ),
    el(
      'p',
      { class: 'muted small' },
      '发布后任何人都能搜到这段介绍。不发布也能加好友：对方只有在你发申请或同意时才看到它。',
    ),
  );
}

function idPanel(ctx: Ctx): HTMLElement {
  const { npub } = ctx.engine;
  const copy = (text: string, toast: string) => async () => {
    await copyText(text);
    ctx.showToast(toast);
  };
  return el(
    'section',
    { class: 'panel' },
    el('h2', null, '我的 ID'),
    el('p', { class: 'muted' }, '这串公钥就是你在网络里的 ID。称呼可以随时改，ID 不会变。'),
    el('code', null, npub),
    el(
      'div',
      { class: 'row' },
      button('复制 ID', copy(npub, 'ID 已复制。'), 'small'),
      button('复制名片链接', copy(inviteLink(ctx.options.site, npub), '链接已复制。'), 'small'),
      button('显示二维码', () => ctx.navigate('add'), 'small'),
    ),
  );
}

function backupPanel(ctx: Ctx): HTMLElement {
  const { ui } = ctx;
  const toggle = (on: boolean) => () => {
    ui.showKey = on;
    ctx.render();
  };
  const copyKey = async () => {
    await copyText(ctx.engine.nsec);
    ctx.showToast('密钥已复制，请存到安全的地方。');
  };
  return el(
    'section',
    { class: 'panel' },
    el('h2', null, '身份备份'),
    el(
      'p',
      { class: 'muted' },
      '身份是一把只存在这台设备上的密钥。设备丢失、清除浏览器数据或重装前，请先导出保存，否则无法找回。拿到密钥的人可以冒充你，不要发给别人。',
    ),
    ui.showKey
      ? [
          el('code', { class: 'secret', 'data-reveal': 'key' }, ctx.engine.nsec),
          el(
            'div',
            { class: 'row' },
            button('复制密钥', () => void copyKey(), 'small'),
            button('收起', toggle(false), 'small', { 'data-f': 'showKey' }),
          ),
        ]
      : el('div', null, button('显示密钥', toggle(true), 'small', { 'data-f': 'showKey' })),
    labelled(
      '在这台设备上换成另一个身份（粘贴 nsec1 开头的密钥）',
      inputField(ctx, IMPORT_KEY, {
        tech: true,
        type: 'password',
        autocomplete: 'off',
        placeholder: 'nsec1…',
      }),
    ),
    el(
      'div',
      null,
      confirmButton(ctx, IMPORT_KEY, '导入密钥', '确认替换当前身份（请先备份）', () => importKey(ctx), 'small'),
    ),
    errorLine(ctx, IMPORT_KEY),
  );
}

function sourceSelect(ctx: Ctx): HTMLElement {
  const { engine, ui, options } = ctx;
  const offered = ui.official?.agent === true;
  const perUser = ui.official?.perUser ?? 0;
  const first = options.desktop
    ? { value: 'local', text: '本机 Agent（内容只发给你自己的 Claude）' }
    : { value: '', text: '不用（只看对方名片原文）' };
  const stored = engine.state.agentSource ?? first.value;
  const officialText = `官方模型${offered ? `（每人每天 ${perUser} 次）` : '（还没有开通）'}`;
  return el(
    'select',
    {
      class: 'select',
      'data-k': 'agentSource',
      onchange: (event: Event) => {
        const value = (event.target as HTMLSelectElement).value;
        engine.setAgentSource(value === 'local' || value === 'official' ? value : undefined);
      },
    },
    el('option', { value: first.value, selected: stored === first.value }, first.text),
    el('option', { value: 'official', selected: stored === 'official' }, officialText),
  );
}

function commandRows(ctx: Ctx): HTMLElement[] {
  const { ui, engine, options } = ctx;
  const testing = Boolean(ui.busy[AGENT_TEST_KEY]);
  const saveCmd = () => {
    storeAgentCmd(ctx);
    ctx.showToast('已保存。');
  };
  const reply =
    ui.agentOut && !ui.err[AGENT_TEST_KEY]
      ? el(
          'p',
          { class: 'muted small', 'data-reveal': `agent:${ui.agentOut}` },
          `Agent 回复：${cutUnits(ui.agentOut, 200)}`,
        )
      : null;
  const rows: (HTMLElement | null)[] = [
    el(
      'div',
      { class: 'row' },
      el(
        'div',
        { class: 'grow' },
        labelled(
          'Agent 命令（提示词从标准输入传入，结果从标准输出读取）',
          inputField(ctx, 'agentCmd', {
            tech: true,
            init: engine.state.agentCmd ?? '',
            placeholder: options.agentDefault,
          }),
        ),
      ),
      button('保存', saveCmd, 'small'),
      button(testing ? '测试中…' : '测试', () => void testAgent(ctx), 'small', {
        disabled: testing,
      }),
    ),
    reply,
    ...agentFailure(ctx, AGENT_TEST_KEY),
    el(
      'p',
      { class: 'muted small' },
      '默认用本机的 Claude Code，并关掉它的全部工具，所以别人名片里的文字无法指使它读你的文件。如果你的 Claude 登录在别的配置目录，在命令前加上 CLAUDE_CONFIG_DIR="目录"。',
    ),
  ];
  return rows.filter((node): node is HTMLElement => node !== null);
}

function settingsPanel(ctx: Ctx): HTMLElement {
  const { engine, ui, options } = ctx;
  const offered = ui.official?.agent === true;
  const perUser = ui.official?.perUser ?? 0;
  const extra = options.desktop ? '、项目的 README 节选' : '';
  return el(
    'section',
    { class: 'panel' },
    el('h2', null, '设置'),
    el(
      'div',
      { class: 'row' },
      el(
        'div',
        { class: 'grow' },
        labelled(
          '中继地址（留空用默认）',
          inputField(ctx, 'relay', {
            tech: true,
            init: engine.state.relay ?? '',
            placeholder: options.relayDefault,
          }),
        ),
      ),
      button('保存并重连', () => saveRelay(ctx), 'small'),
    ),
    el(
      'p',
      { class: 'muted small', 'data-reveal': `relay:${engine.relayUrl}` },
      `当前：${engine.relayUrl} · ${STATUS_TEXT[engine.status]}`,
    ),
    labelled('匹配报告和自我介绍由谁来写', sourceSelect(ctx)),
    el(
      'p',
      { class: 'muted small' },
      offered ? `官方模型现在可用，每人每天 ${perUser} 次。` : '官方模型现在还没有开通。',
      `选它时，你的名片和对方的名片${extra}会经我们的服务器发给模型供应商；服务器只记次数，不保存内容。`,
    ),
    options.desktop ? commandRows(ctx) : null,
    notifyRows(ctx),
    receiptRows(ctx),
  );
}

function accountPanel(): HTMLElement {
  return el(
    'section',
    { class: 'panel' },
    el('h2', null, '账号和 tokens'),
    el(
      'p',
      { class: 'muted' },
      '邮箱注册、邀请奖励和余额这一版还没有做。现在不注册也能用上面全部功能；以后绑定邮箱时，这个身份可以直接关联。',
    ),
  );
}

/** The card view. */
export function renderCard(ctx: Ctx): ViewLayout {
  const published = Boolean(ctx.engine.state.published);
  return {
    layout: 'single',
    main: [
      el(
        'header',
        { class: 'head' },
        el('h1', null, '名片'),
        el(
          'p',
          { class: 'muted' },
          published ? '已发布到广场，所有人都能搜到' : '未发布，只有你申请或同意过的人能看到',
        ),
      ),
      el(
        'div',
        { class: 'body' },
        el(
          'div',
          { class: 'cardview' },
          inviteStep(ctx),
          cardPanel(ctx),
          idPanel(ctx),
          backupPanel(ctx),
          settingsPanel(ctx),
          accountPanel(),
        ),
      ),
    ],
  };
}

export const cardView: View<CardEngine> = {
  enter: (ctx) => void refreshOfficial(agentContext(ctx)),
  render: renderCard,
};
