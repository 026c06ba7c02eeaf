// A private PostgreSQL cluster for a test: initdb in a temporary folder, the server on a free
// loopback port, stopped and removed again. PostgreSQL refuses to run as root, so when the
// tests run as root the cluster belongs to the "postgres" user of Debian's package.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { chownSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface PostgresHandle {
  /** postgresql://… for PAIRLOOM_DB. */
  url: string;
  port: number;
  /** Fast shutdown (SIGINT) and start again on the same port and data. */
  restart(): Promise<void>;
  /** Fast shutdown; start() brings it back. */
  halt(): Promise<void>;
  start(): Promise<void>;
  /** Refuses new connections to `database` (those open stay), until allowConnections(). */
  refuseConnections(database: string): Promise<void>;
  allowConnections(): Promise<void>;
  /** Runs one SQL text with psql and returns its unaligned output. */
  sql(text: string): string;
  /** Stops the server and removes its folder. */
  stop(): Promise<void>;
  /** Creates an empty database and returns its postgresql:// address. */
  newDatabase(): Promise<string>;
}

const readyTimeoutMs = 30_000;

export function postgresBinDir(): string {
  const root = '/usr/lib/postgresql';
  const versions = existsSync(root)
    ? readdirSync(root)
        .filter((v) => existsSync(join(root, v, 'bin', 'postgres')))
        .sort((a, b) => Number(b) - Number(a))
    : [];
  if (versions.length === 0) {
    throw new Error('PostgreSQL server binaries not found under /usr/lib/postgresql (scripts/setup)');
  }
  return join(root, versions[0]!, 'bin');
}

function owner(): { uid: number; gid: number } | undefined {
  if (process.getuid?.() !== 0) return undefined;
  const uid = Number(execFileSync('id', ['-u', 'postgres'], { encoding: 'utf8' }).trim());
  const gid = Number(execFileSync('id', ['-g', 'postgres'], { encoding: 'utf8' }).trim());
  return { uid, gid };
}

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => done(typeof address === 'object' && address ? address.port : 0));
    });
  });
}

export async function startPostgres(): Promise<PostgresHandle> {
  const bin = postgresBinDir();
  const user = owner();
  const dir = mkdtempSync(join(tmpdir(), 'pairloom-pg-'));
  if (user) chownSync(dir, user.uid, user.gid);
  const data = join(dir, 'data');
  execFileSync(
    join(bin, 'initdb'),
    ['-D', data, '-U', 'pairloom', '--auth=trust', '-E', 'UTF8', '--no-locale', '--no-sync'],
    { stdio: 'pipe', cwd: dir, ...(user ?? {}) },
  );
  let port = 0;
  let child: ChildProcess | undefined;
  let exited: Promise<void> = Promise.resolve();

  const launch = async () => {
    if (port === 0) port = await freePort();
    // fsync off: the tests crash relay processes and restart the server, never the machine.
    const args = ['-D', data, '-p', String(port), '-k', dir, '-c', 'listen_addresses=127.0.0.1',
      '-c', 'fsync=off', '-c', 'max_connections=200'];
    // The server lives as long as this process holds the pipe: "stop" on it is a fast
    // shutdown; its end (this process exited, however it ended) also removes the folder, so a
    // test process that dies leaves no server behind.
    const script = `"$0" "$@" & pid=$!
while read -r cmd; do [ "$cmd" = stop ] && break; done
kill -INT $pid; wait $pid
[ "$cmd" = stop ] || rm -rf "$PG_TEST_DIR"`;
    const proc = spawn('sh', ['-c', script, join(bin, 'postgres'), ...args], {
      cwd: dir,
      env: { ...process.env, PG_TEST_DIR: dir },
      stdio: ['pipe', 'ignore', 'pipe'],
      ...(user ?? {}),
    });
    child = proc;
    exited = new Promise((done) => proc.once('exit', () => done()));
    let log = '';
    proc.stderr!.setEncoding('utf8');
    await new Promise<void>((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`postgres not ready\n${log}`)), readyTimeoutMs);
      proc.stderr!.on('data', (chunk: string) => {
        log = (log + chunk).slice(-20_000);
        if (log.includes('database system is ready to accept connections')) {
          clearTimeout(timer);
          done();
        }
      });
      exited.then(() => {
        clearTimeout(timer);
        fail(new Error(`postgres exited\n${log}`));
      });
    });
    // The pipes must not keep a finished test process alive.
    proc.unref();
    for (const pipe of [proc.stdin, proc.stderr]) (pipe as unknown as Socket).unref();
  };

  const halt = async () => {
    const proc = child;
    child = undefined;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    proc.stdin!.end('stop\n');
    await exited;
  };

  await launch();
  execFileSync(join(bin, 'createdb'), ['-h', '127.0.0.1', '-p', String(port), '-U', 'pairloom',
    'pairloom'], { stdio: 'pipe' });

  const psql = (database: string, text: string) =>
    execFileSync(
      join(bin, 'psql'),
      ['-h', '127.0.0.1', '-p', String(port), '-U', 'pairloom', '-d', database, '-XAtq',
        '-v', 'ON_ERROR_STOP=1', '-c', text],
      { encoding: 'utf8', stdio: 'pipe' },
    );
  // The server reads its access rules again on a reload signal, a moment after asking for it:
  // done only once a fresh connection to `database` meets the new rule.
  const hba = join(data, 'pg_hba.conf');
  const original = readFileSync(hba, 'utf8');
  const reloadUntil = async (database: string, refused: boolean) => {
    psql('pairloom', 'SELECT pg_reload_conf()');
    const deadline = Date.now() + readyTimeoutMs;
    for (;;) {
      let connected: boolean;
      try {
        psql(database, 'SELECT 1');
        connected = true;
      } catch {
        connected = false;
      }
      if (connected !== refused) return;
      if (Date.now() > deadline) throw new Error(`pg_hba.conf was not reloaded for ${database}`);
      await new Promise((done) => setImmediate(done));
    }
  };

  let refused: string | undefined;

  let databases = 0;
  return {
    async refuseConnections(database: string) {
      // The first matching line decides.
      writeFileSync(hba, `host ${database} all 127.0.0.1/32 reject\n${original}`);
      refused = database;
      await reloadUntil(database, true);
    },
    async allowConnections() {
      if (!refused) return;
      writeFileSync(hba, original);
      await reloadUntil(refused, false);
      refused = undefined;
    },
    async newDatabase() {
      const name = `relay${++databases}`;
      execFileSync(join(bin, 'createdb'), ['-h', '127.0.0.1', '-p', String(port), '-U', 'pairloom',
        name], { stdio: 'pipe' });
      return `postgresql://pairloom@127.0.0.1:${port}/${name}`;
    },
    get url() {
      return `postgresql://pairloom@127.0.0.1:${port}/pairloom`;
    },
    get port() {
      return port;
    },
    halt,
    start: launch,
    async restart() {
      await halt();
      await launch();
    },
    sql(text: string) {
      return psql('pairloom', text);
    },
    async stop() {
      try {
        await halt();
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

let shared: Promise<PostgresHandle> | undefined;

/** One cluster for the whole test process, started on first use, gone when the process ends. */
export function sharedPostgres(): Promise<PostgresHandle> {
  shared ??= startPostgres();
  return shared;
}
