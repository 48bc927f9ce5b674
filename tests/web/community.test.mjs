import { test } from 'node:test';
import assert from 'node:assert/strict';
import { moveCategory, channelDropIndex } from '../../web/src/community/reorder.js';
import { mergeServerRecord, leaveServerDescription } from '../../web/src/community/servers.js';
import { createInitialState } from '../../web/src/core/state.js';
import {
  cacheNewMessage, cacheMessageEdit, cacheMessageDelete, cacheMessageReactions, cacheChannelCleared,
  cacheDmEdit, cacheDmDelete, cacheDmReactions, isChannelOpen,
} from '../../web/src/messaging/cache.js';

const cats = (...ids) => ids.map((id) => ({ id, channels: [] }));
const ids = (list) => (list ? list.map((c) => c.id).join('') : null);

test('category drops', () => {
  const cases = [
    // dragged, target, result
    ['a', 'c', 'bca'], // moved down: after its target
    ['c', 'a', 'cab'], // the last onto the first: first
    ['b', 'a', 'bac'],
    ['a', 'b', 'bac'],
    ['a', 'a', null], // onto itself: nothing
    ['x', 'a', null],
    ['a', 'x', null],
  ];
  for (const [dragged, target, want] of cases) {
    const before = cats('a', 'b', 'c');
    assert.equal(ids(moveCategory(before, dragged, target)), want, `${dragged} on ${target}`);
    assert.equal(ids(before), 'abc', 'the input list is left alone');
  }
});

test('channel drop indices count hidden channels', () => {
  const cat = { id: 'k', channels: [{ id: 'a' }, { id: 'hidden', isPrivate: true }, { id: 'b' }] };
  const cases = [
    [{ kind: 'row', channelId: 'b' }, 'a', 2],
    [{ kind: 'row', channelId: 'a' }, 'b', 0],
    [{ kind: 'row', channelId: 'a' }, 'a', null], // on its own row
    [{ kind: 'row', channelId: 'gone' }, 'a', null],
    [{ kind: 'header' }, 'a', 0],
    [{ kind: 'hint' }, 'a', 0],
    [{ kind: 'box' }, 'a', 3],
    [{ kind: 'other' }, 'a', null],
  ];
  for (const [target, dragged, want] of cases) assert.equal(channelDropIndex(cat, target, dragged), want, JSON.stringify(target));
  assert.equal(channelDropIndex({ id: 'empty', channels: [] }, { kind: 'box' }, 'a'), 0);
});

test('a server record without history keeps the cached messages and threads', () => {
  const old = { id: 's', name: 'Old', messages: { ch: [{ id: 'm1' }] }, threads: { m1: { id: 't' } } };
  const merged = mergeServerRecord(old, { id: 's', name: 'New' });
  assert.equal(merged.name, 'New');
  assert.equal(merged.messages, old.messages);
  assert.equal(merged.threads, old.threads);
  const withHistory = mergeServerRecord(old, { id: 's', messages: { ch: [] }, threads: {} });
  assert.deepEqual(withHistory.messages, { ch: [] }, 'a record that brings history replaces it');
  assert.deepEqual(mergeServerRecord(undefined, { id: 's' }), { id: 's' });
});

test('a server record drops the cached history of channels it no longer lists', () => {
  const old = {
    id: 's',
    messages: { open: [{ id: 'm1' }], hidden: [{ id: 'm2', text: 'secret' }] },
    threads: { m1: { id: 't1', channelId: 'open' }, m2: { id: 't2', channelId: 'hidden' }, m3: { id: 't3' } },
  };
  const update = { id: 's', categories: [{ id: 'c', channels: [{ id: 'open' }] }, { id: 'd' }] };
  const merged = mergeServerRecord(old, update);
  assert.deepEqual(Object.keys(merged.messages), ['open']);
  assert.deepEqual(Object.keys(merged.threads), ['m1', 'm3'], 'a thread without a channel id stays');
  // A record that brings its own history is trimmed the same way.
  const joined = mergeServerRecord(undefined, { id: 's', categories: [], messages: { gone: [] }, threads: {} });
  assert.deepEqual(joined.messages, {});
});

