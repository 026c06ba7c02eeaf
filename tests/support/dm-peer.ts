// Another person as an independent peer: nostr-tools encrypts and signs the direct messages that
// a page under test receives, so nothing of our own client code writes them.
import { generateSecretKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { rawPeer, type RawPeer } from '../client/raw-peer';

export interface DmPeer {
  pk: string;
  /** Publishes one direct message to `to` and waits for the relay's acceptance. */
  send(to: string, payload: Record<string, unknown>): Promise<void>;
  hello(to: string, name: string): Promise<void>;
  accept(to: string, name: string): Promise<void>;
  chat(to: string, text: string): Promise<void>;
  close(): void;
}

export async function dmPeer(relayUrl: string): Promise<DmPeer> {
  const sk = generateSecretKey();
  const peer: RawPeer = await rawPeer(relayUrl, sk);
  const send = async (to: string, payload: Record<string, unknown>) => {
    const content = nip44.encrypt(JSON.stringify(payload), nip44.getConversationKey(sk, to));
    await peer.publish({
      kind: 4444,
      created_at: Math.floor(Date.now() / 1000),
      tags: [['p', to]],
      content,
    });
  };
  const card = (name: string) => ({ name, intro: '', skills: [] });
  return {
    pk: peer.pk,
    send,
    hello: (to, name) => send(to, { t: 'hello', ...card(name) }),
    accept: (to, name) => send(to, { t: 'accept', ...card(name) }),
    chat: (to, text) => send(to, { t: 'chat', text, ms: Date.now() }),
    close: () => peer.close(),
  };
}
