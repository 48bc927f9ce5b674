// HTTP side of the test server: the built web client, /api/app-version,
// /api/ota-bundle and CORS for the origins a client may run on.
import { createReadStream, statSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.txt': 'text/plain; charset=utf-8',
};

// The shell's page origin, and pages of this machine on plain HTTP.
export function isAllowedOrigin(origin) {
  if (!origin) return true;
  if (origin === 'chorvia://app') return true;
  try {
    const u = new URL(origin);
    return (u.protocol === 'http:' || u.protocol === 'https:') && (u.hostname === '127.0.0.1' || u.hostname === 'localhost');
  } catch {
    return false;
  }
}

function cors(req, res) {
  const origin = req.headers.origin;
  if (origin && isAllowedOrigin(origin)) {
    res.setHeader('Access-Control-Allow-Origin', origin);
    res.setHeader('Vary', 'Origin');
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
    res.setHeader('Access-Control-Allow-Headers', 'Content-Type');
  }
}

function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': MIME['.json'], 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(body));
}

// A file inside webDir for a request path, or null (never a path outside it).
export function fileFor(webDir, pathname) {
  let rel;
  try {
    rel = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  if (rel.includes('\0')) return null;
  if (rel === '/' || rel === '') rel = '/index.html';
  const root = resolve(webDir);
  const full = resolve(join(root, normalize(rel)));
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    const st = statSync(full);
    return st.isFile() ? full : null;
  } catch {
    return null;
  }
}

export function createRequestHandler(ctx) {
  return (req, res) => {
    // socket.io answers its own path.
    if (req.url.startsWith('/socket.io/')) return;
    cors(req, res);
    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      res.end();
      return;
    }
    const url = new URL(req.url, 'http://test.invalid');
    // A route names one path exactly, or with `prefix` every path below it
    // (the handler gets the rest of the path).
    for (const route of ctx.httpRoutes) {
      if (route.method !== req.method) continue;
      if (route.path !== undefined && route.path === url.pathname) {
        route.handler(req, res, url);
        return;
      }
      if (route.prefix !== undefined && url.pathname.startsWith(route.prefix) && url.pathname.length > route.prefix.length) {
        route.handler(req, res, url, url.pathname.slice(route.prefix.length));
        return;
      }
    }
    if (url.pathname === '/api/app-version' && req.method === 'GET') {
      sendJson(res, 200, ctx.settings.appVersion);
      return;
    }
    if (url.pathname === '/api/ota-bundle' && req.method === 'GET') {
      if (ctx.settings.otaBundle) sendJson(res, 200, ctx.settings.otaBundle);
      else sendJson(res, 404, { error: 'No bundle published' });
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendJson(res, 405, { error: 'Method not allowed' });
      return;
    }
    const file = ctx.webDir ? fileFor(ctx.webDir, url.pathname) : null;
    if (!file) {
      sendJson(res, 404, { error: 'Not found' });
      return;
    }
    res.writeHead(200, {
      'Content-Type': MIME[extname(file).toLowerCase()] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    createReadStream(file).pipe(res);
  };
}

// The request body up to `limit` bytes: resolves the Buffer, or null once the
// body grows past the limit (the rest is drained and dropped).
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      if (over) return;
      size += chunk.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(over ? null : Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export { sendJson };
