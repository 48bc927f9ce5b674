// The webhooks pane of the server settings: create, list, test, pull, copy
// and delete the server's webhooks. The server polls feeds and posts.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { getCurrentServer } from '../core/permissions.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { showToast } from '../core/ui.js';
import { emitCommand, ackErrorText } from '../core/events.js';
import { provideFeature } from '../core/hooks.js';
import { settingsServer } from './server-settings.js';

export const WEBHOOK_SOURCES = Object.freeze(['custom', 'github', 'reddit', 'hackernews', 'devto', 'rss', 'youtube']);

const SOURCE_FORM = {
  reddit: ['e.g. r/technology or r/gaming or technology', 'Pulls top and trending posts from the selected subreddit.'],
  github: ['e.g. https://github.com/owner/repository', 'Pulls the latest releases from the specified GitHub repository.'],
  hackernews: ['https://news.ycombinator.com/rss (optional, preset applied)', 'Pulls frontpage trending stories from Hacker News.'],
  devto: ['https://dev.to/feed (optional, preset applied)', 'Pulls trending developer articles and tutorials from DEV Community.'],
  youtube: ['e.g. https://www.youtube.com/feeds/videos.xml?channel_id=UC...', 'Pulls newest video uploads from the YouTube channel RSS feed.'],
  rss: ['e.g. https://example.com/news/rss.xml', 'Pulls headlines and articles from any valid RSS or Atom feed.'],
};

const BADGES = { custom: '⚡ Custom HTTP', github: '🐙 GitHub', reddit: '🤖 Reddit', rss: '📰 RSS Feed', youtube: '📺 YouTube' };
const DEFAULT_NAMES = { reddit: 'Reddit Bot', github: 'GitHub Bot', rss: 'News Bot', youtube: 'YouTube Bot' };

export const webhookBadge = (source) => (Object.prototype.hasOwnProperty.call(BADGES, source) ? BADGES[source] : BADGES.custom);
export const defaultWebhookName = (source) => (Object.prototype.hasOwnProperty.call(DEFAULT_NAMES, source) ? DEFAULT_NAMES[source] : 'Webhook Bot');
// "⚡ Pull Feed Now" is offered for a webhook with a feed, or of any source but custom.
export const canPullWebhook = (w) => !!w && (!!w.feedUrl || w.source !== 'custom');
// The first 35 characters of a pulled title (whole characters, never half an emoji).
export const pulledTitle = (title) => [...String(title === undefined || title === null || title === '' ? 'Feed update' : title)].slice(0, 35).join('');
export const webhookEndpoint = (id, base = getAppServerBaseUrl()) => `${base}/api/webhooks/${encodeURIComponent(String(id))}`;

// What "Create Webhook" sends: custom webhooks never carry a feed address,
// an empty name takes the source's default.
export function createWebhookPayload({ serverId, source, name, channelId, feedUrl }) {
  const src = WEBHOOK_SOURCES.includes(source) ? source : 'custom';
  const n = String(name || '').trim();
  return {
    serverId: String(serverId),
    name: n || defaultWebhookName(src),
    channelId: String(channelId),
    source: src,
    feedUrl: src === 'custom' ? '' : String(feedUrl || '').trim(),
  };
}

const paneServer = () => settingsServer() || getCurrentServer();

function showSourceForm() {
  const source = $id('webhook-create-source').value;
  const form = SOURCE_FORM[source];
  const hint = $id('webhook-create-hint');
  setShown($id('webhook-feed-url-wrap'), !!form, 'block');
  if (form) {
    $id('webhook-create-feed-url').placeholder = form[0];
    hint.textContent = form[1];
    return;
  }
  const code = document.createElement('code');
  code.textContent = 'POST {"content": "Hello world!", "username": "CustomBot"}';
  hint.replaceChildren('Send JSON ', code, ' or GitHub push webhooks to the generated URL.');
}

function fillChannels(srv) {
  const select = $id('webhook-create-channel');
  const before = select.value;
  select.replaceChildren();
  for (const cat of Array.isArray(srv.categories) ? srv.categories : []) {
    for (const ch of (cat && Array.isArray(cat.channels) ? cat.channels : [])) {
      if (ch && ch.type === 'text') select.appendChild(new Option(`#${ch.name ?? ''}`, String(ch.id)));
    }
  }
  if ([...select.options].some((o) => o.value === before)) select.value = before;
}

