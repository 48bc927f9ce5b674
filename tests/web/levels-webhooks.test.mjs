import { test } from 'node:test';
import assert from 'node:assert/strict';
import { leaderboardMark, leaderboardEntries } from '../../web/src/community/leaderboard.js';
import {
  webhookBadge, defaultWebhookName, canPullWebhook, pulledTitle, createWebhookPayload, webhookEndpoint,
} from '../../web/src/community/webhooks.js';

test('leaderboard: medals for the first three whatever their rank, then "#" and the rank or the row number', () => {
  const cases = [
    [0, { rank: 7 }, '🥇'], [1, {}, '🥈'], [2, { rank: 1 }, '🥉'],
    [3, { rank: 4 }, '#4'], [3, { rank: 10 }, '#10'], [4, {}, '#5'], [5, { rank: null }, '#6'], [6, { rank: 0 }, '#0'],
  ];
  for (const [i, e, want] of cases) assert.equal(leaderboardMark(i, e), want, `${i} ${JSON.stringify(e)}`);
  assert.deepEqual(leaderboardEntries({ leaderboard: [{ a: 1 }, null, 3] }), [{ a: 1 }]);
  assert.deepEqual(leaderboardEntries([{ b: 2 }]), [{ b: 2 }]);
  for (const none of [null, undefined, { leaderboard: 'x' }, 'list', { success: false }]) assert.deepEqual(leaderboardEntries(none), []);
});

test('webhooks: badges, default names, the pull rule, the pulled title and the create payload', () => {
  const badges = [
    ['custom', '⚡ Custom HTTP'], ['github', '🐙 GitHub'], ['reddit', '🤖 Reddit'], ['rss', '📰 RSS Feed'], ['youtube', '📺 YouTube'],
    ['hackernews', '⚡ Custom HTTP'], ['devto', '⚡ Custom HTTP'], ['__proto__', '⚡ Custom HTTP'], [undefined, '⚡ Custom HTTP'],
  ];
  for (const [s, want] of badges) assert.equal(webhookBadge(s), want, String(s));
  const names = [['reddit', 'Reddit Bot'], ['github', 'GitHub Bot'], ['rss', 'News Bot'], ['youtube', 'YouTube Bot'], ['custom', 'Webhook Bot'], ['hackernews', 'Webhook Bot'], ['constructor', 'Webhook Bot']];
  for (const [s, want] of names) assert.equal(defaultWebhookName(s), want, s);
  const pulls = [
    [{ source: 'custom', feedUrl: '' }, false], [{ source: 'custom', feedUrl: 'https://x.test/f' }, true],
    [{ source: 'hackernews', feedUrl: '' }, true], [{ source: 'rss', feedUrl: 'https://x.test/rss' }, true], [null, false],
  ];
  for (const [w, want] of pulls) assert.equal(canPullWebhook(w), want, JSON.stringify(w));
  const fifty = 'abcdefghij'.repeat(5);
  assert.equal(pulledTitle(fifty), fifty.slice(0, 35));
  assert.equal(pulledTitle(''), 'Feed update');
  assert.equal(pulledTitle(undefined), 'Feed update');
  assert.equal([...pulledTitle('😀'.repeat(40))].length, 35, 'whole characters');

  // A feed address typed before switching to custom is not sent.
  assert.deepEqual(createWebhookPayload({ serverId: 's', source: 'custom', name: '  ', channelId: 'c', feedUrl: 'https://x.test/f' }),
    { serverId: 's', name: 'Webhook Bot', channelId: 'c', source: 'custom', feedUrl: '' });
  assert.deepEqual(createWebhookPayload({ serverId: 's', source: 'reddit', name: ' News ', channelId: 'c', feedUrl: ' r/tech ' }),
    { serverId: 's', name: 'News', channelId: 'c', source: 'reddit', feedUrl: 'r/tech' });
  assert.equal(createWebhookPayload({ serverId: 's', source: 'evil', name: '', channelId: 'c' }).source, 'custom');
  assert.equal(webhookEndpoint('a/b?c', 'http://127.0.0.1:3000'), 'http://127.0.0.1:3000/api/webhooks/a%2Fb%3Fc');
});
