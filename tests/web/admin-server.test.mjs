// Server administration on the test chat server, driven by real socket.io
// clients: who may act on channels, roles, members, the overview and
// ownership, with the limits that stop a member from raising themselves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, silent, createServer, join, settle } from './socket-clients.mjs';

let server;
const { user } = serverSuite((started) => {
  server = started;
});

const OUTCOME = ['server-updated', 'error-msg'];

// Emits and answers what the actor got back: the new record, or the refusal text.
async function act(u, event, payload) {
  await settle(u);
  const got = next(u.socket, OUTCOME);
  u.socket.emit(event, payload);
  const r = await got;
  if (r.event === 'server-updated') return { ok: true, record: r.payload };
  return { ok: false, error: r.event === 'error-msg' ? r.payload : 'no answer' };
}

// A server of `ann` (owner) with `mod` (a "Mod" role: channels, kicks, bans,
// roles and sending), `mem` (a plain member), `low` (a "Helper" role below
// Mod) and `out` (not a member).
async function guild() {
  const ann = await user('ann');
  const mod = await user('mod');
  const mem = await user('mem');
  const low = await user('low');
  const out = await user('out');
  const created = await createServer(ann);
  const srv = server.controls.server(created.id);
  const everyone = srv.roles.find((r) => r.isEveryone).id;
  const admin = srv.roles.find((r) => r.name === 'Admin').id;
  srv.roles.push(
    { id: 'role-mod', name: 'Mod', color: '#00ff00', badge: '', position: 5, isEveryone: false,
      permissions: ['MANAGE_CHANNELS', 'MANAGE_ROLES', 'KICK_MEMBERS', 'BAN_MEMBERS', 'SEND_MESSAGES'] },
    { id: 'role-helper', name: 'Helper', color: '#0000ff', badge: '', position: 2, isEveryone: false, permissions: ['SEND_MESSAGES'] },
  );
  server.controls.addMember(srv.id, mod.id, [everyone, 'role-mod']);
  server.controls.addMember(srv.id, mem.id, [everyone]);
  server.controls.addMember(srv.id, low.id, [everyone, 'role-helper']);
  const general = srv.categories[0].channels[0].id;
  return { ann, mod, mem, low, out, srv, everyone, admin, general, cat: srv.categories[0].id };
}

const channelPayload = (g, extra = {}) => ({
  serverId: g.srv.id, categoryId: g.cat, type: 'text', name: 'news', topic: '', isPrivate: false,
  allowedRoles: [], rolePermissions: {}, userLimit: 0, slowmode: 0, ...extra,
});

test('channels and categories: channel managers act, members and outsiders are refused', async () => {
  const g = await guild();
  const events = [
    ['create-category', () => ({ serverId: g.srv.id, name: 'Zone' })],
    ['rename-category', () => ({ serverId: g.srv.id, categoryId: g.cat, name: 'Renamed' })],
    ['create-channel', () => channelPayload(g)],
    ['edit-channel', () => ({ ...channelPayload(g), channelId: g.general, name: 'general', topic: 'hello' })],
    ['delete-channel', () => ({ serverId: g.srv.id, channelId: g.srv.categories[0].channels.at(-1).id })],
    ['delete-category', () => ({ serverId: g.srv.id, categoryId: g.srv.categories.at(-1).id })],
  ];
  for (const [event, payload] of events) {
    for (const [who, want] of [['mem', /permission/], ['low', /permission/], ['out', /not found/]]) {
      const r = await act(g[who], event, payload());
      assert.equal(r.ok, false, `${who} ${event}`);
      assert.match(r.error, want, `${who} ${event}`);
    }
    for (const who of ['mod', 'ann']) {
      if (event.startsWith('delete-') && who === 'ann') continue;
      const r = await act(g[who], event, payload());
      assert.equal(r.ok, true, `${who} ${event}: ${r.error}`);
    }
  }
  const cats = g.srv.categories;
  assert.equal(cats[0].name, 'Renamed');
  assert.equal(cats[0].channels[0].topic, 'hello');
  // Two categories created (one deleted); two channels created (one deleted).
  assert.deepEqual(cats.map((c) => c.name), ['Renamed', 'Voice Channels', 'Zone']);
  assert.deepEqual(cats[0].channels.map((c) => c.name), ['general', 'news']);
});

