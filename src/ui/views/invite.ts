// An invite link opened by someone new: who invited them, on the welcome page, and the step
// between starting and the request, where they write the card that the request carries.
import type { ClientEngine } from '../../client/engine';
import { npubEncode, parsePeerId } from '../../client/nostr';
import type { DeepReadonly, ProfileState } from '../../client/types';
import type { ViewContext } from '../context';
import { button, el, errorLine } from '../controls';
import { addFriend, type AddEngine } from './add';

/** What the welcome page reads to name the inviter. */
export type InviterEngine = Pick<ClientEngine, 'peekCard'>;

/** What the step before the request reads and does. */
export type InviteEngine = AddEngine & { readonly state: DeepReadonly<Pick<ProfileState, 'intro'>> };

/** The person an invite names, or null when it names nobody. */
export function invitePk(invite: string | undefined): string | null {
  return invite ? parsePeerId(invite) : null;
}

/** The inviter as shown: the name on their card, or the short form of their ID. */
export function inviterName(ctx: Pick<ViewContext<unknown>, 'ui'>, pk: string): string {
  return ctx.ui.inviter?.pk === pk && ctx.ui.inviter.name !== ''
    ? ctx.ui.inviter.name
    : `${npubEncode(pk).slice(0, 12)}…`;
}

/** Reads the inviter's card once, for their name; without one the short ID stays. */
export async function lookUpInviter(ctx: ViewContext<InviterEngine>): Promise<void> {
  const pk = invitePk(ctx.options.add);
  if (pk === null || ctx.ui.inviter?.pk === pk) return;
  const card = await ctx.engine.peekCard(pk).catch(() => null);
  if (!card || card.pk !== pk) return;
  ctx.ui.inviter = { pk, name: card.name };
  ctx.scheduleRender();
}

/** The welcome page's note of who sent the link. */
export function inviterPanel(ctx: ViewContext<unknown>): HTMLElement | null {
  const pk = invitePk(ctx.options.add);
  if (pk === null) return null;
  return el(
    'div',
    { class: 'panel invite' },
    el('h2', null, el('span', { class: 'who' }, inviterName(ctx, pk)), ' 邀请你加好友'),
    el(
      'p',
      { class: 'muted' },
      '点「直接开始」生成你的身份，写几句自我介绍，好友申请会附上你的名片发给对方。',
    ),
  );
}

/**
 * The card view's note while an invite waits: the request goes out once the card is written, or
 * at once when the person chooses to send it without one.
 */
export function inviteStep(ctx: ViewContext<InviteEngine>): HTMLElement | null {
  const pk = ctx.ui.invite ? invitePk(ctx.ui.invite) : null;
  if (pk === null || ctx.engine.rel(pk) !== 'none') return null;
  const name = inviterName(ctx, pk);
  const busy = Boolean(ctx.ui.busy.add);
  const send = () => {
    ctx.ui.drafts.add = ctx.ui.invite!;
    addFriend(ctx);
  };
  const written = Boolean(ctx.engine.state.intro);
  return el(
    'div',
    { class: 'panel invite' },
    el(
      'p',
      null,
      written
        ? `名片写好了。现在把好友申请发给 ${name}，申请会附上你的名片。`
        : `先写几句自我介绍并保存，再把好友申请发给 ${name}：对方会先读你的名片。`,
    ),
    el(
      'div',
      { class: 'row' },
      written
        ? button(busy ? '发送中…' : '发送好友申请', send, 'primary', { disabled: busy })
        : button('先不写，直接发送', send, 'small', { disabled: busy }),
    ),
    errorLine(ctx, 'add'),
  );
}
