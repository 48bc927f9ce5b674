// Webhooks: managers of a server create incoming endpoints and feed pullers
// that post into a text channel. The endpoint is POST /api/webhooks/<id>; the
// id is the endpoint's only secret, so it is long, random, never logged and
// never the sender id of what it posts. Feeds are never fetched: a pull posts
// the items a test set with the setFeedItems control.
import { randomBytes } from 'node:crypto';
import { newId } from '../store.mjs';
import { isMember, hasPermission, findChannel } from '../permissions.mjs';
import { sendJson, readBody } from '../http.mjs';

export const WEBHOOK_SOURCES = Object.freeze(['custom', 'github', 'reddit', 'hackernews', 'devto', 'rss', 'youtube']);
export const MAX_WEBHOOK_BODY = 64 * 1024;
const MAX_CONTENT = 2000;
const MAX_FEED_URL = 300;
const MAX_WEBHOOKS = 25;
export const WEBHOOK_PATH_PREFIX = '/api/webhooks/';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const codePoints = (s) => [...s].length;

// 192 random bits, URL-safe.
export const newWebhookId = () => randomBytes(24).toString('base64url');

function isHttpUrl(value) {
  try {
    const u = new URL(value);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// The feed address a webhook of this source keeps, or { error }. Custom
// webhooks have none; the presets of Hacker News and DEV may be empty;
// Reddit and GitHub take a short name too; the others need a web address.
export function checkFeedUrl(source, value) {
  if (source === 'custom') return { value: '' };
  const v = typeof value === 'string' ? value.trim() : '';
  if (codePoints(v) > MAX_FEED_URL) return { error: 'Feed addresses can be at most 300 characters long.' };
  if (!v) return ['hackernews', 'devto'].includes(source) ? { value: '' } : { error: 'Enter a feed address.' };
  if (/^[a-z][a-z0-9+.-]*:/i.test(v)) return isHttpUrl(v) ? { value: v } : { error: 'Feed addresses must be http or https.' };
  if (source === 'reddit' && /^(r\/)?[A-Za-z0-9_]{2,21}$/.test(v)) return { value: v };
  if (source === 'github' && /^[A-Za-z0-9_.-]{1,100}\/[A-Za-z0-9_.-]{1,100}$/.test(v)) return { value: v };
  return { error: 'Enter a full http or https feed address.' };
}

// One line for a GitHub push delivery.
export function githubPushSummary(body) {
  const repo = isObj(body.repository) && typeof body.repository.full_name === 'string' ? body.repository.full_name : 'repository';
  const commits = Array.isArray(body.commits) ? body.commits : [];
  const branch = typeof body.ref === 'string' ? body.ref.replace(/^refs\/heads\//, '') : '';
  const pusher = isObj(body.pusher) && typeof body.pusher.name === 'string' ? body.pusher.name : '';
  const last = commits.length && isObj(commits[commits.length - 1]) ? String(commits[commits.length - 1].message || '').split('\n')[0] : '';
  const n = commits.length;
  return `🐙 [${repo}] ${n} new commit${n === 1 ? '' : 's'}${branch ? ` to ${branch}` : ''}${pusher ? ` by ${pusher}` : ''}${last ? `: ${last}` : ''}`.slice(0, MAX_CONTENT);
}

// The list as it goes to managers.
const listOf = (srv) => (Array.isArray(srv.webhooks) ? srv.webhooks : []).map((w) => ({
  id: w.id, name: w.name, channelId: w.channelId, channelName: w.channelName, source: w.source, feedUrl: w.feedUrl,
}));

export function install(ctx) {
  const { store } = ctx;
  // webhook id -> list of { title, url } a pull posts (set by a test)
  const feedItems = new Map();
  let defaultFeedItems = [];
  ctx.resetHooks.push(() => {
    feedItems.clear();
    defaultFeedItems = [];
  });
  ctx.setFeedItems = (items, webhookId) => {
    const list = (Array.isArray(items) ? items : []).map((i) => ({ title: String(i.title || ''), url: String(i.url || '') }));
    if (webhookId) feedItems.set(webhookId, list);
    else defaultFeedItems = list;
  };

  // The webhook with that id and its server, or null.
  const find = (id) => {
    for (const srv of store.servers.values()) {
      const w = (srv.webhooks || []).find((x) => x && x.id === id);
      if (w) return { srv, w };
    }
    return null;
  };

  // Posts a bot message of the webhook into its channel; false when the channel is gone.
  const post = (srv, w, text, username) => {
    const found = findChannel(srv, w.channelId);
    if (!found || found.channel.type !== 'text') return false;
    const msg = {
      id: newId('msg'),
      senderId: w.senderId,
      isBot: true,
      username: username || w.name,
      avatarUrl: '',
      color: '#5865F2',
      avatarDecoration: 'none',
      globalBadges: [],
      roleBadge: '🤖',
      roleName: 'BOT',
      timestamp: Date.now(),
      text,
      isEdited: false,
      isPinned: false,
      reactions: {},
      serverId: srv.id,
      channelId: w.channelId,
    };
    if (!Array.isArray(srv.messages[w.channelId])) srv.messages[w.channelId] = [];
    srv.messages[w.channelId].push(msg);
    ctx.emitToChannel(srv, w.channelId, 'new-message', msg);
    return true;
  };

  ctx.httpRoutes.push({
    method: 'POST',
    prefix: WEBHOOK_PATH_PREFIX,
    handler: async (req, res, url, rest) => {
      const hit = find(decodeURIComponentSafe(rest));
      if (!hit || hit.w.source !== 'custom') {
        req.resume();
        return sendJson(res, 404, { error: 'Unknown webhook' });
      }
      const raw = await readBody(req, MAX_WEBHOOK_BODY).catch(() => null);
      if (raw === null) return sendJson(res, 413, { error: 'Body too large' });
      let body;
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch {
        return sendJson(res, 400, { error: 'Body must be JSON' });
      }
      if (!isObj(body)) return sendJson(res, 400, { error: 'Body must be a JSON object' });
      let text;
      let username = '';
      if (req.headers['x-github-event'] === 'push' || (Array.isArray(body.commits) && isObj(body.repository))) {
        text = githubPushSummary(body);
      } else {
        if (typeof body.content !== 'string' || !body.content.trim()) return sendJson(res, 400, { error: 'content is required' });
        if (body.content.length > MAX_CONTENT) return sendJson(res, 400, { error: 'content is too long' });
        text = body.content;
        if (typeof body.username === 'string') username = body.username.trim().slice(0, 32);
      }
      if (!post(hit.srv, hit.w, text, username)) return sendJson(res, 404, { error: 'Unknown webhook' });
      return sendJson(res, 200, { success: true });
    },
  });

  ctx.socketHandlers.push((socket) => {
    // Managers of the server only; every answer is acknowledged.
    const on = (event, handler) =>
      socket.on(event, (payload, ack) => {
        const answer = typeof ack === 'function' ? ack : () => {};
        const p = isObj(payload) ? payload : {};
        const userId = socket.data.userId;
        const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
        if (!userId || !srv || !isMember(srv, userId)) return answer({ success: false, error: 'Server not found.' });
        if (!hasPermission(srv, userId, 'MANAGE_SERVER', store.accounts.get(userId))) {
          return answer({ success: false, error: 'You do not have permission to manage webhooks.' });
        }
        if (!Array.isArray(srv.webhooks)) srv.webhooks = [];
        return handler(srv, p, answer);
      });
    const webhookOf = (srv, p) => (typeof p.webhookId === 'string' ? srv.webhooks.find((w) => w && w.id === p.webhookId) : undefined);

    on('create-server-webhook', (srv, p, answer) => {
      const source = p.source === undefined ? 'custom' : p.source;
      if (!WEBHOOK_SOURCES.includes(source)) return answer({ success: false, error: 'That webhook source does not exist.' });
      const name = typeof p.name === 'string' ? p.name.trim() : '';
      if (!name || codePoints(name) > 32) return answer({ success: false, error: 'Webhook names must be 1 to 32 characters long.' });
      const found = typeof p.channelId === 'string' ? findChannel(srv, p.channelId) : null;
      if (!found || found.channel.type !== 'text') return answer({ success: false, error: 'Choose a text channel of this server.' });
      const feed = checkFeedUrl(source, p.feedUrl);
      if (feed.error) return answer({ success: false, error: feed.error });
      if (srv.webhooks.length >= MAX_WEBHOOKS) return answer({ success: false, error: `A server can have at most ${MAX_WEBHOOKS} webhooks.` });
      const w = {
        id: newWebhookId(),
        senderId: newId('bot'),
        name,
        channelId: found.channel.id,
        channelName: found.channel.name,
        source,
        feedUrl: feed.value,
      };
      srv.webhooks.push(w);
      ctx.broadcastServerUpdate(srv);
      const webhooks = listOf(srv);
      return answer({ success: true, webhooks, webhook: webhooks[webhooks.length - 1] });
    });

    on('test-server-webhook', (srv, p, answer) => {
      const w = webhookOf(srv, p);
      if (!w) return answer({ success: false, error: 'That webhook no longer exists.' });
      if (!post(srv, w, `✅ Test message from ${w.name}. This webhook is working!`)) {
        return answer({ success: false, error: 'The webhook channel no longer exists.' });
      }
      return answer({ success: true });
    });

    on('pull-server-webhook', (srv, p, answer) => {
      const w = webhookOf(srv, p);
      if (!w) return answer({ success: false, error: 'That webhook no longer exists.' });
      if (w.source === 'custom' && !w.feedUrl) return answer({ success: false, error: 'This webhook has no feed to pull.' });
      const items = feedItems.get(w.id) || defaultFeedItems;
      if (items.length === 0) return answer({ success: false, error: 'No new items in this feed.' });
      const item = items[0];
      const text = item.url ? `**${item.title}**\n${item.url}` : `**${item.title}**`;
      if (!post(srv, w, text)) return answer({ success: false, error: 'The webhook channel no longer exists.' });
      return answer({ success: true, title: item.title });
    });

    on('delete-server-webhook', (srv, p, answer) => {
      const w = webhookOf(srv, p);
      if (!w) return answer({ success: false, error: 'That webhook no longer exists.' });
      srv.webhooks = srv.webhooks.filter((x) => x !== w);
      feedItems.delete(w.id);
      ctx.broadcastServerUpdate(srv);
      return answer({ success: true, webhooks: listOf(srv) });
    });
  });
}

function decodeURIComponentSafe(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return '';
  }
}

export function webhookControls(ctx) {
  return {
    // Items a feed pull posts: for one webhook, or for every webhook without its own.
    setFeedItems(items, webhookId) {
      ctx.setFeedItems(items, webhookId);
    },
  };
}