test('leave-server texts by role and member count', () => {
  const srv = (ownerId, members) => ({ name: 'Guild', ownerId, memberRoles: Object.fromEntries(members.map((m) => [m, []])) });
  assert.match(leaveServerDescription(srv('o', ['o', 'me']), 'me'), /^Are you sure you want to leave \*\*Guild\*\*\? You won't be able to rejoin/);
  assert.match(leaveServerDescription(srv('me', ['me', 'x']), 'me'), /ownership will be automatically transferred/);
  assert.match(leaveServerDescription(srv('me', ['me']), 'me'), /As the only member, this server will be permanently deleted\.$/);
});

test('message caches follow the server events in place', () => {
  const s = createInitialState(undefined);
  const m = (id, extra = {}) => ({ id, serverId: 's1', channelId: 'c1', text: id, ...extra });
  s.serversMap.set('s1', { id: 's1' });
  s.serversMap.set('s2', { id: 's2', messages: { c1: [m('x')], c9: [m('x')] } });

  assert.equal(cacheNewMessage(s, m('a')), true, 'creates the map and the list');
  const list = s.serversMap.get('s1').messages.c1;
  assert.equal(cacheNewMessage(s, m('a')), false, 'no duplicates');
  assert.equal(cacheNewMessage(s, m('b')), true);
  assert.equal(cacheNewMessage(s, { ...m('z'), serverId: 'unknown' }), false);
  assert.equal(cacheNewMessage(s, null), false);
  assert.deepEqual(list.map((x) => x.id), ['a', 'b']);

  s.currentServerId = 's1';
  assert.equal(cacheMessageEdit(s, { channelId: 'c1', messageId: 'b', newText: 'B!' }).text, 'B!', 'the current server when none is named');
  assert.equal(list[1].isEdited, true);
  assert.equal(cacheMessageEdit(s, { serverId: 's1', channelId: 'c1', messageId: 'nope', newText: 'x' }), null);
  assert.deepEqual(cacheMessageReactions(s, { serverId: 's1', channelId: 'c1', messageId: 'a', reactions: { '👍': ['u'] } }).reactions, { '👍': ['u'] });

  // Deleted from every server, only from the named channel's lists.
  assert.equal(cacheMessageDelete(s, { channelId: 'c1', messageId: 'x' }), true);
  assert.deepEqual(s.serversMap.get('s2').messages, { c1: [], c9: [m('x')] });
  assert.equal(cacheMessageDelete(s, { messageId: 'x' }), true);
  assert.deepEqual(s.serversMap.get('s2').messages.c9, []);
  assert.equal(cacheMessageDelete(s, { serverId: 's1', channelId: 'c1', messageId: 'a' }), true);
  assert.equal(s.serversMap.get('s1').messages.c1, list, 'the same list object');
  assert.deepEqual(list.map((x) => x.id), ['b']);

  cacheChannelCleared(s, { serverId: 's1', channelId: 'c1', message: m('notice') });
  assert.deepEqual(s.serversMap.get('s1').messages.c1.map((x) => x.id), ['notice']);
  cacheChannelCleared(s, { serverId: 's1', channelId: 'c1' });
  assert.deepEqual(s.serversMap.get('s1').messages.c1, []);

  s.currentView = 'server';
  s.activeTextChannel = 'c1';
  assert.equal(isChannelOpen(s, 's1', 'c1'), true);
  assert.equal(isChannelOpen(s, 's1', 'c2'), false);
  s.currentView = 'dms';
  assert.equal(isChannelOpen(s, 's1', 'c1'), false);
});

test('conversation caches: every list, and the open history is the same list', () => {
  const s = createInitialState(undefined);
  const pinned = { id: 'dm_1', text: 'pinned', isPinned: true };
  const conv = [pinned, { id: 'dm_2', text: 'two' }];
  s.conversationMessagesMap.set('dm:a::b', conv);
  s.conversationMessagesMap.set('group:grp_1', [{ id: 'dm_2', text: 'copy' }]);
  s.currentDmHistoryList = conv;
  assert.equal(cacheDmEdit(s, { messageId: 'dm_2', newText: 'edited' }), true);
  assert.deepEqual([...s.conversationMessagesMap.values()].map((l) => l.find((x) => x.id === 'dm_2').text), ['edited', 'edited']);
  assert.equal(cacheDmReactions(s, { messageId: 'dm_1', reactions: { '🔥': ['a'] } }), true);
  assert.deepEqual(pinned.reactions, { '🔥': ['a'] });
  assert.equal(cacheDmDelete(s, { messageId: 'dm_1' }), true);
  // Reopening the conversation reads the map's list, which no longer holds it.
  assert.deepEqual(s.conversationMessagesMap.get('dm:a::b').map((x) => x.id), ['dm_2']);
  assert.equal(s.currentDmHistoryList, conv);
  assert.equal(cacheDmDelete(s, { messageId: 'dm_1' }), false);
});
