// A stand-in for an OpenAI-compatible model provider on loopback: it records every chat
// completions request and answers the way the test sets (an answer, an error status, an answer
// without content, or no answer until released).
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface ChatRequest {
  path: string;
  authorization: string | undefined;
  body: {
    model: string;
    max_tokens: number;
    messages: { role: string; content: string }[];
  };
}

export type StandinMode =
  | { kind: 'answer'; text: string; usage?: { prompt_tokens: number; completion_tokens: number } }
  | { kind: 'status'; status: number; body: string }
  | { kind: 'empty' }
  | { kind: 'hang' };

export class ModelStandin {
  readonly requests: ChatRequest[] = [];
  /** What GET {base}/models lists, and the Authorization header of each such request. */
  models: string[] = ['standin/model-1', 'standin/model-2'];
  readonly modelRequests: { authorization: string | undefined }[] = [];
  mode: StandinMode = { kind: 'answer', text: 'ok' };
  private held: ServerResponse[] = [];
  private waiters: (() => void)[] = [];

  private constructor(private readonly server: Server) {}

  static async start(): Promise<ModelStandin> {
    let standin: ModelStandin | undefined;
    const server = createServer((req, res) => standin!.onRequest(req, res));
    standin = new ModelStandin(server);
    await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
    return standin;
  }

  /** The base address to configure: calls go to {base}/chat/completions. */
  get base(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/v1`;
  }

  /** Resolves once `count` requests have come in (hung ones included). */
  async waitForRequests(count: number, timeoutMs = 20_000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (this.requests.length < count) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`stand-in provider got ${this.requests.length} of ${count} requests`);
      await new Promise<void>((wake) => {
        const timer = setTimeout(wake, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
  }

  /** Answers every hung request with `text`. */
  release(text = 'released') {
    const held = this.held;
    this.held = [];
    for (const res of held) this.answer(res, { kind: 'answer', text });
  }

  async stop(): Promise<void> {
    for (const res of this.held) res.destroy();
    this.held = [];
    this.server.closeAllConnections();
    await new Promise<void>((done) => this.server.close(() => done()));
  }

  private onRequest(req: IncomingMessage, res: ServerResponse) {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'GET' && (req.url ?? '').endsWith('/models')) {
        this.modelRequests.push({ authorization: req.headers.authorization });
        if (this.mode.kind === 'status') {
          res.writeHead(this.mode.status, { 'Content-Type': 'application/json' }).end(this.mode.body);
          return;
        }
        const data = this.models.map((id) => ({ id, object: 'model' }));
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ data }));
        return;
      }
      this.requests.push({
        path: req.url ?? '',
        authorization: req.headers.authorization,
        body: JSON.parse(Buffer.concat(chunks).toString('utf8')),
      });
      const waiters = this.waiters;
      this.waiters = [];
      for (const w of waiters) w();
      if (this.mode.kind === 'hang') this.held.push(res);
      else this.answer(res, this.mode);
    });
  }

  private answer(res: ServerResponse, mode: StandinMode) {
    if (res.destroyed) return;
    if (mode.kind === 'status') {
      res.writeHead(mode.status, { 'Content-Type': 'application/json' }).end(mode.body);
      return;
    }
    const content = mode.kind === 'answer' ? mode.text : '';
    const body: Record<string, unknown> = {
      id: 'chatcmpl-standin',
      object: 'chat.completion',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    };
    if (mode.kind === 'answer' && mode.usage) body.usage = mode.usage;
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
  }
}
