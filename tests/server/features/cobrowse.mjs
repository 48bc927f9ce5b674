// Browse Together: one session per call channel, relayed among the members of
// that call only. Who sent an event (id, name, colour, host) comes from the
// socket, never from the payload; addresses are empty or http(s), numbers
// finite, anchors small. Also a stand-in for the service's page proxy.
import { lookup as dnsLookup } from 'node:dns/promises';
import { isIP } from 'node:net';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import { isInternalIp, peerLoadableUrl } from '../../../web/src/activities/cobrowse-address.js';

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
const TICKET_TTL_MS = 60000;
const MAX_TICKETS = 1000;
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
  // lookup: how the proxy resolves names (tests put a resolver of their own here).
  ctx.cobrowse = { sessions, allowedProxyOrigins: new Set(), tickets: new Map(), lookup: null };

  const account = (id) => store.accounts.get(id) || {};
  const nameOf = (id) => account(id).username || 'User';

  calls.emptyHooks.push((room) => sessions.delete(room.id));
  ctx.resetHooks.push(() => {
    sessions.clear();
    ctx.cobrowse.allowedProxyOrigins.clear();
    ctx.cobrowse.tickets.clear();
    ctx.cobrowse.lookup = null;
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
      const given = shareableUrl(p.url);
      // What one member shares, the others' views show: never an address on
      // someone's own machine or network, checked (and relayed) as it will
      // load, with every search redirect around it unwrapped.
      const url = given ? peerLoadableUrl(given) : given;
      if (url === null || (given && !url)) {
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

    // A ticket for one page load through the proxy, for a member of a call
    // with Browse Together open.
    socket.on('cobrowse-proxy-ticket', (p, ack) => {
      if (typeof ack !== 'function') return;
      const room = ownRoom(p);
      if (!room || !sessions.has(room.id)) {
        ack({ error: 'Browse Together is not open in this call.' });
        return;
      }
      const { tickets } = ctx.cobrowse;
      const now = Date.now();
      for (const [k, t] of tickets) if (t.expires < now || tickets.size >= MAX_TICKETS) tickets.delete(k);
      const ticket = randomBytes(24).toString('base64url');
      tickets.set(ticket, { userId: me(), channelId: room.id, expires: now + TICKET_TTL_MS });
      ack({ ticket });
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

// The addresses a name resolves to, as [{ address, family }].
const systemLookup = (host) => dnsLookup(host, { all: true, verbatim: true });

// The one address the proxy connects to for this URL: resolved once, and
// only when every answer is public (or a test allowed the origin); null
// otherwise.
async function checkedAddress(ctx, u) {
  const host = u.hostname.replace(/^\[|\]$/g, '');
  let answers;
  if (isIP(host)) answers = [{ address: host, family: isIP(host) }];
  else {
    try {
      answers = await (ctx.cobrowse.lookup || systemLookup)(host);
    } catch {
      return null;
    }
  }
  if (!Array.isArray(answers) || !answers.length) return null;
  const allowed = ctx.cobrowse.allowedProxyOrigins.has(u.origin);
  for (const a of answers) {
    if (!a || !isIP(a.address)) return null;
    if (!allowed && isInternalIp(a.address) !== false) return null;
  }
  return { address: answers[0].address, family: isIP(answers[0].address) };
}

class ProxyRefusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// One GET of `u` connected to exactly `target`; the TLS name and the Host
// header stay the URL's. Answers { status, location } for a redirect, else
// { status, body }; reading stops (and the connection closes) at the cap.
function getOnce(u, target) {
  const pinned = (hostname, options, callback) => {
    if (options && options.all) callback(null, [target]);
    else callback(null, target.address, target.family);
  };
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    // No cookies or credentials of the client go out; none come back.
    const req = mod.request(u, {
      method: 'GET',
      agent: false,
      lookup: pinned,
      headers: { 'User-Agent': 'ChorviaCoBrowseProxy/1.0', Accept: 'text/html,*/*;q=0.5' },
    });
    const timer = setTimeout(() => req.destroy(new ProxyRefusal(502, 'The page took too long.')), PROXY_TIMEOUT_MS);
    const fail = (err) => {
      clearTimeout(timer);
      reject(err);
    };
    req.on('error', fail);
    req.on('response', (res) => {
      const status = res.statusCode || 502;
      if (status >= 300 && status < 400 && res.headers.location) {
        clearTimeout(timer);
        req.destroy();
        resolve({ status, location: res.headers.location });
        return;
      }
      const tooLarge = () => req.destroy(new ProxyRefusal(502, 'The page is too large.'));
      if (Number(res.headers['content-length']) > PROXY_MAX_BYTES) {
        tooLarge();
        return;
      }
      const chunks = [];
      let size = 0;
      res.on('data', (chunk) => {
        size += chunk.length;
        if (size > PROXY_MAX_BYTES) tooLarge();
        else chunks.push(chunk);
      });
      res.on('error', fail);
      res.on('end', () => {
        clearTimeout(timer);
        resolve({ status, body: Buffer.concat(chunks) });
      });
    });
    req.end();
  });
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

// The signed-in member of a call with Browse Together open that a proxy
// ticket was issued to; each ticket serves one request.
function ticketHolder(ctx, ticket) {
  const t = typeof ticket === 'string' && ticket ? ctx.cobrowse.tickets.get(ticket) : null;
  if (!t) return null;
  ctx.cobrowse.tickets.delete(ticket);
  if (Date.now() > t.expires || !ctx.store.accounts.has(t.userId)) return null;
  if (!ctx.calls.inRoom(t.userId, t.channelId) || !ctx.cobrowse.sessions.has(t.channelId)) return null;
  return t;
}

async function proxy(ctx, res, reqUrl) {
  if (!ticketHolder(ctx, reqUrl.searchParams.get('ticket'))) {
    sendHtml(res, 403, errorPage('Open Browse Together in a call to load pages through the proxy.'));
    return;
  }
  const target = shareableUrl(reqUrl.searchParams.get('url') || '');
  if (!target) {
    sendHtml(res, 400, errorPage('Only http and https pages can be shown.'));
    return;
  }
  let current = new URL(target);
  try {
    for (let hop = 0; hop <= PROXY_MAX_REDIRECTS; hop++) {
      const address = current.protocol === 'http:' || current.protocol === 'https:' ? await checkedAddress(ctx, current) : null;
      if (!address) throw new ProxyRefusal(403, 'This address cannot be fetched through the proxy.');
      const answer = await getOnce(current, address);
      if (answer.location) {
        current = new URL(answer.location, current);
        continue;
      }
      sendHtml(res, answer.status >= 200 && answer.status < 600 ? answer.status : 502, injectInto(answer.body.toString('utf8'), current.href));
      return;
    }
    sendHtml(res, 502, errorPage('Too many redirects.'));
  } catch (err) {
    if (res.headersSent) return;
    if (err instanceof ProxyRefusal) sendHtml(res, err.status, errorPage(err.message));
    else sendHtml(res, 502, errorPage('Network error'));
  }
}

export function cobrowseControls(ctx) {
  return {
    // Lets the proxy fetch from a loopback fixture origin.
    allowProxyOrigin(origin) {
      ctx.cobrowse.allowedProxyOrigins.add(new URL(origin).origin);
    },
    // The proxy's resolver: host -> [{ address, family }] (a function, or a
    // map of host names to one address each); null for the system's.
    setProxyLookup(lookup) {
      if (lookup && typeof lookup === 'object') {
        const names = new Map(Object.entries(lookup));
        ctx.cobrowse.lookup = async (host) => {
          if (!names.has(host)) throw new Error(`no address for ${host}`);
          return [{ address: names.get(host), family: isIP(names.get(host)) }];
        };
      } else ctx.cobrowse.lookup = typeof lookup === 'function' ? lookup : null;
    },
    cobrowseSession(channelId) {
      const s = ctx.cobrowse.sessions.get(channelId);
      return s ? { ...s } : null;
    },
  };
}