test('channel fields: checked lengths, ranges and types; maps rebuilt from known role ids', async () => {
  const g = await guild();
  const refused = [
    [{ name: '  ' }, /1 to 30/],
    [{ name: 'x'.repeat(31) }, /1 to 30/],
    [{ topic: 't'.repeat(81) }, /80/],
    [{ slowmode: -1 }, /0 to 3600/],
    [{ slowmode: 3601 }, /0 to 3600/],
    [{ slowmode: 'abc' }, /0 to 3600/],
    [{ slowmode: 1.5 }, /0 to 3600/],
    [{ type: 'voice', userLimit: 100 }, /0 to 99/],
    [{ type: 'news' }, /type/],
    [{ isPrivate: true, allowedRoles: [] }, /at least one role/],
    // "@everyone" and unknown ids do not count as chosen roles.
    [{ isPrivate: true, allowedRoles: [g.everyone, 'role-gone', '__proto__'] }, /at least one role/],
    [{ categoryId: 'cat_gone' }, /no longer exists/],
  ];
  for (const [extra, re] of refused) {
    const r = await act(g.ann, 'create-channel', channelPayload(g, extra));
    assert.equal(r.ok, false, JSON.stringify(extra));
    assert.match(r.error, re, JSON.stringify(extra));
  }

  const hostileMap = JSON.parse(
    `{"__proto__": {"canRead": false}, "role-gone": {"canRead": false, "canWrite": false},
      "${g.everyone}": {"canRead": true, "canWrite": false}, "role-helper": {"canWrite": "no"}}`,
  );
  const accepted = [
    [{ name: ' slow ', slowmode: 3600 }, { name: 'slow', slowmode: 3600, userLimit: 0 }],
    [{ name: 'talk', type: 'voice', userLimit: 99, slowmode: 30 }, { userLimit: 99, slowmode: 0 }],
    [{ name: 'stage', type: 'stage', userLimit: 5, slowmode: 5 }, { userLimit: 0, slowmode: 0 }],
    [
      { name: 'staff', isPrivate: true, allowedRoles: ['role-helper', g.everyone, 'role-gone', 'role-helper'], rolePermissions: hostileMap },
      {
        isPrivate: true,
        allowedRoles: ['role-helper'],
        rolePermissions: { [g.everyone]: { canRead: true, canWrite: false }, 'role-helper': { canRead: true, canWrite: true } },
      },
    ],
    // Without a category the channel goes into the first one.
    [{ name: 'loose', categoryId: '' }, { name: 'loose' }],
  ];
  for (const [extra, want] of accepted) {
    const r = await act(g.ann, 'create-channel', channelPayload(g, extra));
    assert.equal(r.ok, true, `${JSON.stringify(extra)}: ${r.error}`);
    const ch = r.record.categories[0].channels.at(-1);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(ch[k], v, `${JSON.stringify(extra)} ${k}`);
    assert.equal(Object.getPrototypeOf(ch.rolePermissions), Object.prototype);
  }

  // Editing keeps the type and checks the same fields; a 600 s slowmode stays 600.
  const edited = await act(g.mod, 'edit-channel', { ...channelPayload(g), channelId: g.general, name: 'general', slowmode: 600, type: 'voice' });
  assert.equal(edited.ok, true, edited.error);
  const general = edited.record.categories[0].channels[0];
  assert.equal(general.type, 'text');
  assert.equal(general.slowmode, 600);
  const bad = await act(g.mod, 'edit-channel', { ...channelPayload(g), channelId: g.general, name: '' });
  assert.match(bad.error, /1 to 30/);
  assert.equal(g.srv.categories[0].channels[0].name, 'general');
});

test('deleting a channel or category drops its history', async () => {
  const g = await guild();
  g.srv.messages[g.general] = [{ id: 'm1', channelId: g.general, text: 'old' }];
  g.srv.threads.t1 = { id: 't1', channelId: g.general };
  const r = await act(g.ann, 'delete-category', { serverId: g.srv.id, categoryId: g.cat });
  assert.equal(r.ok, true, r.error);
  assert.equal(g.srv.messages[g.general], undefined);
  assert.equal(g.srv.threads.t1, undefined);
  assert.ok(!r.record.categories.some((c) => c.id === g.cat));
});

const role = (extra = {}) => ({ name: 'Crew', color: '#123abc', badge: '⭐', permissions: ['SEND_MESSAGES'], ...extra });

