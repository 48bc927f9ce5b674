// Discovery, listing, vanity names and invitations on the test chat server,
// driven by real socket.io clients.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, createServer, join, ask } from './socket-clients.mjs';

let server;
const { user } = serverSuite((started) => {
  server = started;
});

// Emits an overview update and answers the actor's record or refusal.
async function overview(u, payload) {
  const got = next(u.socket, ['server-updated', 'error-msg']);
  u.socket.emit('update-server-overview', payload);
  const r = await got;
  return r.event === 'server-updated' ? { ok: true, record: r.payload } : { ok: false, error: r.payload };
}

const basics = (srv) => ({ serverId: srv.id, name: srv.name, iconUrl: '', bannerUrl: '', inviteCode: srv.inviteCode });

test('listing fields: MANAGE_SERVER only, checked, kept when an update leaves them out', async () => {
  const ann = await user('ann');
  const bob = await user('bob');
  const srv = await createServer(ann, 'Hub');
  await join(bob, srv.inviteCode);
  const listing = { isDiscoverable: true, discoveryCategory: 'tech', discoveryDescription: ' all things code ', discoveryTags: ['js', 'Squad'], vanityUrl: 'code-hub' };
  assert.match((await overview(bob, { ...basics(srv), ...listing })).error, /permission/);
  const refused = [
    [{ discoveryCategory: 'cooking' }, /category/],
    [{ discoveryCategory: '__proto__' }, /category/],
    [{ isDiscoverable: 'yes' }, /switch/],
    [{ discoveryDescription: 'd'.repeat(201) }, /200/],
    [{ discoveryTags: 'js' }, /tags/],
    [{ discoveryTags: Array(11).fill('x') }, /tags/],
    [{ discoveryTags: ['ok', ' '] }, /tags/],
    [{ discoveryTags: ['t'.repeat(25)] }, /tags/],
    [{ vanityUrl: 'has space' }, /Vanity/],
    [{ vanityUrl: 'v'.repeat(25) }, /Vanity/],
    [{ vanityUrl: '../x' }, /Vanity/],
  ];
  for (const [extra, re] of refused) {
    const r = await overview(ann, { ...basics(srv), ...listing, ...extra });
    assert.equal(r.ok, false, JSON.stringify(extra));
    assert.match(r.error, re, JSON.stringify(extra));
  }
  const saved = await overview(ann, { ...basics(srv), ...listing });
  assert.equal(saved.ok, true, saved.error);
  assert.equal(saved.record.discoveryDescription, 'all things code');
  assert.deepEqual(saved.record.discoveryTags, ['js', 'Squad']);
  // An overview save without the listing keeps it.
  const renamed = await overview(ann, { ...basics(srv), name: 'Hub 2' });
  assert.equal(renamed.record.vanityUrl, 'code-hub');
  assert.equal(renamed.record.isDiscoverable, true);
});

test('vanity names and invite codes are one name space without case; join-server-code takes vanity names', async () => {
  const ann = await user('ann');
  const cid = await user('cid');
  const joiner = await user('joiner');
  const one = await createServer(ann, 'One');
  const two = await createServer(cid, 'Two');
  assert.equal((await overview(ann, { ...basics(one), vanityUrl: 'Gamers' })).ok, true);
  const taken = [
    [cid, { ...basics(two), vanityUrl: 'gamers' }],
    [cid, { ...basics(two), vanityUrl: one.inviteCode.toLowerCase() }],
    [cid, { ...basics(two), inviteCode: 'GAMERS' }],
  ];
  for (const [who, payload] of taken) assert.match((await overview(who, payload)).error, /already taken/, JSON.stringify(payload));
  // A server's own code and vanity name may not be the same either.
  assert.match((await overview(cid, { ...basics(two), inviteCode: 'TWO-X', vanityUrl: 'two-x' })).error, /already taken/);
  const r = await join(joiner, 'GAMERS');
  assert.equal(r.event, 'server-joined');
  assert.equal(r.payload.id, one.id);
});

