import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatBytes, routeAttachment, INLINE_ATTACHMENT_LIMIT, parseSlashCommand, buildCodeMessage, parseThreadArgs,
  parsePollArgs, findUserByName, gifFileName, searchGifs, newP2PTransferId, formatClock,
  channelKey, SlowmodeCooldowns, EchoWaiter, ownGifAddress,
} from '../../web/src/messaging/composer-logic.js';
import { GIF_TABLE, GIF_CATEGORIES } from '../../web/src/messaging/gifs.js';
import { EMOJIS } from '../../web/src/messaging/composer.js';

test('formatBytes never prints undefined', () => {
  const cases = [
    [0, '0 Bytes'],
    [undefined, '0 Bytes'],
    [null, '0 Bytes'],
    [NaN, '0 Bytes'],
    [-5, '0 Bytes'],
    [0.5, '0.5 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [26214400, '25 MB'],
    [31457280, '30 MB'],
    [1024 ** 4, '1 TB'],
    [1024 ** 6, '1048576 TB'],
    ['2048', '2 KB'],
  ];
  for (const [input, want] of cases) assert.equal(formatBytes(input), want, String(input));
});

test('attachment routing: inline up to exactly 25 MiB, archives always peer to peer', () => {
  assert.equal(INLINE_ATTACHMENT_LIMIT, 26214400);
  const cases = [
    ['photo.png', 26214400, 'inline'],
    ['photo.png', 26214401, 'p2p'],
    ['video.mp4', 2 * 1024 * 1024, 'inline'],
    ['notes.txt', 0, 'inline'],
    ['tiny.zip', 10, 'p2p'],
    ['BACKUP.TAR.GZ', 10, 'p2p'],
    ['a.tgz', 1, 'p2p'],
    ['setup.exe', 1, 'p2p'],
    ['disk.iso', 1, 'p2p'],
    ['x.7z', 1, 'p2p'],
    ['x.msi', 1, 'p2p'],
    ['zip.txt', 1, 'inline'],
    ['', 1, 'inline'],
  ];
  for (const [name, size, want] of cases) assert.equal(routeAttachment(name, size), want, `${name} ${size}`);
  assert.match(newP2PTransferId(1700000000000, () => 0.999), /^p2p_1700000000000_[0-9a-z]{7}$/);
  assert.match(newP2PTransferId(), /^p2p_\d+_[0-9a-z]{7}$/);
});

test('slash command parsing', () => {
  const cases = [
    ['hello', null],
    ['/CODE js x', { command: '/code', args: 'js x' }],
    ['/poll  a | b', { command: '/poll', args: 'a | b' }],
    ['/clear', { command: '/clear', args: '' }],
    ['/bot do  thing ', { command: '/bot', args: 'do  thing' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseSlashCommand(input), want, input);

  const code = [
    ['js console.log(1)', 'js', 'console.log(1)'],
    ['JS  two  spaces', 'js', ' two  spaces'],
    ['python', 'txt', 'python'],
    ['ruby puts 1', 'txt', 'ruby puts 1'],
    ['plain text here', 'txt', 'plain text here'],
  ];
  for (const [args, lang, body] of code) {
    const m = buildCodeMessage(args);
    assert.deepEqual([m.lang, m.code, m.text], [lang, body, `\`\`\`${lang}\n${body}\n\`\`\``], args);
  }

  const forty = 'x'.repeat(40);
  const threads = [
    ['[Plans] meet at 5', { title: 'Plans', message: 'meet at 5' }],
    ['[ Spaced ]   body ', { title: 'Spaced', message: 'body' }],
    [forty, { title: `${'x'.repeat(30)}...`, message: forty }],
    ['short one', { title: 'short one', message: 'short one' }],
    ['[only title]', { title: '[only title]', message: '[only title]' }],
  ];
  for (const [args, want] of threads) assert.deepEqual(parseThreadArgs(args), want, args);

  const polls = [
    ['Question | one', null],
    ['Q | a | | b', { question: 'Q', options: ['a', 'b'] }],
    ['Q|1|2|3|4|5|6|7|8', { question: 'Q', options: ['1', '2', '3', '4', '5', '6'] }],
    ['', null],
  ];
  for (const [args, want] of polls) assert.deepEqual(parsePollArgs(args), want, args);
});

test('/kick and /ban name look-up: members first, then the last known account', () => {
  const accounts = new Map([
    ['u1', { id: 'u1', username: 'Sam' }],
    ['u2', { id: 'u2', username: 'sam' }],
    ['u3', { id: 'u3', username: 'Alex' }],
    ['u4', { id: 'u4', username: 'alex' }],
    ['u5', { id: 'u5', username: 'Kim' }],
  ]);
  const srv = { memberRoles: { u2: [], u1: [], u5: [] } };
  const cases = [
    ['sam', 'u2'],
    ['@SAM', 'u2'],
    ['@@sam', null],
    ['ALEX', 'u4'],
    ['kim', 'u5'],
    ['nobody', null],
    ['', null],
  ];
  for (const [name, want] of cases) {
    const found = findUserByName(name, srv, accounts);
    assert.equal(found ? found.id : null, want, name);
  }
  assert.equal(findUserByName('sam', null, accounts).id, 'u2');
});

test('GIF table, search and names; the emoji grid', () => {
  const sizes = Object.fromEntries(Object.entries(GIF_TABLE).map(([k, v]) => [k, v.length]));
  assert.deepEqual(sizes, { trending: 6, laugh: 5, dance: 5, applause: 4, anime: 3, cat: 4, shock: 2, party: 3, gaming: 4, sad: 3 });
  assert.deepEqual(GIF_CATEGORIES.map(([k]) => k), Object.keys(GIF_TABLE));
  for (const entries of Object.values(GIF_TABLE)) for (const e of entries) assert.match(e.url, /^https:\/\/[^\s"'<>]+\.gif$/);

  assert.equal(searchGifs(GIF_TABLE, ''), GIF_TABLE.trending);
  assert.equal(searchGifs(GIF_TABLE, 'CAT'), GIF_TABLE.cat);
  assert.deepEqual(searchGifs(GIF_TABLE, 'danc'), GIF_TABLE.dance, 'a category whose name contains the query');
  assert.deepEqual(searchGifs(GIF_TABLE, 'vib').map((e) => e.title), ['Cat Vibing']);
  assert.equal(searchGifs(GIF_TABLE, 'zzzz'), GIF_TABLE.trending);
  const party = searchGifs(GIF_TABLE, 'party');
  assert.equal(new Set(party.map((e) => e.url)).size, party.length, 'no repeats');

  assert.equal(gifFileName('Happy Dance!'), 'Happy_Dance_.gif');
  assert.equal(gifFileName('a/b\\c'), 'a_b_c.gif');
  assert.equal(gifFileName(undefined), 'reaction.gif');
  assert.equal(EMOJIS.length, 96);
  assert.deepEqual([EMOJIS[0], EMOJIS[95]], ['😀', '🍻']);
  assert.deepEqual([formatClock(0), formatClock(65), formatClock(3600)], ['00:00', '01:05', '60:00']);
});

test('slowmode waits are kept per channel and count down in whole seconds', () => {
  const c = new SlowmodeCooldowns();
  const slow = channelKey('s1', 'general');
  const other = channelKey('s1', 'random');
  const elsewhere = channelKey('s2', 'general');
  c.start(slow, 45, 1000);
  const cases = [
    // key, now, seconds left
    [slow, 1000, 45],
    [slow, 1001, 45],
    [slow, 2000, 44],
    [slow, 45999, 1],
    [other, 2000, 0],
    [elsewhere, 2000, 0],
    [slow, 46000, 0],
  ];
  for (const [key, now, want] of cases) assert.equal(c.left(key, now), want, `${JSON.stringify(key)} at ${now}`);
  assert.equal(c.prune(46000), false, 'a finished wait is forgotten');

  // Two channels wait side by side; a restart replaces a wait; 0 ends it.
  c.start(slow, 10, 0);
  c.start(other, 3, 0);
  assert.deepEqual([c.left(slow, 2500), c.left(other, 2500)], [8, 1]);
  assert.equal(c.prune(3000), true, 'the longer wait still runs');
  assert.deepEqual([c.left(slow, 3000), c.left(other, 3000)], [7, 0]);
  c.start(slow, 2, 3000);
  assert.equal(c.left(slow, 3000), 2);
  c.start(slow, 0, 3000);
  assert.equal(c.left(slow, 3000), 0);
  for (const bad of [NaN, -5, '1.9', undefined]) {
    c.start(other, bad, 0);
    assert.equal(c.left(other, 0), bad === '1.9' ? 1 : 0, String(bad));
  }
});

test('a GIF is confirmed by its own echo only, once per send', () => {
  const w = new EchoWaiter(3);
  const gif = (senderId, url, type = 'image/gif') => ({ senderId, attachment: { type, dataUrl: url } });
  assert.equal(ownGifAddress(gif('me', 'https://g/1.gif'), 'me'), 'https://g/1.gif');
  for (const [msg, why] of [
    [gif('you', 'https://g/1.gif'), 'someone else sent it'],
    [gif('me', 'https://g/1.gif', 'image/png'), 'not a GIF'],
    [{ senderId: 'me', text: 'https://g/1.gif' }, 'no attachment'],
    [null, 'no message'],
  ]) assert.equal(ownGifAddress(msg, 'me'), '', why);
  assert.equal(ownGifAddress(gif('me', 'https://g/1.gif'), ''), '', 'signed out');

  const here = channelKey('s', 'a');
  const there = channelKey('s', 'b');
  w.expect(here, 'https://g/1.gif');
  w.expect(here, 'https://g/1.gif');
  assert.equal(w.confirm(there, 'https://g/1.gif'), false, 'an echo in another channel');
  assert.equal(w.confirm(here, 'https://g/2.gif'), false, 'another GIF');
  assert.equal(w.confirm(here, 'https://g/1.gif'), true);
  assert.equal(w.confirm(here, 'https://g/1.gif'), true, 'the same GIF sent twice');
  assert.equal(w.confirm(here, 'https://g/1.gif'), false, 'each send confirmed once');
  // Refused sends are never echoed: the oldest waits give way.
  for (let i = 0; i < 5; i++) w.expect(here, `https://g/${i}.gif`);
  assert.deepEqual([0, 1, 2, 3, 4].map((i) => w.confirm(here, `https://g/${i}.gif`)), [false, false, true, true, true]);
});