test('roles: MANAGE_ROLES holders act below their highest role and grant only what they hold', async () => {
  const g = await guild();
  const sid = g.srv.id;
  const cases = [
    // [actor, event, payload, allowed or refusal]
    ['mem', 'create-role', () => ({ serverId: sid, ...role() }), /permission to manage roles/],
    ['low', 'create-role', () => ({ serverId: sid, ...role() }), /permission to manage roles/],
    ['mod', 'create-role', () => ({ serverId: sid, ...role({ permissions: ['ALL'] }) }), /owner can grant every/],
    ['mod', 'create-role', () => ({ serverId: sid, ...role({ permissions: ['MANAGE_SERVER'] }) }), /hold yourself/],
    ['mod', 'create-role', () => ({ serverId: sid, ...role({ permissions: ['KICK_MEMBERS', 'SEND_MESSAGES'] }) }), true],
    ['mod', 'edit-role', () => ({ serverId: sid, roleId: 'role-mod', ...role({ name: 'Mod' }) }), /below your highest/],
    ['mod', 'edit-role', () => ({ serverId: sid, roleId: g.admin, ...role({ permissions: [] }) }), /below your highest/],
    ['mod', 'edit-role', () => ({ serverId: sid, roleId: 'role-helper', ...role({ permissions: ['ALL'] }) }), /owner can grant every/],
    ['mod', 'edit-role', () => ({ serverId: sid, roleId: 'role-helper', ...role({ permissions: ['MANAGE_SERVER'] }) }), /hold yourself/],
    ['mod', 'edit-role', () => ({ serverId: sid, roleId: 'role-helper', ...role({ name: 'Helpers', permissions: ['BAN_MEMBERS'] }) }), true],
    ['mod', 'delete-role', () => ({ serverId: sid, roleId: g.admin }), /below your highest/],
    ['mod', 'delete-role', () => ({ serverId: sid, roleId: g.everyone }), /cannot be deleted/],
    ['ann', 'delete-role', () => ({ serverId: sid, roleId: g.everyone }), /cannot be deleted/],
    // Member roles: never "@everyone", never oneself or someone at one's own level, never a role at or above one's own.
    ['mod', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mod.id, roleId: g.admin }), /below your highest/],
    ['mod', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mod.id, roleId: 'role-helper' }), /members below/],
    ['mod', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mem.id, roleId: 'role-mod' }), /below your highest/],
    ['mod', 'toggle-user-role', () => ({ serverId: sid, targetId: g.ann.id, roleId: 'role-helper' }), /members below/],
    ['mod', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mem.id, roleId: g.everyone }), /@everyone/],
    ['mod', 'toggle-user-role', () => ({ serverId: sid, targetId: g.out.id, roleId: 'role-helper' }), /not a member/],
    ['mod', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mem.id, roleId: 'role-helper' }), true],
    ['low', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mem.id, roleId: 'role-helper' }), /permission to manage roles/],
    ['ann', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mem.id, roleId: g.everyone }), /@everyone/],
    ['ann', 'toggle-user-role', () => ({ serverId: sid, targetId: g.mod.id, roleId: g.admin }), true],
    ['ann', 'create-role', () => ({ serverId: sid, ...role({ name: 'Boss', permissions: ['ALL'] }) }), true],
  ];
  for (const [who, event, payload, want] of cases) {
    const r = await act(g[who], event, payload());
    const label = `${who} ${event} ${JSON.stringify(payload())}`;
    if (want === true) assert.equal(r.ok, true, `${label}: ${r.error}`);
    else {
      assert.equal(r.ok, false, label);
      assert.match(r.error, want, label);
    }
  }
  const byName = (n) => g.srv.roles.find((r) => r.name === n);
  assert.deepEqual(byName('Helpers').permissions, ['BAN_MEMBERS']);
  assert.deepEqual(g.srv.memberRoles[g.mem.id], [g.everyone, 'role-helper']);
  assert.ok(g.srv.memberRoles[g.mod.id].includes(g.admin));
  // New roles sit just above "@everyone"; the others moved up and keep their order.
  const order = [...g.srv.roles].sort((a, b) => b.position - a.position).map((r) => r.name);
  assert.deepEqual(order, ['Admin', 'Mod', 'Helpers', 'Crew', 'Boss', '@everyone']);
});

