import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  extractYouTubeLinks, extractSpotifyLinks, extractDirectMediaLinks, buildRichMediaEmbedsHTML,
  safeHttpUrl, safeMediaUrl, downloadSource, YOUTUBE_EMBED_BASE, SPOTIFY_EMBED_BASE,
} from '../../web/src/messaging/links.js';

const ID = 'dQw4w9WgXcQ';
const ID2 = 'abc_DEF-123';

test('extractYouTubeLinks', () => {
  const cases = [
    [`https://www.youtube.com/watch?v=${ID}`, [ID]],
    [`watch this: youtube.com/watch?feature=share&v=${ID}&t=10`, [ID]],
    [`http://m.youtube.com/watch?v=${ID}`, [ID]],
    [`https://music.youtube.com/watch?v=${ID}&list=x`, [ID]],
    [`https://youtu.be/${ID}?t=3`, [ID]],
    [`youtu.be/${ID}`, [ID]],
    [`https://www.youtube.com/embed/${ID}`, [ID]],
    [`https://youtube.com/shorts/${ID}`, [ID]],
    [`https://www.youtube.com/live/${ID}?si=x`, [ID]],
    [`(https://youtu.be/${ID})`, [ID]],
    [`https://youtu.be/${ID} and https://www.youtube.com/watch?v=${ID}`, [ID]],
    [`https://youtu.be/${ID2} https://youtu.be/${ID}`, [ID2, ID]],
    [`https://youtu.be/${ID}x`, []], // twelve characters
    ['https://youtu.be/short', []],
    [`https://www.youtube.com/watch?v=${ID}extra`, []],
    [`https://www.youtube.com/channel/${ID}`, []],
    [`https://notyoutube.com/watch?v=${ID}`, []],
    [`https://youtube.com.evil.example/watch?v=${ID}`, []],
    [`https://evil.example/youtube.com/watch?v=${ID}`, []],
    [`https://evil.example/?u=youtu.be/${ID}`, []],
    ['', []],
    [null, []],
  ];
  for (const [text, want] of cases) assert.deepEqual(extractYouTubeLinks(text), want, String(text));
});

test('extractSpotifyLinks', () => {
  const t = '4uLU6hMCjMI75M1A2tKUQC';
  const cases = [
    [`https://open.spotify.com/track/${t}`, [{ type: 'track', id: t }]],
    [`https://open.spotify.com/intl-de/album/${t}?si=1`, [{ type: 'album', id: t }]],
    [`spotify.com/PLAYLIST/${t}`, [{ type: 'playlist', id: t }]],
    [`https://open.spotify.com/episode/${t} https://open.spotify.com/show/${t}`, [{ type: 'episode', id: t }, { type: 'show', id: t }]],
    [`https://open.spotify.com/track/${t} https://open.spotify.com/track/${t}`, [{ type: 'track', id: t }]],
    [`https://open.spotify.com/artist/${'a'.repeat(15)}`, [{ type: 'artist', id: 'a'.repeat(15) }]],
    [`https://open.spotify.com/track/${'a'.repeat(14)}`, []],
    [`https://open.spotify.com/track/${'a'.repeat(31)}`, []],
    [`https://open.spotify.com/user/${t}`, []],
    [`https://open.spotify.com/intl-DE/track/${t}`, []],
    [`https://notspotify.com/track/${t}`, []],
  ];
  for (const [text, want] of cases) assert.deepEqual(extractSpotifyLinks(text), want, text);
});

test('extractDirectMediaLinks', () => {
  const r = extractDirectMediaLinks(
    'see https://cdn.example/a/clip.MP4?x=1, and (https://cdn.example/song.mp3). ' +
    'https://cdn.example/clip.mp4?x=1 https://cdn.example/page.html https://cdn.example/b/ ' +
    '"https://cdn.example/q.webm" <https://cdn.example/r.flac> javascript:alert(1).mp4 ftp://x/y.mp3 ' +
    'https://cdn.example/My%20Song.ogg!!!',
  );
  assert.deepEqual(r.videos.map((v) => [v.url, v.name, v.ext]), [
    ['https://cdn.example/a/clip.MP4?x=1', 'clip.MP4', 'mp4'],
    ['https://cdn.example/clip.mp4?x=1', 'clip.mp4', 'mp4'],
    ['https://cdn.example/q.webm', 'q.webm', 'webm'],
  ]);
  assert.deepEqual(r.audios.map((a) => [a.url, a.name, a.ext]), [
    ['https://cdn.example/song.mp3', 'song.mp3', 'mp3'],
    ['https://cdn.example/r.flac', 'r.flac', 'flac'],
    ['https://cdn.example/My%20Song.ogg', 'My Song.ogg', 'ogg'],
  ]);
  assert.deepEqual(extractDirectMediaLinks('https://a.example/x.mp4 https://a.example/x.mp4'), {
    videos: [{ url: 'https://a.example/x.mp4', name: 'x.mp4', ext: 'mp4' }],
    audios: [],
  });
});

const count = (html, re) => (html.match(re) || []).length;