test('discovery: summaries of listed servers only; joining refuses unlisted servers and banned users; the record comes before the answer', async () => {
  const ann = await user('ann');
  const bob = await user('bob');
  const eve = await user('eve');
  const listed = await createServer(ann, 'Listed');
  const hidden = await createServer(ann, 'Hidden');
  assert.equal((await overview(ann, { ...basics(listed), isDiscoverable: true, discoveryTags: ['squad'] })).ok, true);
  server.controls.server(listed.id).bans.push({ userId: eve.id, username: 'eve', reason: '' });
  server.controls.server(listed.id).webhooks.push({ id: 'secret-hook', name: 'x' });

  const answer = await ask(bob.socket, 'get-discoverable-servers', {});
  assert.equal(answer.success, true);
  assert.deepEqual(answer.servers.map((s) => s.name), ['Listed']);
  const [entry] = answer.servers;
  assert.deepEqual(Object.keys(entry).sort(), [
    'bannerUrl', 'category', 'description', 'icon', 'iconUrl', 'id', 'isOfficial', 'liveVoiceCount', 'memberCount', 'name', 'tags',
  ]);
  assert.equal(entry.memberCount, 1);
  assert.equal(JSON.stringify(answer).includes('secret-hook'), false);

  for (const [who, id, re] of [[bob, hidden.id, /not listed/], [bob, 'srv_none', /not listed/], [eve, listed.id, /banned/]]) {
    const a = await ask(who.socket, 'join-discoverable-server', { serverId: id });
    assert.equal(a.success, false);
    assert.match(a.error, re);
  }
  assert.equal(server.controls.server(listed.id).memberRoles[eve.id], undefined);

  const order = [];
  bob.socket.once('server-joined', (rec) => order.push(`joined ${rec.name}`));
  const a = await ask(bob.socket, 'join-discoverable-server', { serverId: listed.id });
  order.push(`ack ${a.success}`);
  assert.deepEqual(order, ['joined Listed', 'ack true']);
  // A second join changes nothing.
  assert.equal((await ask(bob.socket, 'join-discoverable-server', { serverId: listed.id })).success, true);
  assert.equal(Object.keys(server.controls.server(listed.id).memberRoles).length, 2);
});

test('invitations as direct messages: members only, to a real other user; the card names the server', async () => {
  const ann = await user('ann');
  const bob = await user('bob');
  const out = await user('out');
  const srv = await createServer(ann, 'Guild');
  const refusals = [
    [out, { serverId: srv.id, targetUserId: bob.id }, /not found/],
    [ann, { serverId: srv.id, targetUserId: 'usr_nobody' }, /does not exist/],
    [ann, { serverId: srv.id, targetUserId: ann.id }, /yourself/],
  ];
  for (const [who, payload, re] of refusals) {
    const got = next(who.socket, 'error-msg');
    who.socket.emit('send-server-invite-dm', payload);
    assert.match((await got).payload, re);
  }
  const toBob = next(bob.socket, 'new-dm');
  const toAnn = next(ann.socket, 'new-dm');
  ann.socket.emit('send-server-invite-dm', { serverId: srv.id, targetUserId: bob.id });
  const { payload } = await toBob;
  assert.equal(payload.peerId, ann.id);
  assert.equal(payload.isGroup, false);
  assert.equal(payload.dmKey, [ann.id, bob.id].sort().join('::'));
  assert.equal(payload.message.senderId, ann.id);
  assert.deepEqual(payload.message.serverInvite, {
    serverName: 'Guild', icon: '', iconUrl: '', isOfficial: false, memberCount: 1, inviteCode: srv.inviteCode,
  });
  assert.equal((await toAnn).payload.peerId, bob.id);
  const joined = await join(bob, payload.message.serverInvite.inviteCode);
  assert.equal(joined.event, 'server-joined');
});