test('roles: names, colours, badges and permission ids are checked; "@everyone" keeps its name', async () => {
  const g = await guild();
  const sid = g.srv.id;
  const refused = [
    [role({ name: '' }), /1 to 30/],
    [role({ name: 'r'.repeat(31) }), /1 to 30/],
    [role({ color: 'red;background:url(javascript:alert(1))' }), /#RRGGBB/],
    [role({ color: '#12345' }), /#RRGGBB/],
    [role({ badge: '⭐⭐⭐⭐⭐' }), /4/],
    [role({ permissions: ['SEND_MESSAGES', 'FLY'] }), /does not exist/],
    [role({ permissions: 'ALL' }), /not valid/],
  ];
  for (const [payload, re] of refused) {
    const r = await act(g.ann, 'create-role', { serverId: sid, ...payload });
    assert.equal(r.ok, false, JSON.stringify(payload));
    assert.match(r.error, re);
  }
  const r = await act(g.ann, 'edit-role', { serverId: sid, roleId: g.everyone, ...role({ name: 'Everybody', permissions: ['SEND_MESSAGES'] }) });
  assert.equal(r.ok, true, r.error);
  const everyone = r.record.roles.find((x) => x.id === g.everyone);
  assert.equal(everyone.name, '@everyone');
  assert.deepEqual(everyone.permissions, ['SEND_MESSAGES']);
});

test('deleting a role takes it from members and channels; a private channel left without roles stays private', async () => {
  const g = await guild();
  const ch = g.srv.categories[0].channels[0];
  Object.assign(ch, { isPrivate: true, allowedRoles: ['role-helper'], rolePermissions: { 'role-helper': { canRead: true, canWrite: false } } });
  const updates = Object.fromEntries(['ann', 'mod', 'mem', 'low'].map((who) => [who, next(g[who].socket, 'server-updated')]));
  const r = await act(g.mod, 'delete-role', { serverId: g.srv.id, roleId: 'role-helper' });
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(g.srv.memberRoles[g.low.id], [g.everyone]);
  assert.deepEqual(ch.allowedRoles, []);
  assert.deepEqual(ch.rolePermissions, {});
  assert.equal(ch.isPrivate, true);
  // Who sees the channel now: the owner and the channel manager, no one else.
  const sees = [['ann', true], ['mod', true], ['mem', false], ['low', false]];
  for (const [who, want] of sees) {
    const got = await updates[who];
    assert.equal(got.event, 'server-updated', who);
    const ids = got.payload.categories.flatMap((c) => c.channels.map((x) => x.id));
    assert.equal(ids.includes(ch.id), want, who);
  }
});

test('kick and ban: never the owner or oneself, only members below; the removed leave the room', async () => {
  const g = await guild();
  const sid = g.srv.id;
  const refused = [
    ['mem', 'kick-user', { serverId: sid, targetId: g.low.id }, /permission to kick/],
    ['mem', 'ban-user', { serverId: sid, targetId: g.low.id, reason: '' }, /permission to ban/],
    ['mod', 'kick-user', { serverId: sid, targetId: g.ann.id }, /owner/],
    ['mod', 'ban-user', { serverId: sid, targetId: g.ann.id }, /owner/],
    ['ann', 'kick-user', { serverId: sid, targetId: g.ann.id }, /yourself/],
    ['mod', 'ban-user', { serverId: sid, targetId: g.mod.id }, /yourself/],
    ['mod', 'kick-user', { serverId: sid, targetId: g.out.id }, /not a member/],
    ['mod', 'ban-user', { serverId: sid, targetId: g.mem.id, reason: 'r'.repeat(201) }, /200/],
    ['mod', 'unban-user', { serverId: sid, targetId: g.mem.id }, /not banned/],
  ];
  for (const [who, event, payload, re] of refused) {
    const r = await act(g[who], event, payload);
    assert.equal(r.ok, false, `${who} ${event}`);
    assert.match(r.error, re, `${who} ${event}`);
  }
  // A second mod at the same level is out of reach.
  server.controls.server(sid).memberRoles[g.low.id] = [g.everyone, 'role-mod'];
  assert.match((await act(g.mod, 'kick-user', { serverId: sid, targetId: g.low.id })).error, /below your highest/);
  server.controls.server(sid).memberRoles[g.low.id] = [g.everyone, 'role-helper'];

  const kicked = next(g.low.socket, 'kicked-from-server');
  assert.equal((await act(g.mod, 'kick-user', { serverId: sid, targetId: g.low.id, reason: ' spam ' })).ok, true);
  assert.deepEqual((await kicked).payload, { serverId: sid, serverName: 'Guild', reason: 'spam' });
  assert.ok(!(g.low.id in g.srv.memberRoles));

  const banned = next(g.mem.socket, 'banned-from-server');
  const r = await act(g.mod, 'ban-user', { serverId: sid, targetId: g.mem.id, reason: '' });
  assert.equal(r.ok, true, r.error);
  assert.deepEqual((await banned).payload, { serverId: sid, serverName: 'Guild', reason: '' });
  assert.deepEqual(r.record.bans, [{ userId: g.mem.id, username: 'mem', reason: '' }]);

  // Neither removed member hears the server any more.
  const quiet = [silent(g.low.socket, ['new-message', 'server-updated']), silent(g.mem.socket, ['new-message', 'server-updated'])];
  const heard = next(g.ann.socket, 'new-message');
  g.ann.socket.emit('send-message', { serverId: sid, channelId: g.general, text: 'after' });
  assert.equal((await heard).payload.text, 'after');
  await Promise.all(quiet);

  assert.match((await join(g.mem, sid)).payload, /banned/);
  assert.equal((await join(g.low, g.srv.inviteCode)).event, 'server-joined', 'a kick allows a rejoin');
  assert.equal((await act(g.mod, 'unban-user', { serverId: sid, targetId: g.mem.id })).ok, true);
  assert.equal((await join(g.mem, sid)).event, 'server-joined');
});

const gif = (bytes) => `data:image/gif;base64,${Buffer.alloc(bytes).toString('base64')}`;

test('overview: MANAGE_SERVER holders; checked name, raster images within caps, unique codes; the badge for staff', async () => {
  const g = await guild();
  const other = await createServer(g.out, 'Other');
  server.controls.server(other.id).inviteCode = 'OTHER-1';
  // Helper (low) manages the server without any platform badge.
  g.srv.roles.find((r) => r.id === 'role-helper').permissions = ['MANAGE_SERVER'];
  const base = { serverId: g.srv.id, name: 'Guild', iconUrl: '', bannerUrl: '', inviteCode: 'GUILD-1' };
  const cases = [
    ['mod', {}, /permission to manage this server/],
    ['mem', {}, /permission to manage this server/],
    ['low', { name: '' }, /1 to 32/],
    ['low', { name: 'n'.repeat(33) }, /1 to 32/],
    ['low', { iconUrl: 'javascript:alert(1)' }, /PNG, JPEG/],
    ['low', { iconUrl: 'data:image/svg+xml;base64,PHN2Zz4=' }, /PNG, JPEG/],
    ['low', { bannerUrl: 'https://example.com/b.png' }, /PNG, JPEG/],
    ['low', { iconUrl: gif(1024 * 1024 + 3) }, /too large/],
    ['low', { bannerUrl: gif(3 * 1024 * 1024 + 3) }, /too large/],
    ['low', { inviteCode: 'other-1' }, /taken/],
    ['low', { inviteCode: 'has space' }, /letters, digits/],
    ['low', { isOfficial: true }, /platform staff/],
    ['low', { inviteCode: '' }, true],
    ['low', { name: ' Renamed ', iconUrl: gif(1024 * 1024), bannerUrl: gif(3 * 1024 * 1024), inviteCode: ' chv-ab12c ' }, true],
  ];
  for (const [who, extra, want] of cases) {
    const r = await act(g[who], 'update-server-overview', { ...base, ...extra });
    const label = `${who} ${JSON.stringify(extra).slice(0, 80)}`;
    if (want === true) assert.equal(r.ok, true, `${label}: ${r.error}`);
    else {
      assert.equal(r.ok, false, label);
      assert.match(r.error, want, label);
    }
  }
  assert.equal(g.srv.name, 'Renamed');
  assert.equal(g.srv.inviteCode, 'chv-ab12c');
  assert.equal(g.srv.isOfficial, false);
  assert.equal(g.srv.iconUrl, gif(1024 * 1024));
  // An unchanged image passes as it stands.
  assert.equal((await act(g.low, 'update-server-overview', { ...base, iconUrl: g.srv.iconUrl, inviteCode: 'chv-ab12c' })).ok, true);
});

const badges = (u, list) => {
  server.store.accounts.get(u.id).globalBadges = list;
};

test('platform staff set the official badge; platform owners alone toggle the developer badge', async () => {
  const g = await guild();
  const sid = g.srv.id;
  badges(g.mod, ['DEVELOPER']);
  const base = { serverId: sid, name: 'Guild', iconUrl: '', bannerUrl: '', inviteCode: g.srv.inviteCode };
  assert.match((await act(g.ann, 'update-server-overview', { ...base, isOfficial: true })).error, /platform staff/);
  assert.match((await act(g.ann, 'toggle-server-verified', { serverId: sid })).error, /platform staff/);
  // Staff still need MANAGE_SERVER for the overview, not for the verified switch.
  assert.match((await act(g.mod, 'update-server-overview', { ...base, isOfficial: true })).error, /permission/);
  assert.equal((await act(g.mod, 'toggle-server-verified', { serverId: sid })).record.isOfficial, true);
  // The owner may save the overview with the badge as it stands.
  assert.equal((await act(g.ann, 'update-server-overview', { ...base, isOfficial: true })).ok, true);
  badges(g.ann, ['DEVELOPER']);
  assert.equal((await act(g.ann, 'update-server-overview', { ...base, isOfficial: false })).record.isOfficial, false);

  const refused = [
    [g.mem, { targetUserId: g.mem.id, badge: 'DEVELOPER' }, /platform owners/],
    [g.mod, { targetUserId: g.mem.id, badge: 'DEVELOPER' }, /platform owners/],
  ];
  badges(g.low, ['CREATOR']);
  refused.push([g.low, { targetUserId: g.mem.id, badge: 'PROJECT_OWNER' }, /cannot be changed/]);
  refused.push([g.low, { targetUserId: 'usr_gone', badge: 'DEVELOPER' }, /does not exist/]);
  for (const [u, payload, re] of refused) {
    const got = next(u.socket, ['error-msg', 'global-badge-updated']);
    u.socket.emit('toggle-global-badge', payload);
    const r = await got;
    assert.equal(r.event, 'error-msg', `${u.name} ${JSON.stringify(payload)}`);
    assert.match(r.payload, re);
  }
  for (const want of [['DEVELOPER'], []]) {
    const seen = next(g.out.socket, 'global-badge-updated');
    g.low.socket.emit('toggle-global-badge', { targetUserId: g.mem.id, badge: 'DEVELOPER' });
    assert.deepEqual((await seen).payload, { userId: g.mem.id, globalBadges: want });
  }
});

const transfer = (u, payload) => new Promise((resolve) => u.socket.emit('transfer-server-ownership', payload, resolve));

test('ownership and deletion: the owner alone; the old owner keeps a role holding ALL', async () => {
  const g = await guild();
  const sid = g.srv.id;
  const refused = [
    [g.mod, { serverId: sid, targetUserId: g.mod.id }, /Only the server owner/],
    [g.ann, { serverId: sid, targetUserId: g.ann.id }, /another member/],
    [g.ann, { serverId: sid, targetUserId: g.out.id }, /another member/],
    [g.out, { serverId: sid, targetUserId: g.out.id }, /not found/],
  ];
  for (const [u, payload, re] of refused) {
    const r = await transfer(u, payload);
    assert.equal(r.success, false);
    assert.match(r.error, re);
  }
  assert.match((await act(g.mod, 'delete-server', { serverId: sid })).error, /Only the server owner/);

  // No role holds ALL any more: the transfer makes one.
  g.srv.roles = g.srv.roles.filter((r) => r.id !== g.admin);
  const seen = next(g.mem.socket, 'server-updated');
  assert.deepEqual(await transfer(g.ann, { serverId: sid, targetUserId: g.mem.id }), { success: true });
  const rec = (await seen).payload;
  assert.equal(rec.ownerId, g.mem.id);
  const kept = rec.roles.filter((r) => rec.memberRoles[g.ann.id].includes(r.id) && r.permissions.includes('ALL'));
  assert.equal(kept.length, 1);
  // The old owner, now an Admin, still cannot remove the new owner or delete the server.
  assert.match((await act(g.ann, 'kick-user', { serverId: sid, targetId: g.mem.id })).error, /owner/);
  assert.match((await act(g.ann, 'delete-server', { serverId: sid })).error, /Only the server owner/);

  const gone = [g.ann, g.mod, g.mem].map((u) => next(u.socket, 'server-deleted'));
  g.mem.socket.emit('delete-server', { serverId: sid });
  for (const r of await Promise.all(gone)) assert.deepEqual(r.payload, { serverId: sid });
  assert.equal(server.controls.server(sid), undefined);
});

test('new servers get distinct invite codes of the form CHV-XXXXX', async () => {
  const owner = await server.controls.createUser({ username: 'owner' });
  const codes = Array.from({ length: 500 }, () => server.controls.createServer(owner.id).inviteCode);
  for (const c of codes) assert.match(c, /^CHV-[0-9A-Z]{5}$/);
  assert.equal(new Set(codes).size, codes.length);
});
