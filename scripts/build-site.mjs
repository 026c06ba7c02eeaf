// Builds build/site/: the page set that the relay serves and the desktop host embeds.
// Scripts are bundled by esbuild; every other file of src/site/ is copied as it is.
import { build } from 'esbuild';
import {
  cpSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { extname, join } from 'node:path';
import { brotliCompressSync, constants as zlib, gzipSync } from 'node:zlib';

const root = new URL('..', import.meta.url).pathname;
const siteSrc = join(root, 'src/site');
const out = join(root, 'build/site');

// Where the desktop build points by default, and the public address that its invite links carry.
// An operator overrides both at build time.
const relayDefault = process.env.PAIRLOOM_RELAY_DEFAULT || 'wss://pairloom.example/relay';
const webApp = process.env.PAIRLOOM_WEB_APP || 'https://pairloom.example/app';
// The desktop package that the landing page's download button offers, as a path under the site's
// download/ folder, set by whoever puts the package there. Without one the button leads to the
// web version instead of to a file that is not there.
const desktopDownload = process.env.PAIRLOOM_DESKTOP_DOWNLOAD || '';
if (desktopDownload !== '' && !/^download\/[A-Za-z0-9][\w.+~-]*$/.test(desktopDownload)) {
  throw new Error(`PAIRLOOM_DESKTOP_DOWNLOAD must name a file in download/: ${desktopDownload}`);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

function globPattern(glob) {
  const escaped = glob.replace(/[.+^${}()|[\]\\]/g, '\\$&');
  return new RegExp('^' + escaped.replace(/\*/g, '.*').replace(/\?/g, '.') + '$');
}

// Names the ignore list keeps out of publication never reach the built set either, so neither
// the relay nor the desktop host can serve them.
const ignored = readFileSync(join(siteSrc, '.assetsignore'), 'utf8')
  .split('\n')
  .map((line) => line.trim())
  .filter((line) => line !== '' && !line.startsWith('#'))
  .map(globPattern);

for (const name of readdirSync(siteSrc)) {
  const from = join(siteSrc, name);
  if (name.endsWith('.ts') || statSync(from).isDirectory()) continue;
  if (ignored.some((pattern) => pattern.test(name))) continue;
  cpSync(from, join(out, name));
}

const entries = [
  ['src/app/start.ts', 'app.js'],
  // The page checks received messages in dedicated workers of its own origin.
  ['src/client/dm-check-worker.ts', 'dm-check-worker.js'],
  ['src/site/landing.ts', 'landing.js'],
  ['src/site/admin.ts', 'admin.js'],
].filter(([src]) => existsSync(join(root, src)));

await Promise.all(
  entries.map(([src, file]) =>
    build({
      entryPoints: [join(root, src)],
      outfile: join(out, file),
      bundle: true,
      format: 'iife',
      target: 'es2022',
      // PAIRLOOM_MINIFY=0 keeps the names, for reading a profile of the page.
      minify: process.env.PAIRLOOM_MINIFY !== '0',
      legalComments: 'none',
      define: {
        __RELAY_DEFAULT__: JSON.stringify(relayDefault),
        __WEB_APP__: JSON.stringify(webApp),
        __DESKTOP_DOWNLOAD__: JSON.stringify(desktopDownload),
      },
      logLevel: 'warning',
    }),
  ),
);

// Text files get Brotli and gzip forms beside them ("app.js.br", "app.js.gz"), made once here at
// the highest settings rather than on every request; the relay picks one by the request's
// Accept-Encoding. A form that would not be smaller is left out, and the relay then sends the file
// as it is.
const compressible = new Set(['.html', '.js', '.css', '.svg', '.json', '.txt']);
function precompress(folder) {
  for (const name of readdirSync(folder)) {
    const file = join(folder, name);
    if (statSync(file).isDirectory()) {
      precompress(file);
      continue;
    }
    if (!compressible.has(extname(name))) continue;
    const bytes = readFileSync(file);
    const forms = [
      [
        '.br',
        brotliCompressSync(bytes, {
          params: {
            [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY,
            [zlib.BROTLI_PARAM_MODE]: zlib.BROTLI_MODE_TEXT,
            [zlib.BROTLI_PARAM_SIZE_HINT]: bytes.length,
          },
        }),
      ],
      ['.gz', gzipSync(bytes, { level: zlib.Z_BEST_COMPRESSION })],
    ];
    for (const [suffix, packed] of forms) {
      if (packed.length < bytes.length) writeFileSync(file + suffix, packed);
    }
  }
}
precompress(out);
