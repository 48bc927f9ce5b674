#!/usr/bin/env node
// Builds and signs a web bundle for the clients' self-update out of a built
// web folder (app.js, sfu-client.js, style.css and the inner markup of the
// page's body root), with the publisher's ECDSA P-256 private key (PEM).
//
// Usage: node tools/sign-ota-bundle.mjs --web build/web --key private.pem
//          --hash <build hash> [--time <ms since epoch>] [--out bundle.json]
// The chat server answers the resulting JSON at /api/ota-bundle.
import { createPrivateKey, sign } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { signedBundleText } from '../web/src/core/ota-bundle.js';

const BODY_OPEN = '<div id="chorvia-dom-root">';
const BODY_END = '<!-- CHORVIA_BODY_END -->';

// The inner markup of the body root of a built index.html, or null.
export function bodyRootMarkup(html) {
  const start = html.indexOf(BODY_OPEN);
  const end = html.indexOf(BODY_END);
  if (start < 0 || end < 0 || end < start) return null;
  const close = html.lastIndexOf('</div>', end);
  if (close < start + BODY_OPEN.length) return null;
  return html.slice(start + BODY_OPEN.length, close);
}

// The base64 signature (r‖s, 64 bytes) of a bundle's fields.
export function signatureOf(bundle, privateKeyPem) {
  const key = createPrivateKey(privateKeyPem);
  return sign('sha256', Buffer.from(signedBundleText(bundle), 'utf8'), { key, dsaEncoding: 'ieee-p1363' }).toString('base64');
}

// A signed bundle of the given fields (buildHash, buildTime, appJs and the optional ones).
export function signBundle(parts, privateKeyPem) {
  const bundle = { buildHash: parts.buildHash, buildTime: parts.buildTime, appJs: parts.appJs };
  for (const f of ['sfuClientJs', 'styleCss', 'bodyHtml']) if (parts[f] !== undefined) bundle[f] = parts[f];
  return { ...bundle, signature: signatureOf(bundle, privateKeyPem) };
}

// The bundle fields of a built web folder.
export function partsFromWebDir(dir) {
  const read = (name) => (existsSync(join(dir, name)) ? readFileSync(join(dir, name), 'utf8') : undefined);
  const appJs = read('app.js');
  if (!appJs) throw new Error(`${dir} holds no app.js`);
  const html = read('index.html');
  const bodyHtml = html ? bodyRootMarkup(html) : null;
  return {
    appJs,
    sfuClientJs: read('sfu-client.js'),
    styleCss: read('style.css'),
    bodyHtml: bodyHtml === null ? undefined : bodyHtml,
  };
}

function main(argv) {
  const opt = (name) => {
    const i = argv.indexOf(`--${name}`);
    return i >= 0 ? argv[i + 1] : undefined;
  };
  const web = opt('web');
  const keyFile = opt('key');
  const buildHash = opt('hash');
  const buildTime = opt('time') === undefined ? Date.now() : Number(opt('time'));
  if (!web || !keyFile || !buildHash) {
    console.error('Usage: sign-ota-bundle.mjs --web <dir> --key <private.pem> --hash <hash> [--time <ms>] [--out <file>]');
    return 2;
  }
  if (!Number.isSafeInteger(buildTime)) {
    console.error('--time must be an integer number of milliseconds');
    return 2;
  }
  const bundle = signBundle({ buildHash, buildTime, ...partsFromWebDir(web) }, readFileSync(keyFile, 'utf8'));
  const out = opt('out');
  if (out) writeFileSync(out, JSON.stringify(bundle));
  else process.stdout.write(JSON.stringify(bundle));
  return 0;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) process.exitCode = main(process.argv.slice(2));
