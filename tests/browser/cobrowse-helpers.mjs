// Helpers of the Browse Together tests: the fixture site on its own loopback
// origin, and a page running the bridge script in an isolated script world
// (as the shell runs it) with a transport that records what it posts.
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { extname, join, resolve } from 'node:path';
import { bridgeScript } from '../../src/cobrowse/bridge_script.mjs';

const root = resolve(new URL('../..', import.meta.url).pathname);
export const FIXTURE_DIR = join(root, 'tests', 'browser', 'fixtures', 'cobrowse');
export const BRIDGE_SCRIPT = bridgeScript();
const MIME = { '.html': 'text/html; charset=utf-8', '.webm': 'video/webm', '.js': 'text/javascript' };

// The fixture site's public-looking name: what peers may send each other.
// A browser resolves it to loopback with FIXTURE_RESOLVER_ARG; the test
// server's proxy with setProxyLookup({ [FIXTURE_NAME]: '127.0.0.1' }).
export const FIXTURE_NAME = 'cobrowse-site.test';
export const FIXTURE_RESOLVER_ARG = `--host-resolver-rules=MAP ${FIXTURE_NAME} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`;

// Serves the fixture pages on 127.0.0.1 at a port of its own; `named` is the
// same site under FIXTURE_NAME. /redirect?to=ADDRESS redirects there.
export function startFixtureServer() {
  return new Promise((resolveStart) => {
    const requests = [];
    const http = createServer((req, res) => {
      const asked = new URL(req.url, 'http://x');
      requests.push(`${req.headers.host || ''}${req.url}`);
      // /redirect?to=ADDRESS answers 302 to that address.
      if (asked.pathname === '/redirect' && asked.searchParams.get('to')) {
        res.writeHead(302, { Location: asked.searchParams.get('to'), 'Cache-Control': 'no-store' });
        res.end();
        return;
      }
      const path = asked.pathname.replace(/^\/+/, '') || 'search.html';
      const file = join(FIXTURE_DIR, path);
      if (!file.startsWith(FIXTURE_DIR) || !existsSync(file)) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
        return;
      }
      const body = readFileSync(file);
      const type = MIME[extname(file)] || 'application/octet-stream';
      // Byte ranges, so that the videos can seek.
      const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
      if (range) {
        const start = Number(range[1]);
        const end = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
        res.writeHead(206, { 'Content-Type': type, 'Content-Range': `bytes ${start}-${end}/${body.length}`, 'Accept-Ranges': 'bytes' });
        res.end(body.subarray(start, end + 1));
        return;
      }
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store', 'Accept-Ranges': 'bytes' });
      res.end(body);
    });
    http.listen(0, '127.0.0.1', () => {
      const { port } = http.address();
      resolveStart({
        url: `http://127.0.0.1:${port}`,
        host: `127.0.0.1:${port}`,
        named: { url: `http://${FIXTURE_NAME}:${port}`, host: `${FIXTURE_NAME}:${port}` },
        // Every request as host and path, in order.
        requests,
        close: () => new Promise((r) => http.close(r)),
      });
    });
  });
}

const WORLD = 'chorvia-bridge-test';
// The test transport: every posted text, parsed, in order.
const RECORDER_PRELUDE = `window.__cbSent = []; window.__chorviaCbTransport = function (t) { window.__cbSent.push(JSON.parse(t)); };`;

/**
 * Opens `url` in a page whose every document runs the bridge script in an
 * isolated world. Returns { page, bridge(expr), sent(), waitSent(pred) }:
 * bridge() evaluates in the bridge's world (as cobrowse_eval does).
 */
export async function openBridgePage(browser, url) {
  const page = await browser.page(null);
  const cdp = await page.context().newCDPSession(page);
  const contexts = new Map(); // frame id -> context id of the bridge world
  cdp.on('Runtime.executionContextCreated', ({ context }) => {
    if (context.name === WORLD && context.auxData) contexts.set(context.auxData.frameId, context.id);
  });
  cdp.on('Runtime.executionContextDestroyed', ({ executionContextId }) => {
    for (const [frame, id] of contexts) if (id === executionContextId) contexts.delete(frame);
  });
  cdp.on('Runtime.executionContextsCleared', () => contexts.clear());
  await cdp.send('Page.enable');
  await cdp.send('Runtime.enable');
  await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: RECORDER_PRELUDE + BRIDGE_SCRIPT, worldName: WORLD });
  const { frameTree } = await cdp.send('Page.getFrameTree');
  const mainFrameId = frameTree.frame.id;
  async function bridge(expression) {
    const end = Date.now() + 10000;
    while (!contexts.has(mainFrameId)) {
      if (Date.now() > end) throw new Error('no bridge world in the page');
      await new Promise((r) => setTimeout(r, 20));
    }
    const r = await cdp.send('Runtime.evaluate', {
      expression, contextId: contexts.get(mainFrameId), returnByValue: true, awaitPromise: true,
    });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result.value;
  }
  async function goto(target) {
    contexts.delete(mainFrameId);
    await page.goto(target);
    await bridge('true');
  }
  const sent = () => bridge('window.__cbSent');
  async function waitSent(pred, timeout = 10000) {
    const end = Date.now() + timeout;
    let last = [];
    while (Date.now() < end) {
      last = await sent();
      const hit = last.find(pred);
      if (hit) return hit;
      await new Promise((r) => setTimeout(r, 30));
    }
    throw new Error(`no such message; sent ${JSON.stringify(last).slice(0, 2000)}`);
  }
  await goto(url);
  return { page, cdp, bridge, sent, waitSent, goto };
}
