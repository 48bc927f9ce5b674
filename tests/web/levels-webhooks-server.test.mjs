// Levels and webhooks on the test chat server: XP on messages, level-ups and
// the leaderboard; who may manage webhooks, what they carry and the HTTP
// endpoint they post through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, createServer, join, ask, silent } from './socket-clients.mjs';

let server;
const { user } = serverSuite((started) => {
  server = started;
});

const general = (srv) => srv.categories[0].channels[0].id;

async function say(u, srv, text) {
  const got = next(u.socket, ['new-message', 'error-msg']);
  u.socket.emit('send-message', { serverId: srv.id, channelId: general(srv), text });
  const r = await got;
  assert.equal(r.event, 'new-message', JSON.stringify(r.payload));
  return r.payload;
}

test('levels: XP on every message, level-ups announced to the server, the leaderboard for members', async () => {
  const ann = await user('ann');
  const bob = await user('bob');
  const out = await user('out');
  const srv = await createServer(ann, 'Guild');
  await join(bob, srv.inviteCode);
  const first = await say(ann, srv, 'hello');
  assert.deepEqual([first.senderLevel, first.senderXp], [1, 10]);
  // 40 XP: the next message crosses 50 and reaches level 2, seen by every member.
  server.controls.setXp(srv.id, ann.id, 40, 1);
  const upAnn = next(ann.socket, 'member-level-up');
  const upBob = next(bob.socket, 'member-level-up');
  const msg = await say(ann, srv, 'again');
  assert.deepEqual([msg.senderLevel, msg.senderXp], [2, 50]);
  const expected = { serverId: srv.id, channelId: general(srv), userId: ann.id, username: 'ann', level: 2 };
  assert.deepEqual((await upAnn).payload, expected);
  assert.deepEqual((await upBob).payload, expected);
  // No level-up without a new level.
  await say(bob, srv, 'hi');
  await silent(bob.socket, 'member-level-up');

  // A level-up in a private channel: the whole server hears of it, but only
  // those who may view the channel learn where it was.
  const stored = server.controls.server(srv.id);
  stored.categories[0].channels.push({ id: 'staff-room', name: 'staff-room', type: 'text', isPrivate: true, allowedRoles: [], rolePermissions: {} });
  server.controls.setXp(srv.id, ann.id, 190, 5);
  const inPrivate = [next(ann.socket, 'member-level-up'), next(bob.socket, 'member-level-up')];
  const gotPrivate = next(ann.socket, ['new-message', 'error-msg']);
  ann.socket.emit('send-message', { serverId: srv.id, channelId: 'staff-room', text: 'behind the door' });
  assert.equal((await gotPrivate).event, 'new-message');
  const [annSaw, bobSaw] = (await Promise.all(inPrivate)).map((r) => r.payload);
  assert.deepEqual(annSaw, { serverId: srv.id, channelId: 'staff-room', userId: ann.id, username: 'ann', level: 3 });
  assert.deepEqual(bobSaw, { serverId: srv.id, userId: ann.id, username: 'ann', level: 3 });

  const board = await ask(bob.socket, 'get-server-leaderboard', { serverId: srv.id });
  assert.equal(board.success, true);
  assert.deepEqual(board.leaderboard.map((e) => [e.rank, e.username, e.level, e.xp, e.messages]), [[1, 'ann', 3, 200, 6], [2, 'bob', 1, 10, 1]]);
  const refused = await ask(out.socket, 'get-server-leaderboard', { serverId: srv.id });
  assert.deepEqual(refused.leaderboard, []);
  assert.equal(refused.success, false);
});

// A server of `ann` with `mgr` (MANAGE_SERVER), `mem` (plain) and `out` (no member).
async function guild() {
  const ann = await user('ann');
  const mgr = await user('mgr');
  const mem = await user('mem');
  const out = await user('out');
  const created = await createServer(ann);
  const srv = server.controls.server(created.id);
  const everyone = srv.roles.find((r) => r.isEveryone).id;
  srv.roles.push({ id: 'role-mgr', name: 'Manager', color: '#00ff00', badge: '', position: 5, isEveryone: false, permissions: ['MANAGE_SERVER', 'SEND_MESSAGES'] });
  server.controls.addMember(srv.id, mgr.id, [everyone, 'role-mgr']);
  server.controls.addMember(srv.id, mem.id, [everyone]);
  return { ann, mgr, mem, out, srv, channel: general(srv), voice: srv.categories[1].channels[0].id };
}