test('embeds: limits, sizes, constant frame bases', () => {
  const yt = [ID, ID2, 'zzzzzzzzzzz', 'yyyyyyyyyyy'].map((i) => `https://youtu.be/${i}`).join(' ');
  const four = buildRichMediaEmbedsHTML(yt, false);
  assert.equal(count(four, /<iframe class="message-media-embed youtube-embed"/g), 3);
  assert.ok(four.includes(`src="${YOUTUBE_EMBED_BASE}${ID}"`));
  assert.equal(count(buildRichMediaEmbedsHTML(`https://youtu.be/${ID} youtube.com/watch?v=${ID}`, false), /<iframe/g), 1);

  const t = '4uLU6hMCjMI75M1A2tKUQC';
  const track = buildRichMediaEmbedsHTML(`https://open.spotify.com/track/${t}`, false);
  assert.match(track, /height="152"/);
  assert.ok(track.includes(`src="${SPOTIFY_EMBED_BASE}track/${t}?utm_source=generator&amp;theme=0"`));
  assert.match(track, /spotify-login-hint-bar/);
  assert.match(track, /Sign into Spotify once/);
  assert.match(buildRichMediaEmbedsHTML(`https://open.spotify.com/playlist/${t}`, false), /height="352"/);

  const vids = [1, 2, 3, 4].map((i) => `https://cdn.example/v${i}.mp4`).join(' ');
  assert.equal(count(buildRichMediaEmbedsHTML(vids, false), /<video /g), 2);
  assert.equal(count(buildRichMediaEmbedsHTML(vids, true), /<video /g), 0, 'none beside an attachment');
  const auds = [1, 2, 3].map((i) => `https://cdn.example/a${i}.wav`).join(' ');
  const audioHtml = buildRichMediaEmbedsHTML(auds, false);
  assert.equal(count(audioHtml, /<audio /g), 2);
  assert.match(audioHtml, /WAV Audio Stream/);
  assert.match(audioHtml, /rel="noopener noreferrer"/);

  // A hostile address never leaves its attribute.
  const evil = buildRichMediaEmbedsHTML('https://cdn.example/"><img src=x onerror=alert(1)>.mp4', false);
  assert.ok(!/<img/.test(evil));
  assert.equal(buildRichMediaEmbedsHTML('', false), '');
});

test('URL schemes: links http(s) only, media by kind, checked by the URL parser', () => {
  const refusedEverywhere = [
    'javascript:alert(1)',
    'JaVaScRiPt:alert(1)',
    ' javascript:alert(1)',
    'java\tscript:alert(1)',
    'java\nscript:alert(1)',
    '\u0000javascript:alert(1)',
    'vbscript:msgbox(1)',
    'data:text/html,<script>alert(1)</script>',
    'file:///etc/passwd',
    '',
    null,
    42,
  ];
  for (const url of refusedEverywhere) {
    assert.equal(safeHttpUrl(url), '', `link ${JSON.stringify(url)}`);
    for (const kind of ['image', 'video', 'audio']) assert.equal(safeMediaUrl(url, kind, 'https://chat.example'), '', `${kind} ${JSON.stringify(url)}`);
    assert.notEqual(downloadSource(url, 'https://chat.example').kind, 'link', `download ${JSON.stringify(url)}`);
  }
  const cases = [
    // url, kind, want
    ['https://a.example/x.png', 'image', 'https://a.example/x.png'],
    ['HTTP://A.example/x.png', 'image', 'http://a.example/x.png'],
    ['/uploads/x.png', 'image', 'https://chat.example/uploads/x.png'],
    ['data:image/png;base64,AAAA', 'image', 'data:image/png;base64,AAAA'],
    ['data:image/png;base64,AAAA', 'video', ''],
    ['data:video/mp4;base64,AAAA', 'video', 'data:video/mp4;base64,AAAA'],
    ['data:audio/webm;codecs=opus;base64,AAAA', 'audio', 'data:audio/webm;codecs=opus;base64,AAAA'],
    ['data:image/svg+xml,<svg onload=alert(1)>', 'audio', ''],
    ['blob:https://chat.example/1234', 'image', 'blob:https://chat.example/1234'],
  ];
  for (const [url, kind, want] of cases) assert.equal(safeMediaUrl(url, kind, 'https://chat.example'), want, `${kind} ${url}`);
  assert.equal(safeHttpUrl('https://a.example/p?q=1'), 'https://a.example/p?q=1');
  assert.deepEqual(downloadSource('data:application/zip;base64,AAAA'), { kind: 'data', url: 'data:application/zip;base64,AAAA' });
  const downloads = [
    // url, base, want
    ['https://a.example/f.zip', undefined, { kind: 'link', url: 'https://a.example/f.zip' }],
    ['https://a.example/f.zip', 'https://chat.example', { kind: 'link', url: 'https://a.example/f.zip' }],
    ['/uploads/f.zip', 'https://chat.example', { kind: 'link', url: 'https://chat.example/uploads/f.zip' }],
    ['uploads/a b.mp4', 'https://chat.example', { kind: 'link', url: 'https://chat.example/uploads/a%20b.mp4' }],
    ['/uploads/f.zip', undefined, { kind: 'none', url: '' }],
    ['blob:https://chat.example/1234', 'https://chat.example', { kind: 'data', url: 'blob:https://chat.example/1234' }],
  ];
  for (const [url, base, want] of downloads) assert.deepEqual(downloadSource(url, base), want, `${url} against ${base}`);
});
