// Browse Together: one session per call channel, relayed among the members of
// that call only. Who sent an event (id, name, colour, host) comes from the
// socket, never from the payload; addresses are empty or http(s), numbers
// finite, anchors small. Also a stand-in for the service's page proxy.
import { lookup } from 'node:dns/promises';
import { isIP } from 'node:net';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

export const MAX_URL_LENGTH = 4096;
export const MAX_ANCHOR_BYTES = 2048;
export const MAX_INPUT_LENGTH = 300;
const MEDIA_ACTIONS = new Set(['play', 'pause', 'seeked', 'rate', 'sync']);
const DEFAULT_COLOR = '#5865F2';
const PROXY_TIMEOUT_MS = 8000;
const PROXY_MAX_BYTES = 5 * 1024 * 1024;
const PROXY_MAX_REDIRECTS = 5;
export const PROXY_CSP = 'sandbox allow-scripts allow-forms allow-popups';

// '' for the hub, the URL's serialisation for http(s), null for anything else.
export function shareableUrl(value) {
  if (value === undefined || value === null || value === '') return '';
  if (typeof value !== 'string' || value.length > MAX_URL_LENGTH) return null;
  const v = value.trim();
  if (!v) return '';
  try {
    const u = new URL(v);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

// An anchor object of at most MAX_ANCHOR_BYTES as JSON, else null.
export function smallAnchor(value) {
  if (!isObj(value)) return null;
  try {
    const text = JSON.stringify(value);
    return Buffer.byteLength(text) <= MAX_ANCHOR_BYTES ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

export function install(ctx) {
  const { store, calls } = ctx;
  const sessions = new Map(); // channel id -> session
  ctx.cobrowse = { sessions, allowedProxyOrigins: new Set() };

  const account = (id) => store.accounts.get(id) || {};
  const nameOf = (id) => account(id).username || 'User';

  calls.emptyHooks.push((room) => sessions.delete(room.id));
  ctx.resetHooks.push(() => {
    sessions.clear();
    ctx.cobrowse.allowedProxyOrigins.clear();
  });

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    // The call named by the payload, when the sender takes part in it.
    const ownRoom = (p) => {
      const id = isObj(p) && typeof p.channelId === 'string' ? p.channelId : '';
      if (!me() || !calls.inRoom(me(), id)) return null;
      return calls.rooms.get(id) || null;
    };
    const toOthers = (room, event, payload) => calls.emitToMembers(room, event, payload, me());
    const toAll = (room, event, payload) => calls.emitToMembers(room, event, payload);

    // The call and the address of a start or a navigation; a refusal for an
    // address that cannot be shared.
    const roomAndUrl = (p) => {
      const room = ownRoom(p);
      if (!room) return null;
      const url = shareableUrl(p.url);
      if (url === null) {
        socket.emit('error-msg', 'That address cannot be shared.');
        return null;
      }
      return { room, url, useProxy: p.useProxy !== false };
    };

    socket.on('cobrowse-start', (p) => {
      const ok = roomAndUrl(p);
      if (!ok) return;
      const session = { channelId: ok.room.id, hostId: me(), hostName: nameOf(me()), url: ok.url, useProxy: ok.useProxy };
      sessions.set(ok.room.id, session);
      toAll(ok.room, 'cobrowse-started', { ...session });
    });

    socket.on('cobrowse-navigate', (p) => {
      const ok = roomAndUrl(p);
      if (!ok) return;
      const { room, url, useProxy } = ok;
      const session = sessions.get(room.id) || { channelId: room.id, hostId: me(), hostName: nameOf(me()) };
      Object.assign(session, { url, useProxy });
      sessions.set(room.id, session);
      toOthers(room, 'cobrowse-navigated', { channelId: room.id, hostName: nameOf(me()), url, useProxy });
    });

    socket.on('cobrowse-scroll', (p) => {
      const room = ownRoom(p);
      if (!room || !sessions.has(room.id) || !finite(p.ry)) return;
      toOthers(room, 'cobrowse-scrolled', { channelId: room.id, ry: clamp(p.ry, 0, 1), anchor: smallAnchor(p.anchor) });
    });

    socket.on('cobrowse-cursor', (p) => {
      const room = ownRoom(p);
      if (!room || !sessions.has(room.id) || !finite(p.rx) || !finite(p.ry)) return;
      const acc = account(me());
      toOthers(room, 'cobrowse-cursor-moved', {
        channelId: room.id,
        userId: me(),
        username: nameOf(me()),
        color: typeof acc.color === 'string' && /^#[0-9a-f]{6}$/i.test(acc.color) ? acc.color : DEFAULT_COLOR,
        rx: clamp(p.rx, -1, 2),
        ry: clamp(p.ry, -1, 2),
        anchor: smallAnchor(p.anchor),
      });
    });

    socket.on('cobrowse-input', (p) => {
      const room = ownRoom(p);
      if (!room || !sessions.has(room.id) || typeof p.value !== 'string') return;
      toOthers(room, 'cobrowse-input', {
        channelId: room.id,
        value: p.value.slice(0, MAX_INPUT_LENGTH),
        submit: p.submit === true,
        anchor: smallAnchor(p.anchor),
        byUserId: me(),
        byUsername: nameOf(me()),
      });
    });

    socket.on('cobrowse-media', (p) => {
      const room = ownRoom(p);
      if (!room || !sessions.has(room.id)) return;
      const action = MEDIA_ACTIONS.has(p.action) ? p.action : 'sync';
      toOthers(room, 'cobrowse-media', {
        channelId: room.id,
        action,
        time: finite(p.time) ? Math.max(0, p.time) : 0,
        paused: p.paused === true,
        rate: finite(p.rate) && p.rate > 0 ? clamp(p.rate, 0.0625, 16) : 1,
        byUserId: me(),
      });
    });

    socket.on('cobrowse-stop', (p) => {
      const room = ownRoom(p);
      if (!room) return;
      sessions.delete(room.id);
      toAll(room, 'cobrowse-stopped', { channelId: room.id });
    });

    socket.on('cobrowse-get', (p, ack) => {
      if (typeof ack !== 'function') return;
      const room = ownRoom(p);
      const session = room ? sessions.get(room.id) : null;
      ack(session ? { ...session } : undefined);
    });
  });

  ctx.httpRoutes.push({ method: 'GET', path: '/api/cobrowse-proxy', handler: (req, res, url) => proxy(ctx, res, url) });
}

// ------------------------------------------------------------------ proxy

function isPrivateAddress(ip) {
  if (isIP(ip) === 4) {
    const [a, b] = ip.split('.').map(Number);
    return a === 0 || a === 10 || a === 127 || (a === 100 && b >= 64 && b <= 127) || (a === 169 && b === 254) ||
      (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || a >= 224;
  }
  const v = ip.toLowerCase();
  if (v === '::' || v === '::1') return true;
  if (v.startsWith('::ffff:')) return isPrivateAddress(v.slice(7));
  return /^f[cd]/.test(v) || /^fe[89ab]/.test(v) || v.startsWith('ff');
}

// Whether the proxy may fetch this URL: http(s), and a public address unless
// a test allowed its origin.
async function mayFetch(ctx, u) {
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  if (ctx.cobrowse.allowedProxyOrigins.has(u.origin)) return true;
  const host = u.hostname.replace(/^\[|\]$/g, '');
  try {
    const addrs = isIP(host) ? [{ address: host }] : await lookup(host, { all: true });
    return addrs.length > 0 && addrs.every((a) => !isPrivateAddress(a.address));
  } catch {
    return false;
  }
}

function errorPage(message) {
  const esc = String(message).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  return `<!doctype html><meta charset="utf-8"><title>Error</title><p>${esc}</p>`;
}

const scriptJson = (v) => JSON.stringify(v).replace(/[<>\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

// What the proxied page runs: it reports its address, scrolling, the mouse
// and link clicks (as navigations) to the client, and follows the client's
// scroll.
export function frameScript(pageUrl) {
  return `<script>(function(){
  var page=${scriptJson(pageUrl)};var up=window.parent;
  function send(m){try{up.postMessage(m,'*');}catch(e){}}
  function se(){return document.scrollingElement||document.documentElement;}
  function max(){return Math.max(1,se().scrollHeight-innerHeight);}
  send({type:'chorvia-cobrowse-loaded',url:page});
  var ls=0;addEventListener('scroll',function(){var t=Date.now();if(t-ls<60)return;ls=t;
    send({type:'chorvia-cobrowse-scroll',ry:Math.min(1,Math.max(0,se().scrollTop/max()))});},{passive:true});
  var lc=0;addEventListener('mousemove',function(e){var t=Date.now();if(t-lc<50)return;lc=t;
    send({type:'chorvia-cobrowse-cursor',rx:e.clientX/Math.max(1,innerWidth),ry:e.clientY/Math.max(1,innerHeight)});},{passive:true});
  function link(e){var a=e.target&&e.target.closest?e.target.closest('a[href]'):null;return a&&/^https?:/i.test(a.href)?a:null;}
  document.addEventListener('click',function(e){var a=link(e);if(!a)return;e.preventDefault();send({type:'chorvia-cobrowse-nav',url:a.href});},true);
  document.addEventListener('submit',function(e){var f=e.target;if(!f||String(f.method).toLowerCase()!=='get')return;e.preventDefault();
    try{var u=new URL(f.getAttribute('action')||page,page);u.search=new URLSearchParams(new FormData(f)).toString();send({type:'chorvia-cobrowse-nav',url:u.href});}catch(x){}},true);
  addEventListener('message',function(e){if(e.source!==up)return;var d=e.data;
    if(d&&d.type==='chorvia-cobrowse-apply-scroll'&&typeof d.ry==='number'&&isFinite(d.ry)){se().scrollTop=Math.min(1,Math.max(0,d.ry))*max();}});
})();</script>`;
}

function injectInto(html, pageUrl) {
  const base = `<base href="${String(pageUrl).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)}">`;
  const inject = base + frameScript(pageUrl);
  const m = /<head[^>]*>/i.exec(html);
  if (m) return html.slice(0, m.index + m[0].length) + inject + html.slice(m.index + m[0].length);
  return inject + html;
}

function sendHtml(res, status, html) {
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Security-Policy': PROXY_CSP,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(html);
}

async function proxy(ctx, res, reqUrl) {
  const target = shareableUrl(reqUrl.searchParams.get('url') || '');
  if (!target) {
    sendHtml(res, 400, errorPage('Only http and https pages can be shown.'));
    return;
  }
  let current = new URL(target);
  try {
    for (let hop = 0; hop <= PROXY_MAX_REDIRECTS; hop++) {
      if (!(await mayFetch(ctx, current))) {
        sendHtml(res, 403, errorPage('This address cannot be fetched through the proxy.'));
        return;
      }
      // No cookies or credentials of the client go out; none come back.
      const answer = await fetch(current, {
        redirect: 'manual',
        headers: { 'User-Agent': 'ChorviaCoBrowseProxy/1.0', Accept: 'text/html,*/*;q=0.5' },
        signal: AbortSignal.timeout(PROXY_TIMEOUT_MS),
      });
      if (answer.status >= 300 && answer.status < 400 && answer.headers.get('location')) {
        current = new URL(answer.headers.get('location'), current);
        continue;
      }
      const buf = Buffer.from(await answer.arrayBuffer());
      if (buf.length > PROXY_MAX_BYTES) {
        sendHtml(res, 502, errorPage('The page is too large.'));
        return;
      }
      sendHtml(res, answer.status >= 200 && answer.status < 600 ? answer.status : 502, injectInto(buf.toString('utf8'), current.href));
      return;
    }
    sendHtml(res, 502, errorPage('Too many redirects.'));
  } catch (err) {
    if (!res.headersSent) sendHtml(res, 502, errorPage(err && err.name === 'TimeoutError' ? 'The page took too long.' : 'Network error'));
  }
}

export function cobrowseControls(ctx) {
  return {
    // Lets the proxy fetch from a loopback fixture origin.
    allowProxyOrigin(origin) {
      ctx.cobrowse.allowedProxyOrigins.add(new URL(origin).origin);
    },
    cobrowseSession(channelId) {
      const s = ctx.cobrowse.sessions.get(channelId);
      return s ? { ...s } : null;
    },
  };
}