const create = (g, extra = {}) => ({ serverId: g.srv.id, name: 'Hook', channelId: g.channel, source: 'custom', feedUrl: '', ...extra });

test('webhooks: managers only; fields checked; long random ids; records reach managers alone', async () => {
  const g = await guild();
  for (const [who, re] of [['mem', /permission/], ['out', /not found/]]) {
    for (const [event, payload] of [
      ['create-server-webhook', create(g)],
      ['test-server-webhook', { serverId: g.srv.id, webhookId: 'x' }],
      ['pull-server-webhook', { serverId: g.srv.id, webhookId: 'x' }],
      ['delete-server-webhook', { serverId: g.srv.id, webhookId: 'x' }],
    ]) {
      const a = await ask(g[who].socket, event, payload);
      assert.equal(a.success, false, `${who} ${event}`);
      assert.match(a.error, re, `${who} ${event}`);
    }
  }
  const refused = [
    [{ source: 'ftp' }, /source/],
    [{ name: ' ' }, /1 to 32/],
    [{ name: 'n'.repeat(33) }, /1 to 32/],
    [{ channelId: g.voice }, /text channel/],
    [{ channelId: 'ch_gone' }, /text channel/],
    [{ source: 'rss', feedUrl: 'javascript:alert(1)' }, /http/],
    [{ source: 'rss', feedUrl: '' }, /feed address/],
    [{ source: 'youtube', feedUrl: 'not a url' }, /http/],
    [{ source: 'reddit', feedUrl: 'r/' + 'x'.repeat(30) }, /http/],
  ];
  for (const [extra, re] of refused) {
    const a = await ask(g.ann.socket, 'create-server-webhook', create(g, extra));
    assert.equal(a.success, false, JSON.stringify(extra));
    assert.match(a.error, re, JSON.stringify(extra));
  }
  const memberUpdate = next(g.mem.socket, 'server-updated');
  const made = await ask(g.mgr.socket, 'create-server-webhook', create(g, { name: ' Deploys ', feedUrl: 'https://x.test/typed-before' }));
  assert.equal(made.success, true, made.error);
  assert.equal(made.webhook.name, 'Deploys');
  assert.equal(made.webhook.feedUrl, '', 'custom webhooks keep no feed');
  assert.ok(made.webhook.id.length >= 22 && /^[A-Za-z0-9_-]+$/.test(made.webhook.id), 'at least 128 random bits, URL-safe');
  assert.deepEqual((await memberUpdate).payload.webhooks, [], 'members without MANAGE_SERVER get none');
  const ok = [
    [{ source: 'reddit', feedUrl: 'r/technology' }, 'r/technology'],
    [{ source: 'github', feedUrl: 'owner/repo' }, 'owner/repo'],
    [{ source: 'hackernews', feedUrl: '' }, ''],
    [{ source: 'rss', feedUrl: ' https://x.test/rss ' }, 'https://x.test/rss'],
  ];
  for (const [extra, feed] of ok) {
    const a = await ask(g.ann.socket, 'create-server-webhook', create(g, extra));
    assert.equal(a.success, true, `${JSON.stringify(extra)}: ${a.error}`);
    assert.equal(a.webhook.feedUrl, feed);
  }
  const ids = server.controls.server(g.srv.id).webhooks.map((w) => w.id);
  assert.equal(new Set(ids).size, 5);
  const del = await ask(g.ann.socket, 'delete-server-webhook', { serverId: g.srv.id, webhookId: made.webhook.id });
  assert.equal(del.success, true);
  assert.equal(del.webhooks.length, 4);
  assert.equal(del.webhooks.some((w) => w.id === made.webhook.id), false);
});

