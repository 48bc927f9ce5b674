import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  filterDiscoverable, discoveryTitle, countBadgeText, entryCategory, parseTags, listingMatches,
} from '../../web/src/community/discovery.js';
import { shareCodeOf, memberCountText } from '../../web/src/community/invites.js';

const LIST = [
  { id: 'a', name: 'Night Raiders', description: 'late games', tags: ['fps'], category: 'gaming' },
  { id: 'b', name: 'Code Cafe', description: 'pair programming', tags: ['Squad', 'js'], category: 'TECH' },
  { id: 'c', name: 'No Category', description: 'anything', tags: [] },
  { id: 'd', name: 'Lo-fi Room', description: 'beats to study to', tags: ['chill'], category: 'music' },
  null,
  'junk',
];

test('discovery filter: category without case, none counts as gaming, search in name, description and tags', () => {
  const ids = (cat, q) => filterDiscoverable(LIST, cat, q).map((e) => e.id);
  const cases = [
    ['all', '', ['a', 'b', 'c', 'd']],
    ['gaming', '', ['a', 'c']],
    ['tech', '', ['b']],
    ['study', '', []],
    ['all', 'squad', ['b']], // only a tag holds it, in another case
    ['all', '  NIGHT ', ['a']],
    ['all', 'study', ['d']], // description
    ['music', 'code', []],
    ['all', 'zzz', []],
  ];
  for (const [cat, q, want] of cases) assert.deepEqual(ids(cat, q), want, `${cat} / ${q}`);
  assert.equal(entryCategory({}), 'gaming');
  assert.deepEqual(filterDiscoverable(undefined, 'all', ''), []);
});

test('discovery titles and count badge', () => {
  const titles = [
    ['all', 'Featured Communities'], ['gaming', 'Gaming Communities'], ['tech', 'Tech & Dev Hubs'],
    ['music', 'Music & Audio Lounges'], ['chill', 'Chill & Hangout Spaces'], ['study', 'Study & Education Lounges'],
    ['other', 'Public Communities'], ['__proto__', 'Public Communities'], ['toString', 'Public Communities'],
  ];
  for (const [cat, want] of titles) assert.equal(discoveryTitle(cat), want, cat);
  assert.deepEqual([0, 1, 2].map(countBadgeText), ['0 servers', '1 server', '2 servers']);
});

test('listing: tags parsed at commas, confirmation only by the record carrying the same listing', () => {
  assert.deepEqual(parseTags(' valorant, clips,, squad ,'), ['valorant', 'clips', 'squad']);
  assert.deepEqual(parseTags(''), []);
  const sent = { isDiscoverable: true, discoveryCategory: 'tech', discoveryDescription: 'x', discoveryTags: ['a', 'b'], vanityUrl: 'hub' };
  assert.equal(listingMatches({ ...sent }, sent), true);
  assert.equal(listingMatches({ ...sent, vanityUrl: '' }, sent), false, 'a refused vanity name leaves the old one');
  assert.equal(listingMatches({ ...sent, discoveryTags: ['a'] }, sent), false);
  assert.equal(listingMatches({ id: 's' }, { ...sent, isDiscoverable: false, discoveryCategory: '', discoveryDescription: '', discoveryTags: [], vanityUrl: '' }), false);
  assert.equal(listingMatches({ discoveryCategory: 'gaming', discoveryTags: [] }, { isDiscoverable: false, discoveryCategory: 'gaming', discoveryDescription: '', discoveryTags: [], vanityUrl: '' }), true);
});

test('invite dialog: the shared code is the invite code, else the server id; member counts', () => {
  assert.equal(shareCodeOf({ id: 'srv_1', inviteCode: 'CHV-AB12C' }), 'CHV-AB12C');
  assert.equal(shareCodeOf({ id: 'srv_1', inviteCode: '' }), 'srv_1');
  assert.equal(shareCodeOf(null), '');
  assert.deepEqual([0, 1, 5].map(memberCountText), ['0 Member(s)', '1 Member(s)', '5 Member(s)']);
});
