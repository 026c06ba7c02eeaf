// Builds and runs the desktop replay benchmark (bench/replay-desktop.ts) with the host in
// build/release/bin unless PAIRLOOM_BIN says otherwise.
import { build } from 'esbuild';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const out = join(root, 'build/bench');
mkdirSync(out, { recursive: true });
process.env.PAIRLOOM_BIN ??= join(root, 'build/release/bin');
await build({
  entryPoints: [join(root, 'bench/replay-desktop.ts')],
  outfile: join(out, 'replay-desktop.mjs'),
  bundle: true,
  format: 'esm',
  platform: 'node',
  target: 'es2022',
  packages: 'external',
  logLevel: 'warning',
});
await import(join(out, 'replay-desktop.mjs'));