test('webhook actions: test posts, a pull answers from the set feed items; bot messages never carry the webhook id', async () => {
  const g = await guild();
  const custom = (await ask(g.ann.socket, 'create-server-webhook', create(g))).webhook;
  const rss = (await ask(g.ann.socket, 'create-server-webhook', create(g, { name: 'News', source: 'rss', feedUrl: 'https://x.test/rss' }))).webhook;
  const posted = next(g.mem.socket, 'new-message');
  assert.equal((await ask(g.ann.socket, 'test-server-webhook', { serverId: g.srv.id, webhookId: custom.id })).success, true);
  const testMsg = (await posted).payload;
  assert.equal(testMsg.isBot, true);
  assert.notEqual(testMsg.senderId, custom.id);
  assert.equal(JSON.stringify(testMsg).includes(custom.id), false);

  assert.match((await ask(g.ann.socket, 'pull-server-webhook', { serverId: g.srv.id, webhookId: custom.id })).error, /no feed/);
  assert.match((await ask(g.ann.socket, 'pull-server-webhook', { serverId: g.srv.id, webhookId: rss.id })).error, /No new items/);
  server.controls.setFeedItems([{ title: 'T'.repeat(50), url: 'https://x.test/1' }]);
  const pulledMsg = next(g.mem.socket, 'new-message');
  const pulled = await ask(g.ann.socket, 'pull-server-webhook', { serverId: g.srv.id, webhookId: rss.id });
  assert.deepEqual(pulled, { success: true, title: 'T'.repeat(50) });
  assert.match((await pulledMsg).payload.text, /https:\/\/x\.test\/1/);
});

test('webhook endpoint: JSON posts and GitHub pushes reach the channel; 404, 413 and 400 otherwise', async () => {
  const g = await guild();
  const hook = (await ask(g.ann.socket, 'create-server-webhook', create(g))).webhook;
  const rss = (await ask(g.ann.socket, 'create-server-webhook', create(g, { name: 'News', source: 'rss', feedUrl: 'https://x.test/rss' }))).webhook;
  const url = (id) => `${server.url}/api/webhooks/${id}`;
  const post = (id, body, headers = {}) =>
    fetch(url(id), { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: typeof body === 'string' ? body : JSON.stringify(body) });

  const got = next(g.mem.socket, 'new-message');
  const r = await post(hook.id, { content: 'Deploy finished', username: 'CI' });
  assert.equal(r.status, 200);
  const msg = (await got).payload;
  assert.deepEqual([msg.text, msg.username, msg.isBot, msg.channelId], ['Deploy finished', 'CI', true, g.channel]);
  assert.notEqual(msg.senderId, hook.id);

  const push = next(g.mem.socket, 'new-message');
  const pr = await post(hook.id, {
    ref: 'refs/heads/main', repository: { full_name: 'acme/app' }, pusher: { name: 'dev' },
    commits: [{ message: 'first' }, { message: 'Fix the build\n\nlong text' }],
  }, { 'X-GitHub-Event': 'push' });
  assert.equal(pr.status, 200);
  assert.equal((await push).payload.text, '🐙 [acme/app] 2 new commits to main by dev: Fix the build');

  const statuses = [
    [() => post('no-such-hook', { content: 'x' }), 404],
    [() => post(rss.id, { content: 'x' }), 404],
    [() => post(hook.id, '{not json'), 400],
    [() => post(hook.id, '[1,2]'), 400],
    [() => post(hook.id, { username: 'only' }), 400],
    [() => post(hook.id, { content: 'x'.repeat(70 * 1024) }), 413],
    [() => fetch(url(hook.id)), 404],
  ];
  for (const [send, want] of statuses) assert.equal((await send()).status, want);
  await silent(g.mem.socket, 'new-message');

  await ask(g.ann.socket, 'delete-server-webhook', { serverId: g.srv.id, webhookId: hook.id });
  assert.equal((await post(hook.id, { content: 'after delete' })).status, 404);
});
