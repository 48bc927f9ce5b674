// Message actions, pins, polls and threads: payloads per view, poll figures,
// snippets and names, the thread delete rule, and the cache updates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createInitialState } from '../../web/src/core/state.js';
import {
  pollView, replySnippet, replyQuoteSnippet, deletePreview, reactionPayload, editPayload, deletePayload, pinPayload,
  votePayload, reactionPopoverPosition, pollFromForm, shownStoredText, QUICK_REACTIONS,
} from '../../web/src/messaging/actions-logic.js';
import {
  threadNameFromText, composerThreadName, replyCountText, threadRepliesOf, canDeleteThread, parseThreadViewMode,
  threadHeading,
} from '../../web/src/messaging/threads-logic.js';
import {
  cachePinUpdate, cachePollUpdate, cacheThreadCreated, cacheThreadMessage, cacheThreadDeleted, cachedThread,
  cacheChannelThreadsCleared,
} from '../../web/src/messaging/cache.js';

const CIPHER = 'E2EEv1:auto:aXY=:Y2lwaGVy';

test('poll shares, counts, voted marks and footers', () => {
  const poll = (votes) => ({ question: 'Q?', options: votes.map((v, i) => ({ id: `o${i}`, text: `opt ${i}`, votes: v })) });
  const cases = [
    [[['a', 'b'], ['c']], 'a', [[67, 2, true], [33, 1, false]], '3 total votes • Click an option to vote'],
    [[['a'], []], 'b', [[100, 1, false], [0, 0, false]], '1 total vote • Click an option to vote'],
    [[[], [], []], 'a', [[0, 0, false], [0, 0, false], [0, 0, false]], '0 total votes • Click an option to vote'],
    [[['x'], ['y'], ['z']], 'z', [[33, 1, false], [33, 1, false], [33, 1, true]], '3 total votes • Click an option to vote'],
    [[['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'], ['i']], '', [[89, 8, false], [11, 1, false]], '9 total votes • Click an option to vote'],
  ];
  for (const [votes, self, want, footer] of cases) {
    const v = pollView(poll(votes), self);
    assert.deepEqual(v.options.map((o) => [o.share, o.count, o.voted]), want, JSON.stringify(votes));
    assert.equal(v.footer, footer);
    assert.equal(v.total, votes.flat().length);
  }
  // Options as sent (bare texts) and broken records count nothing.
  const odd = pollView({ question: 'Q', options: ['plain', { id: 'x', text: 'no votes' }, null] }, 'a');
  assert.deepEqual(odd.options.map((o) => [o.id, o.text, o.count]), [['', 'plain', 0], ['x', 'no votes', 0], ['', '', 0]]);
  assert.equal(pollView(null, 'a').footer, '0 total votes • Click an option to vote');
});

