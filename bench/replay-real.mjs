// Builds and runs the real-page replay benchmark (bench/replay-real.ts) against the release
// relay and the built site. `make bench` runs it after the release build.
import { build } from 'esbuild';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const out = join(root, 'build/bench');
mkdirSync(out, { recursive: true });
process.env.PAIRLOOM_BIN ??= join(root, 'build/release/bin');
await build({
  entryPoints: [join(root, 'bench/naive-page.ts')],
  outfile: join(out, 'naive-page.js'),
  bundle: true,
  format: 'iife',
  target: 'es2022',
  minify: true,
  logLevel: 'warning',
});
await build({
  entryPoints: [join(root, 'bench/replay-real.ts')],
  outfile: join(out, 'replay-real.mjs'),
  bundle: true,
  format: 'esm',
  platform: 'node',
  target: 'es2022',
  packages: 'external',
  logLevel: 'warning',
});
await import(join(out, 'replay-real.mjs'));