function button(label, onClick, className = 'btn-secondary btn-small') {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

function webhookRow(w) {
  const row = document.createElement('div');
  row.className = 'webhook-row';
  row.dataset.webhookId = String(w.id);
  const head = document.createElement('div');
  const name = document.createElement('strong');
  name.className = 'webhook-name';
  name.textContent = `🤖 ${w.name ?? ''}`;
  const badge = document.createElement('span');
  badge.className = 'webhook-source-badge';
  badge.textContent = webhookBadge(w.source);
  const where = document.createElement('span');
  where.className = 'form-hint';
  where.textContent = ` in #${w.channelName ? String(w.channelName) : 'channel'}`;
  head.append(name, badge, where);
  row.appendChild(head);
  if (w.feedUrl) {
    const feed = document.createElement('div');
    feed.className = 'form-hint webhook-feed';
    feed.textContent = `🔗 Feed: ${w.feedUrl}`;
    row.appendChild(feed);
  }
  const endpoint = webhookEndpoint(w.id);
  const url = document.createElement('div');
  url.className = 'webhook-endpoint';
  url.textContent = endpoint;
  row.appendChild(url);
  const actions = document.createElement('div');
  actions.className = 'webhook-actions';
  if (canPullWebhook(w)) actions.appendChild(button('⚡ Pull Feed Now', () => pullServerWebhook(w.id)));
  actions.append(
    button('📋 Copy URL', () => copyWebhookUrl(endpoint)),
    button('⚡ Test', () => testServerWebhook(w.id)),
    button('🗑️', () => deleteServerWebhook(w.id), 'btn-danger btn-small'),
  );
  row.appendChild(actions);
  return row;
}

export function renderServerWebhooksTab() {
  const srv = paneServer();
  const list = $id('webhooks-list-container');
  if (!srv || !list) return;
  fillChannels(srv);
  showSourceForm();
  const hooks = (Array.isArray(srv.webhooks) ? srv.webhooks : []).filter((w) => w && w.id !== undefined && w.id !== null);
  if (hooks.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'form-hint';
    empty.textContent = 'No active webhooks yet. Create one above to post automated updates into any channel!';
    list.replaceChildren(empty);
    return;
  }
  list.replaceChildren(...hooks.map(webhookRow));
}

function replaceWebhooks(srv, list) {
  const record = state.serversMap.get(String(srv.id));
  if (record) record.webhooks = Array.isArray(list) ? list : [];
}

export async function createServerWebhook() {
  const srv = paneServer();
  const channelId = $id('webhook-create-channel').value;
  if (!srv || !channelId) return;
  const payload = createWebhookPayload({
    serverId: srv.id,
    source: $id('webhook-create-source').value,
    name: $id('webhook-create-name').value,
    channelId,
    feedUrl: $id('webhook-create-feed-url').value,
  });
  const answer = await emitCommand('create-server-webhook', payload);
  if (answer.success) {
    replaceWebhooks(srv, answer.webhooks);
    $id('webhook-create-name').value = '';
    $id('webhook-create-feed-url').value = '';
    renderServerWebhooksTab();
    const created = answer.webhook && answer.webhook.name !== undefined ? answer.webhook.name : payload.name;
    showToast(`Webhook "${created}" created! 🤖`, 'success');
  } else {
    showToast(ackErrorText(answer, 'Failed to create webhook'), 'warning');
  }
}

export async function testServerWebhook(webhookId) {
  const srv = paneServer();
  if (!srv) return;
  const answer = await emitCommand('test-server-webhook', { serverId: String(srv.id), webhookId: String(webhookId) });
  if (answer.success) showToast('Test webhook message sent! 🤖', 'success');
  else showToast(ackErrorText(answer, 'Failed to test webhook'), 'warning');
}

export async function pullServerWebhook(webhookId) {
  const srv = paneServer();
  if (!srv) return;
  showToast('Fetching latest feed updates... 🔄', 'info');
  const answer = await emitCommand('pull-server-webhook', { serverId: String(srv.id), webhookId: String(webhookId) });
  if (answer.success) {
    showToast(`Pulled update: "${pulledTitle(answer.title)}"! 🚀`, 'success');
    renderServerWebhooksTab();
  } else {
    showToast(ackErrorText(answer, 'Failed to pull external feed'), 'warning');
  }
}

export async function deleteServerWebhook(webhookId) {
  const srv = paneServer();
  if (!srv) return;
  const answer = await emitCommand('delete-server-webhook', { serverId: String(srv.id), webhookId: String(webhookId) });
  if (!answer.success) return;
  replaceWebhooks(srv, answer.webhooks);
  renderServerWebhooksTab();
  showToast('Webhook deleted.', 'info');
}

export function copyWebhookUrl(endpoint) {
  if (!endpoint || !navigator.clipboard) return;
  navigator.clipboard.writeText(String(endpoint)).then(
    () => showToast('Webhook URL copied to clipboard! 📋', 'success'),
    () => {},
  );
}

// Page-start hook of the later features: the webhook form.
export function initPhase3And4UI() {
  const source = $id('webhook-create-source');
  if (source) source.addEventListener('change', showSourceForm);
  const create = $id('btn-create-webhook');
  if (create) create.addEventListener('click', createServerWebhook);
}

provideFeature('renderServerWebhooksTab', renderServerWebhooksTab);
provideFeature('pullServerWebhook', pullServerWebhook);
provideFeature('testServerWebhook', testServerWebhook);
provideFeature('deleteServerWebhook', deleteServerWebhook);
provideFeature('copyWebhookUrl', copyWebhookUrl);
provideFeature('initPhase3And4UI', initPhase3And4UI);