test('reply snippets, reply quotes and the delete preview', () => {
  const t80 = 'x'.repeat(80);
  const cases = [
    [replySnippet(t80), t80],
    [replySnippet(`${t80}y`), `${t80}...`],
    [replySnippet(''), '[Attachment]'],
    [replySnippet(undefined), '[Attachment]'],
    [replySnippet(CIPHER), '🔒 Encrypted message'],
    // A surrogate pair on the cut is not split.
    [replySnippet(`${'x'.repeat(79)}😀tail`), `${'x'.repeat(79)}...`],
    [replyQuoteSnippet('y'.repeat(90)), 'y'.repeat(75)],
    [replyQuoteSnippet(''), '[Attachment]'],
    [replyQuoteSnippet(CIPHER), '🔒 Encrypted message'],
    [deletePreview(` ${'d'.repeat(150)} `), `"${'d'.repeat(140)}"`],
    [deletePreview('short'), '"short"'],
    [deletePreview('   '), ''],
    [shownStoredText(CIPHER), '🔒 Encrypted message'],
    [shownStoredText('plain **md**'), 'plain **md**'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

function view(kind) {
  const s = createInitialState();
  if (kind === 'channel') Object.assign(s, { currentView: 'server', currentServerId: 'srv1', activeTextChannel: 'ch1' });
  if (kind === 'dm') Object.assign(s, { currentView: 'dms', activeDmPeerId: 'usr_2', activeDmIsGroup: false });
  if (kind === 'group') Object.assign(s, { currentView: 'dms', activeDmPeerId: 'grp_9', activeDmIsGroup: true });
  if (kind === 'dm-home') Object.assign(s, { currentView: 'dms', activeDmPeerId: null });
  return s;
}

test('the payload of every action in a channel, a conversation and a group', () => {
  const channel = { serverId: 'srv1', channelId: 'ch1' };
  const dm = { serverId: null, channelId: null };
  const cases = [
    ['channel', reactionPayload, ['m1', '🔥'], { ...channel, messageId: 'm1', emoji: '🔥', isDm: false, targetId: null }],
    ['dm', reactionPayload, ['m1', '🔥'], { ...dm, messageId: 'm1', emoji: '🔥', isDm: true, targetId: 'usr_2' }],
    ['group', reactionPayload, ['m1', '🔥'], { ...dm, messageId: 'm1', emoji: '🔥', isDm: true, targetId: 'grp_9' }],
    ['channel', editPayload, ['m1', 'new'], { ...channel, messageId: 'm1', newText: 'new', isDm: false, targetId: null }],
    ['dm', editPayload, ['m1', 'new'], { ...dm, messageId: 'm1', newText: 'new', isDm: true, targetId: 'usr_2' }],
    ['group', editPayload, ['m1', 'new'], { ...dm, messageId: 'm1', newText: 'new', isDm: true, targetId: 'grp_9' }],
    // The row's server and channel win over the current ones.
    ['channel', deletePayload, ['m1', { serverId: 'srv7', channelId: 'ch7' }], { serverId: 'srv7', channelId: 'ch7', messageId: 'm1', isDm: false, targetId: null }],
    ['channel', deletePayload, ['m1', {}], { ...channel, messageId: 'm1', isDm: false, targetId: null }],
    ['dm', deletePayload, ['m1', {}], { ...dm, messageId: 'm1', isDm: true, targetId: 'usr_2' }],
    ['group', deletePayload, ['m1', { serverId: '', channelId: null }], { ...dm, messageId: 'm1', isDm: true, targetId: 'grp_9' }],
    ['channel', pinPayload, ['m1'], { ...channel, messageId: 'm1' }],
    ['dm', pinPayload, ['m1'], { isDm: true, targetId: 'usr_2', isGroup: false, messageId: 'm1' }],
    ['group', pinPayload, ['m1'], { isDm: true, targetId: 'grp_9', isGroup: true, messageId: 'm1' }],
    ['dm-home', pinPayload, ['m1'], null],
    ['none', pinPayload, ['m1'], null],
    ['channel', votePayload, ['m1', 'opt_2'], { ...channel, messageId: 'm1', optionId: 'opt_2' }],
    ['dm', votePayload, ['m1', 'opt_2'], { isDm: true, targetId: 'usr_2', isGroup: false, messageId: 'm1', optionId: 'opt_2' }],
    ['group', votePayload, ['m1', 'opt_2'], { isDm: true, targetId: 'grp_9', isGroup: true, messageId: 'm1', optionId: 'opt_2' }],
    ['dm-home', votePayload, ['m1', 'opt_2'], null],
  ];
  for (const [kind, fn, args, want] of cases) assert.deepEqual(fn(view(kind), ...args), want, `${fn.name} in ${kind}`);
  // A deletion from a channel row while a conversation is open goes to the row's channel.
  const s = view('dm');
  assert.deepEqual(deletePayload(s, 'm1', { serverId: 'srv7', channelId: 'ch7' }), { serverId: 'srv7', channelId: 'ch7', messageId: 'm1', isDm: true, targetId: 'usr_2' });
});

test('reaction popover placement and the quick emoji', () => {
  const cases = [
    [{ top: 300, left: 100 }, 1280, { top: 256, left: 100 }],
    [{ top: 300, left: 1200 }, 1280, { top: 256, left: 980 }],
    [{ top: 300, left: 600 }, 850, { top: 256, left: 550 }],
    [{ top: 20, left: 200 }, 250, { top: 0, left: 0 }],
  ];
  for (const [rect, width, want] of cases) assert.deepEqual(reactionPopoverPosition(rect, width), want);
});

test('the page\'s quick-reaction picker offers the eight emoji in order', () => {
  const html = readFileSync(new URL('../../web/public/index.html', import.meta.url), 'utf8');
  const popover = /<div id="msg-reaction-popover"[^>]*>([\s\S]*?)<\/div>/.exec(html);
  assert.ok(popover, 'the page holds the picker');
  const buttons = [...popover[1].matchAll(/<button[^>]*class="quick-reaction-btn"[^>]*data-emoji="([^"]*)"[^>]*>([^<]*)<\/button>/g)];
  assert.deepEqual(buttons.map((m) => m[2]), buttons.map((m) => m[1]), 'each button shows the emoji it sends');
  assert.deepEqual(buttons.map((m) => m[1]), ['👍', '❤️', '🔥', '😂', '🎉', '🚀', '👀', '💯']);
  assert.deepEqual(QUICK_REACTIONS, buttons.map((m) => m[1]));
});

test('poll dialog values', () => {
  assert.deepEqual(pollFromForm('  Lunch? ', [' Pizza ', '', 'Soup', '  ']), { question: 'Lunch?', options: ['Pizza', 'Soup'] });
  assert.equal(pollFromForm('Lunch?', ['Pizza', '', '', '']), null);
  assert.equal(pollFromForm('  ', ['a', 'b']), null);
});

test('thread names, reply counts, headings and the view mode', () => {
  const t31 = 'abcdefghijklmnopqrstuvwxyz01234';
  const names = [
    [threadNameFromText(t31), `${t31.slice(0, 30)}...`],
    [threadNameFromText(t31.slice(0, 30)), t31.slice(0, 30)],
    [threadNameFromText(''), 'Thread'],
    [threadNameFromText(undefined), 'Thread'],
    [threadNameFromText(CIPHER), '🔒 Encrypted thread'],
    [composerThreadName('  Plans ', 'whatever', 'whatever'), 'Plans'],
    [composerThreadName('', t31, t31), t31.slice(0, 30)],
    [composerThreadName('', 'secret words', CIPHER), '🔒 Encrypted thread'],
    [composerThreadName('Title', 'secret words', CIPHER), 'Title'],
  ];
  for (const [got, want] of names) assert.equal(got, want);
  const counts = [[0, '0 replies'], [1, '1 reply'], [2, '2 replies'], ['"><b>', '0 replies'], [-3, '0 replies'], [2.7, '2 replies']];
  for (const [n, want] of counts) assert.equal(replyCountText(n), want);
  assert.equal(threadRepliesOf({ threadRepliesCount: 3, threadReplyCount: 9 }), 3);
  assert.equal(threadRepliesOf({ threadReplyCount: 4 }), 4);
  assert.equal(threadRepliesOf({ threadRepliesCount: 'x' }), 0);
  assert.equal(threadRepliesOf({}), 0);
  for (const [stored, want] of [['fullscreen', 'fullscreen'], ['docked', 'docked'], [null, 'docked'], ['FULLSCREEN', 'docked'], ['"><b>', 'docked']]) {
    assert.equal(parseThreadViewMode(stored), want);
  }
  assert.deepEqual(threadHeading({ name: 'N', creatorUsername: 'c' }, { threadName: 'R', username: 'r' }), { name: 'N', startedBy: 'Started by @c' });
  assert.deepEqual(threadHeading({}, { threadName: 'R', username: 'r' }), { name: 'R', startedBy: 'Started by @r' });
  assert.deepEqual(threadHeading(null, null), { name: 'Thread', startedBy: 'Started by @User' });
});

test('who may delete a thread', () => {
  const server = {
    id: 'srv1',
    ownerId: 'owner',
    roles: [
      { id: 'r-chan', permissions: ['MANAGE_CHANNELS'] },
      { id: 'r-srv', permissions: ['MANAGE_SERVER'] },
      { id: 'r-all', permissions: ['ALL'] },
      { id: 'r-msg', permissions: ['MANAGE_MESSAGES'] },
    ],
    memberRoles: { chan: ['r-chan'], srvm: ['r-srv'], all: ['r-all'], msg: ['r-msg'], plain: [], author: [], creator: [] },
  };
  const root = { id: 'root', senderId: 'author' };
  const cases = [
    ['author', [], true],
    ['creator', [], true],
    ['owner', [], true],
    ['chan', [], true],
    ['srvm', [], true],
    ['all', [], true],
    ['plain', ['PROJECT_OWNER'], true],
    ['plain', ['CREATOR'], true],
    ['plain', ['DEVELOPER'], true],
    ['msg', [], false],
    ['plain', [], false],
    ['stranger', [], false],
  ];
  for (const [id, globalBadges, want] of cases) {
    const s = createInitialState();
    s.currentUser = { id, globalBadges };
    assert.equal(canDeleteThread(s, server, root, 'creator'), want, `${id} ${globalBadges}`);
  }
  const s = createInitialState();
  s.currentUser = { id: 'creator', globalBadges: [] };
  assert.equal(canDeleteThread(s, server, root, undefined), false, 'the creator is known only with the thread meta');
  assert.equal(canDeleteThread(s, null, root, 'creator'), false);
});

function cacheState() {
  const s = createInitialState();
  const m = (id, extra = {}) => ({ id, senderId: 'u1', text: id, ...extra });
  s.serversMap.set('srv1', { id: 'srv1', messages: { ch1: [m('a'), m('b')], ch2: [m('c')] }, threads: {} });
  s.serversMap.set('srv2', { id: 'srv2', messages: { ch1: [m('a')] } });
  const shared = m('d1');
  s.conversationMessagesMap.set('dm:u1::u2', [shared, m('d2')]);
  s.conversationMessagesMap.set('group:grp_1', [{ ...shared }]);
  s.currentDmHistoryList = s.conversationMessagesMap.get('dm:u1::u2');
  return s;
}

test('pin and poll updates touch what is cached, and only that', () => {
  const s = cacheState();
  const msg = (sid, ch, id) => s.serversMap.get(sid).messages[ch].find((x) => x.id === id);
  assert.equal(cachePinUpdate(s, { serverId: 'srv1', channelId: 'ch1', messageId: 'b', isPinned: true, pinnedAt: 5 }).length, 1);
  assert.deepEqual([msg('srv1', 'ch1', 'b').isPinned, msg('srv1', 'ch1', 'b').pinnedAt], [true, 5]);
  assert.equal(msg('srv2', 'ch1', 'a').isPinned, undefined, 'another server is not touched');
  cachePinUpdate(s, { serverId: 'srv1', channelId: 'ch1', messageId: 'b', isPinned: false, pinnedAt: 9 });
  assert.deepEqual([msg('srv1', 'ch1', 'b').isPinned, msg('srv1', 'ch1', 'b').pinnedAt], [false, null]);
  // Unknown server, channel or message: nothing changes, nothing is created.
  assert.deepEqual(cachePinUpdate(s, { serverId: 'nope', channelId: 'ch1', messageId: 'a', isPinned: true }), []);
  assert.deepEqual(cachePinUpdate(s, { serverId: 'srv1', channelId: 'ch9', messageId: 'a', isPinned: true }), []);
  assert.equal(s.serversMap.get('srv1').messages.ch9, undefined);
  assert.equal(s.serversMap.has('nope'), false);
  // A conversation update reaches every list holding the message, open or not.
  const touched = cachePinUpdate(s, { isDm: true, dmKey: 'u1::u2', messageId: 'd1', isPinned: true, pinnedAt: 7 });
  assert.equal(touched.length, 2);
  assert.equal(s.conversationMessagesMap.get('group:grp_1')[0].isPinned, true);
  assert.equal(s.currentDmHistoryList[0].pinnedAt, 7);
  const poll = { question: 'Q', options: [{ id: 'o1', text: 'x', votes: ['u1'] }] };
  assert.equal(cachePollUpdate(s, { serverId: 'srv1', channelId: 'ch2', messageId: 'c', poll }).length, 1);
  assert.equal(msg('srv1', 'ch2', 'c').poll, poll);
  assert.equal(cachePollUpdate(s, { isDm: true, messageId: 'd2', poll }).length, 1);
  assert.equal(s.conversationMessagesMap.get('dm:u1::u2')[1].poll, poll);
  assert.deepEqual(cachePollUpdate(s, { serverId: 'srv1', channelId: 'ch2', messageId: 'c', poll: '"><b>' }), []);
  assert.equal(msg('srv1', 'ch2', 'c').poll, poll, 'a broken poll leaves the cached one');
});

test('thread events keep the thread map and the root in step', () => {
  const s = cacheState();
  const root = () => s.serversMap.get('srv1').messages.ch1[0];
  const thread = { threadMeta: { name: 'T', creatorId: 'u1' }, channelId: 'ch1', replies: [] };
  assert.equal(cacheThreadCreated(s, { serverId: 'srv1', channelId: 'ch1', parentMessageId: 'a', thread, threadName: 'T' }), root());
  assert.deepEqual([root().hasThread, root().threadName, root().threadRepliesCount, root().threadReplyCount], [true, 'T', 0, 0]);
  assert.equal(cachedThread(s, 'srv1', 'a'), thread);
  cacheThreadMessage(s, { serverId: 'srv1', channelId: 'ch1', threadId: 'a', message: { id: 'r1', text: 'hi' }, repliesCount: 1 });
  cacheThreadMessage(s, { serverId: 'srv1', channelId: 'ch1', threadId: 'a', message: { id: 'r1', text: 'hi' }, repliesCount: 1 });
  assert.deepEqual(thread.replies.map((r) => r.id), ['r1'], 'a repeated reply is kept once');
  assert.deepEqual([root().threadRepliesCount, root().threadReplyCount], [1, 1]);
  cacheThreadMessage(s, { serverId: 'srv1', channelId: 'ch1', threadId: 'a', message: { id: 'r2' }, repliesCount: '"><b>' });
  assert.equal(root().threadRepliesCount, 2, 'a count that is not a number falls back to the replies held');
  // A reply for a thread not held yet creates its record; a root not cached is left alone.
  assert.equal(cacheThreadMessage(s, { serverId: 'srv1', channelId: 'ch1', threadId: 'zz', message: { id: 'r9' }, repliesCount: 4 }), null);
  assert.deepEqual(cachedThread(s, 'srv1', 'zz').replies.map((r) => r.id), ['r9']);
  // Unknown server: nothing is created anywhere.
  assert.equal(cacheThreadCreated(s, { serverId: 'nope', channelId: 'ch1', parentMessageId: 'a', thread, threadName: 'X' }), null);
  assert.equal(cacheThreadMessage(s, { serverId: 'nope', threadId: 'a', message: { id: 'x' }, repliesCount: 1 }), null);
  assert.equal(root().threadName, 'T');
  assert.equal(s.serversMap.has('nope'), false);
  // A server record without a thread map gets one; "__proto__" is only ever a key.
  cacheThreadCreated(s, { serverId: 'srv2', channelId: 'ch1', parentMessageId: '__proto__', thread: { replies: [] }, threadName: 'P' });
  assert.equal(Object.getPrototypeOf(s.serversMap.get('srv2').threads), Object.prototype);
  assert.deepEqual(cachedThread(s, 'srv2', '__proto__'), { replies: [] });
  assert.equal(cachedThread(s, 'srv2', 'toString'), undefined);
  assert.equal({}.replies, undefined);
  // Deleting resets the root and drops the record.
  assert.equal(cacheThreadDeleted(s, { serverId: 'srv1', channelId: 'ch1', threadId: 'a' }), root());
  assert.deepEqual([root().hasThread, root().threadName, root().threadRepliesCount, root().threadReplyCount], [false, null, 0, 0]);
  assert.equal(cachedThread(s, 'srv1', 'a'), undefined);
  assert.equal(cacheThreadDeleted(s, { serverId: 'nope', channelId: 'ch1', threadId: 'a' }), null);
  // Clearing a channel drops that channel's threads only.
  cacheThreadCreated(s, { serverId: 'srv1', channelId: 'ch1', parentMessageId: 'b', thread: { channelId: 'ch1' }, threadName: 'B' });
  cacheThreadCreated(s, { serverId: 'srv1', channelId: 'ch2', parentMessageId: 'c', thread: { channelId: 'ch2' }, threadName: 'C' });
  assert.deepEqual(cacheChannelThreadsCleared(s, { serverId: 'srv1', channelId: 'ch1' }), ['b']);
  assert.ok(cachedThread(s, 'srv1', 'c'));
});
