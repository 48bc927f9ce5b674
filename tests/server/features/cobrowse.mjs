// Browse Together: one session per call channel, relayed among the members of
// that call only. Who sent an event (id, name, colour, host) comes from the
// socket, never from the payload; addresses are empty or http(s), numbers
// finite, anchors small. Also a stand-in for the service's page proxy.
import { Resolver } from 'node:dns/promises';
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
const PROXY_MAX_BYTES = 5 * 1024 * 1024;
const PROXY_MAX_REDIRECTS = 5;
const TICKET_TTL_MS = 60000;
const TICKETS_PER_USER = 64;
// Loads in flight per member and in all (each holds up to PROXY_MAX_BYTES),
// and the one deadline of a load: name resolution and every hop.
export const PROXY_LIMITS = Object.freeze({ perUser: 4, total: 24, deadlineMs: 8000 });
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
  ctx.cobrowse = {
    sessions,
    allowedProxyOrigins: new Set(),
    tickets: new Map(), // ticket -> { userId, channelId, expires }
    ticketsByUser: new Map(), // user id -> that user's tickets, oldest first
    lookup: null,
    limits: { ...PROXY_LIMITS },
    loads: { total: 0, byUser: new Map() },
  };

  const account = (id) => store.accounts.get(id) || {};
  const nameOf = (id) => account(id).username || 'User';

  calls.emptyHooks.push((room) => sessions.delete(room.id));
  ctx.resetHooks.push(() => {
    sessions.clear();
    ctx.cobrowse.allowedProxyOrigins.clear();
    ctx.cobrowse.tickets.clear();
    ctx.cobrowse.ticketsByUser.clear();
    ctx.cobrowse.lookup = null;
    ctx.cobrowse.limits = { ...PROXY_LIMITS };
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
      // Each member keeps their own newest tickets: asking for many evicts
      // only the asker's oldest.
      const { tickets, ticketsByUser } = ctx.cobrowse;
      const now = Date.now();
      const mine = (ticketsByUser.get(me()) || []).filter((k) => {
        const t = tickets.get(k);
        if (t && t.expires >= now) return true;
        tickets.delete(k);
        return false;
      });
      while (mine.length >= TICKETS_PER_USER) tickets.delete(mine.shift());
      const ticket = randomBytes(24).toString('base64url');
      tickets.set(ticket, { userId: me(), channelId: room.id, expires: now + TICKET_TTL_MS });
      mine.push(ticket);
      ticketsByUser.set(me(), mine);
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

class ProxyRefusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const tooSlow = () => new ProxyRefusal(502, 'The page took too long.');

// The addresses a name resolves to, as [{ address, family }], from the DNS
// itself (the resolver library, not the blocking system call: a name that is
// never answered holds no thread that other loads need). Given up on abort.
async function systemLookup(host, signal) {
  const resolver = new Resolver({ timeout: 2000, tries: 2 });
  const cancel = () => resolver.cancel();
  signal.addEventListener('abort', cancel, { once: true });
  try {
    const [v4, v6] = await Promise.allSettled([resolver.resolve4(host), resolver.resolve6(host)]);
    const answers = [
      ...(v4.status === 'fulfilled' ? v4.value.map((address) => ({ address, family: 4 })) : []),
      ...(v6.status === 'fulfilled' ? v6.value.map((address) => ({ address, family: 6 })) : []),
    ];
    if (!answers.length) throw new Error(`no address for ${host}`);
    return answers;
  } finally {
    signal.removeEventListener('abort', cancel);
  }
}

// `promise`, or a rejection with `reason()` once `signal` aborts.
function untilAborted(promise, signal, reason) {
  if (signal.aborted) return Promise.reject(reason());
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(reason());
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

// The one address the proxy connects to for this URL: resolved once, and
// only when every answer is public (or a test allowed the origin); null
// otherwise. Throws the deadline's refusal when the load runs out of time.
async function checkedAddress(ctx, u, signal) {
  const host = u.hostname.replace(/^\[|\]$/g, '');
  let answers;
  if (isIP(host)) answers = [{ address: host, family: isIP(host) }];
  else {
    try {
      answers = await untilAborted((ctx.cobrowse.lookup || systemLookup)(host, signal), signal, tooSlow);
    } catch (err) {
      if (err instanceof ProxyRefusal) throw err;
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

// One GET of `u` connected to exactly `target`; the TLS name and the Host
// header stay the URL's. Answers { status, location } for a redirect, else
// { status, body }; reading stops (and the connection closes) at the cap or
// when `signal` aborts (the load's deadline).
function getOnce(u, target, signal) {
  // Answered on a later turn: a connect that fails at once then reports to
  // the request's own error listener, never to nobody.
  const pinned = (hostname, options, callback) => {
    setImmediate(() => {
      if (options && options.all) callback(null, [target]);
      else callback(null, target.address, target.family);
    });
  };
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(tooSlow());
      return;
    }
    let req;
    try {
      // No cookies or credentials of the client go out; none come back.
      req = mod.request(u, {
        method: 'GET',
        agent: false,
        lookup: pinned,
        headers: { 'User-Agent': 'ChorviaCoBrowseProxy/1.0', Accept: 'text/html,*/*;q=0.5' },
      });
    } catch (err) {
      reject(err);
      return;
    }
    // Every way this request ends settles the promise once: an answer, an
    // error of the request or the response, the deadline, the size cap.
    let settled = false;
    let ended = null; // why the request was ended on this side
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      signal.removeEventListener('abort', onAbort);
      fn(value);
    };
    const end = (err) => {
      ended = err;
      req.destroy(err);
      finish(reject, err);
    };
    const onAbort = () => end(tooSlow());
    signal.addEventListener('abort', onAbort, { once: true });
    req.on('error', (err) => finish(reject, ended || err));
    req.on('response', (res) => {
      const status = res.statusCode || 502;
      if (status >= 300 && status < 400 && res.headers.location) {
        finish(resolve, { status, location: res.headers.location });
        req.destroy();
        return;
      }
      const tooLarge = () => end(new ProxyRefusal(502, 'The page is too large.'));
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
      res.on('error', (err) => finish(reject, ended || err));
      res.on('end', () => finish(resolve, { status, body: Buffer.concat(chunks) }));
      res.on('close', () => finish(reject, ended || new Error('connection closed early')));
    });
    req.end();
  });
}

function errorPage(message) {
  const esc = String(message).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  return `<!doctype html><meta charset="utf-8"><title>Error</title><p>${esc}</p>`;
}

const scriptJson = (v) => JSON.stringify(v).replace(/[<>\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

// What the proxied page runs: it reports its address, scrolling (only while
// the user's own wheel, key, touch or pointer drives it), the mouse and link
// clicks (as navigations) to the client, and follows the client's scroll.
export function frameScript(pageUrl) {
  return `<script>(function(){
  var page=${scriptJson(pageUrl)};var up=window.parent;
  function send(m){try{up.postMessage(m,'*');}catch(e){}}
  function se(){return document.scrollingElement||document.documentElement;}
  function max(){return Math.max(1,se().scrollHeight-innerHeight);}
  send({type:'chorvia-cobrowse-loaded',url:page});
  var acted=-1e9,held=false;['pointerdown','mousedown','pointerup','mouseup','wheel','touchstart','touchmove','keydown'].forEach(function(n){
    addEventListener(n,function(e){if(!e.isTrusted)return;acted=Date.now();if(n==='pointerdown'||n==='mousedown')held=true;else if(n==='pointerup'||n==='mouseup')held=false;},{capture:true,passive:true});});
  var ls=0;addEventListener('scroll',function(e){if(!e.isTrusted||!(held||Date.now()-acted<1000))return;var t=Date.now();if(t-ls<60)return;ls=t;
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

// A place among the loads in flight for `userId`, or null when the member
// or the proxy as a whole has as many as it takes; release() gives it back.
function loadSlot(ctx, userId) {
  const { loads, limits } = ctx.cobrowse;
  const mine = loads.byUser.get(userId) || 0;
  if (mine >= limits.perUser || loads.total >= limits.total) return null;
  loads.byUser.set(userId, mine + 1);
  loads.total++;
  let held = true;
  return {
    release() {
      if (!held) return;
      held = false;
      loads.total--;
      const left = (loads.byUser.get(userId) || 1) - 1;
      if (left > 0) loads.byUser.set(userId, left);
      else loads.byUser.delete(userId);
    },
  };
}

async function proxy(ctx, res, reqUrl) {
  const holder = ticketHolder(ctx, reqUrl.searchParams.get('ticket'));
  if (!holder) {
    sendHtml(res, 403, errorPage('Open Browse Together in a call to load pages through the proxy.'));
    return;
  }
  const target = shareableUrl(reqUrl.searchParams.get('url') || '');
  if (!target) {
    sendHtml(res, 400, errorPage('Only http and https pages can be shown.'));
    return;
  }
  const slot = loadSlot(ctx, holder.userId);
  if (!slot) {
    sendHtml(res, 429, errorPage('Too many pages are loading; try again in a moment.'));
    return;
  }
  // One deadline for the whole load; a client that goes away ends it too.
  const deadline = new AbortController();
  const timer = setTimeout(() => deadline.abort(), ctx.cobrowse.limits.deadlineMs);
  const gone = () => deadline.abort();
  res.on('close', gone);
  try {
    await load(ctx, res, new URL(target), deadline.signal);
  } finally {
    clearTimeout(timer);
    res.off('close', gone);
    slot.release();
  }
}

async function load(ctx, res, first, signal) {
  let current = first;
  try {
    for (let hop = 0; hop <= PROXY_MAX_REDIRECTS; hop++) {
      const address = current.protocol === 'http:' || current.protocol === 'https:' ? await checkedAddress(ctx, current, signal) : null;
      if (!address) throw new ProxyRefusal(403, 'This address cannot be fetched through the proxy.');
      const answer = await getOnce(current, address, signal);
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
    // Loads in flight (perUser, total) and the deadline of one load (deadlineMs).
    setProxyLimits(limits) {
      Object.assign(ctx.cobrowse.limits, limits);
    },
    cobrowseSession(channelId) {
      const s = ctx.cobrowse.sessions.get(channelId);
      return s ? { ...s } : null;
    },
  };
}
