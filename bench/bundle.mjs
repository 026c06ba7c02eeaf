// The benchmarks' TypeScript bundled with esbuild into build/bench: modules for the runners in
// Node, and minified scripts for the pages they serve.
import { build } from 'esbuild';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

export const root = new URL('..', import.meta.url).pathname;
export const out = join(root, 'build/bench');
mkdirSync(out, { recursive: true });

/** Bundles bench/<name>.ts into build/bench/<name>.<ext>; returns that path. */
async function bundle(name, ext, kind, options) {
  const outfile = join(out, `${name}.${ext}`);
  await build({
    entryPoints: [join(root, `bench/${name}.ts`)],
    outfile,
    bundle: true,
    target: 'es2022',
    logLevel: 'warning',
    ...kind,
    ...options,
  });
  return outfile;
}

/** A module for Node, build/bench/<name>.mjs. */
export const bundleForNode = (name, options = {}) =>
  bundle(name, 'mjs', { format: 'esm', platform: 'node' }, options);

/** A minified script for a page, build/bench/<name>.js. */
export const bundleForPage = (name, options = {}) =>
  bundle(name, 'js', { format: 'iife', minify: true }, options);

/**
 * Bundles bench/<name>.ts, its packages left to Node, and runs it against the host and relay in
 * build/release/bin unless PAIRLOOM_BIN says otherwise.
 */
export async function runWithRelease(name) {
  process.env.PAIRLOOM_BIN ??= join(root, 'build/release/bin');
  return import(await bundleForNode(name, { packages: 'external' }));
}
