// Builds the web client into one folder the shell compiles in:
//   web/public/**      copied as they are (index.html, style.css, icons, ...)
//   web/src/main.js    bundled by esbuild into one classic app.js
// Usage: node web/build.mjs [--out build/web] [--dev]
import { build } from 'esbuild';
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIdx = args.indexOf('--out');
const out = resolve(outIdx >= 0 ? args[outIdx + 1] : join(here, '..', 'build', 'web'));
const dev = args.includes('--dev');

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(join(here, 'public'), out, { recursive: true });

await build({
  entryPoints: [join(here, 'src', 'main.js')],
  outfile: join(out, 'app.js'),
  bundle: true,
  format: 'iife',
  target: ['chrome108'],
  minify: !dev,
  sourcemap: false,
  legalComments: 'none',
  logLevel: 'warning',
});
