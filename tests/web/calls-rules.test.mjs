// Call decisions that depend only on their inputs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  shouldOffer, optimizeOpusAudioInSdp, orderH264First, screenBitrate, shouldPublish, relayConsumeDecision,
  remoteAudioAllowed, classifyVideoStream, gridLayout, nextZoomStep, clampZoom, zoomLabel, mediaTransform, panDelta,
  stageControls, activeCallTexts, ringTexts, activeVoiceChannel, isDmCallChannel, isOneToOneCall, defaultEventStart, eventStartInstant, createSpeakingDetector, meanLevel, sdpOrigin,
} from '../../web/src/calls/rules.js';

test('offer rule: ids compared as text, everyone without a signed-in user', () => {
  const cases = [
    ['usr_2_aaaaa', 'usr_10_bbbbb', true], // "2" > "1" as text, though 2 < 10 as numbers
    ['usr_10_bbbbb', 'usr_2_aaaaa', false],
    ['usr_5_b', 'usr_5_a', true],
    [null, 'usr_1', true],
    ['', 'usr_1', true],
    [undefined, 'usr_1', true],
  ];
  for (const [self, peer, want] of cases) assert.equal(shouldOffer(self, peer), want, `${self} vs ${peer}`);
});

test('optimizeOpusAudioInSdp: opus and minptime lines extended once, CRLF kept, other lines and non-text untouched', () => {
  const cases = [
    ['a=fmtp:111 minptime=10;useinbandfec=1\r\n', 'a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=128000;cbr=0;useinbandfec=1\r\n'],
    ['a=fmtp:109 opus-thing=1\n', 'a=fmtp:109 opus-thing=1;stereo=1;sprop-stereo=1;maxaveragebitrate=128000;cbr=0;useinbandfec=1\n'],
    ['a=fmtp:111 minptime=10;stereo=1\r\n', 'a=fmtp:111 minptime=10;stereo=1;maxaveragebitrate=128000;cbr=0;useinbandfec=1\r\n'],
    ['a=fmtp:111 minptime=10;maxaveragebitrate=64000\r\n', 'a=fmtp:111 minptime=10;maxaveragebitrate=64000;stereo=1;sprop-stereo=1\r\n'],
    ['a=fmtp:111 minptime=10;stereo=1;maxaveragebitrate=510000\r\n', 'a=fmtp:111 minptime=10;stereo=1;maxaveragebitrate=510000\r\n'],
    ['a=fmtp:96 profile-level-id=42e01f\r\n', 'a=fmtp:96 profile-level-id=42e01f\r\n'],
    ['a=rtpmap:111 opus/48000/2\r\n', 'a=rtpmap:111 opus/48000/2\r\n'],
  ];
  for (const [input, want] of cases) assert.equal(optimizeOpusAudioInSdp(input), want, input);
  const sdp = 'v=0\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\na=fmtp:96 apt=95\r\n';
  assert.equal(optimizeOpusAudioInSdp(sdp).split('\r\n').length, sdp.split('\r\n').length);
  assert.equal(optimizeOpusAudioInSdp(optimizeOpusAudioInSdp(sdp)), optimizeOpusAudioInSdp(sdp), 'idempotent');
  for (const other of [null, undefined, 42, { sdp: 'x' }]) assert.equal(optimizeOpusAudioInSdp(other), other);
});

test('sdpOrigin: session id and version of the o= line, whatever the line ends; nothing without one', () => {
  const cases = [
    ['v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\n', '4611731400430051336 2'],
    ['v=0\no=- 4611731400430051336 3 IN IP4 127.0.0.1\n', '4611731400430051336 3'],
    ['v=0\r\ns=-\r\n', ''],
    ['a=x\r\nxo=- 1 2 IN IP4 0.0.0.0\r\n', ''],
    ['', ''],
    [undefined, ''],
    [{ sdp: 'o=- 1 2 IN IP4 0.0.0.0' }, ''],
  ];
  for (const [sdp, want] of cases) assert.equal(sdpOrigin(sdp), want, JSON.stringify(sdp));
});

test('H.264 first, both groups in reported order; nothing without H.264', () => {
  const codecs = [
    { mimeType: 'video/VP8' }, { mimeType: 'video/H264', id: 1 }, { mimeType: 'video/rtx' },
    { mimeType: 'VIDEO/h264', id: 2 }, { mimeType: 'video/AV1' },
  ];
  assert.deepEqual(orderH264First(codecs).map((c) => c.id ?? c.mimeType), [1, 2, 'video/VP8', 'video/rtx', 'video/AV1']);
  assert.equal(orderH264First([{ mimeType: 'video/VP8' }]), null);
  assert.equal(orderH264First(undefined), null);
});

test('screen sender bit rates by resolution and frame rate', () => {
  const cases = [[1080, 60, 3800000], [1440, 120, 3800000], [1080, 30, 2600000], [720, 60, 1800000], [480, 15, 1800000], [900, 30, 2500000]];
  for (const [res, fps, want] of cases) assert.equal(screenBitrate(res, fps), want, `${res}p${fps}`);
});

test('publishing rule: forced, stage, or more than three mesh links', () => {
  const cases = [
    [{ forced: false, channelType: 'voice', meshCount: 3 }, false],
    [{ forced: false, channelType: 'voice', meshCount: 4 }, true],
    [{ forced: true, channelType: 'voice', meshCount: 0 }, true],
    [{ forced: false, channelType: 'stage', meshCount: 0 }, true],
    [{ forced: false, channelType: 'dm', meshCount: 1 }, false],
  ];
  for (const [input, want] of cases) assert.equal(shouldPublish(input), want, JSON.stringify(input));
});

test('receiving rule: consumed once, own media skipped but native screen video previewed, a connected mesh link never doubled', () => {
  const p = (userId, kind, appData) => ({ producerId: 'p', userId, kind, appData });
  const cases = [
    [{ info: p('me', 'audio', { type: 'mic' }), selfId: 'me', forced: true }, 'skip'],
    [{ info: p('me', 'video', { type: 'cam' }), selfId: 'me', forced: true }, 'skip'],
    [{ info: p('me', 'audio', { type: 'screen-audio', nativeOpus: true }), selfId: 'me' }, 'skip'],
    [{ info: p('me', 'video', { type: 'screen', nativeH264: true }), selfId: 'me' }, 'preview'],
    [{ info: p('me', 'video', { type: 'screen' }), selfId: 'me', forced: true }, 'skip'],
    [{ info: p('bob', 'audio', { type: 'mic' }), selfId: 'me', meshState: 'connected' }, 'skip'],
    [{ info: p('bob', 'audio', { type: 'mic' }), selfId: 'me', meshState: 'connected', forced: true }, 'skip'],
    [{ info: p('bob', 'video', { type: 'cam' }), selfId: 'me', meshState: 'connected', forced: true }, 'skip'],
    [{ info: p('bob', 'audio', { type: 'screen-audio', nativeOpus: true }), selfId: 'me', meshState: 'connected', forced: true }, 'consume'],
    [{ info: p('bob', 'audio', { type: 'mic' }), selfId: 'me', meshState: 'disconnected', forced: true }, 'consume'],
    [{ info: p('bob', 'video', { type: 'screen', nativeH264: true }), selfId: 'me', meshState: 'connected' }, 'consume'],
    [{ info: p('bob', 'audio', { type: 'mic' }), selfId: 'me', meshState: 'failed' }, 'consume'],
    [{ info: p('bob', 'audio', { type: 'mic' }), selfId: 'me', meshState: undefined }, 'consume'],
    [{ info: p('bob', 'audio', { type: 'mic' }), selfId: 'me', forced: true, consumed: true }, 'skip'],
    [{ info: null, selfId: 'me' }, 'skip'],
  ];
  for (const [input, want] of cases) assert.equal(relayConsumeDecision(input), want, JSON.stringify(input));
});

test('stage audio only from speakers; video classification by stream', () => {
  const stage = { speakers: ['host'], raisedHands: [] };
  assert.equal(remoteAudioAllowed({ channelType: 'stage', stageState: stage, userId: 'host' }), true);
  assert.equal(remoteAudioAllowed({ channelType: 'stage', stageState: stage, userId: 'listener' }), false);
  assert.equal(remoteAudioAllowed({ channelType: 'voice', stageState: null, userId: 'x' }), true);
  const cases = [
    [{ knownRole: 'screen', peerSharing: false, hasLiveScreen: true, hasCamera: true }, 'screen'],
    [{ knownRole: 'camera', peerSharing: true, hasLiveScreen: false, hasCamera: true }, 'camera'],
    [{ peerSharing: true, hasLiveScreen: true, hasCamera: false }, 'camera'], // camera turned on during a share
    [{ peerSharing: true, hasLiveScreen: false, hasCamera: false }, 'screen'],
    [{ peerSharing: false, hasLiveScreen: false, hasCamera: true }, 'screen'],
    [{ peerSharing: false, hasLiveScreen: false, hasCamera: false }, 'camera'],
  ];
  for (const [input, want] of cases) assert.equal(classifyVideoStream(input), want, JSON.stringify(input));
});

test('grid layout: 1–5 people, one-to-one with one and two remotes, screen precedence, stage sections', () => {
  const ids = ['b', 'c', 'd', 'e'];
  const sizes = [[0, 'grid-1'], [1, 'grid-2'], [2, 'grid-4'], [3, 'grid-4'], [4, 'grid-many']];
  for (const [n, cls] of sizes) {
    const g = gridLayout({ selfId: 'a', remoteIds: ids.slice(0, n), channelId: 'ch1', channelType: 'voice' });
    assert.equal(g.gridClass, `call-video-grid ${cls}`, `${n + 1} people`);
    assert.deepEqual(g.cards, ['a', ...ids.slice(0, n)]);
  }
  const one = gridLayout({ selfId: 'a', remoteIds: ['b'], channelId: 'dm_call_1', channelType: 'dm', callPeerId: 'z' });
  assert.deepEqual([one.mode, one.peer], ['one-on-one', 'b']);
  const waiting = gridLayout({ selfId: 'a', remoteIds: [], channelId: 'dm_call_1', channelType: 'dm', callPeerId: 'z' });
  assert.deepEqual([waiting.mode, waiting.peer], ['one-on-one', 'z'], 'the call\'s own peer while ringing');
  const two = gridLayout({ selfId: 'a', remoteIds: ['b', 'c'], channelId: 'dm_call_1', channelType: 'dm', callPeerId: 'b' });
  assert.equal(two.gridClass, 'call-video-grid grid-4');
  const group = gridLayout({ selfId: 'a', remoteIds: ['b'], channelId: 'dm_call_grp_1', channelType: 'dm', callPeerId: 'g' });
  assert.equal(group.gridClass, 'call-video-grid grid-2');
  const stage = { speakers: ['c', 'a'], raisedHands: ['d'] };
  const screen = gridLayout({ selfId: 'a', remoteIds: ['b', 'c', 'a'], channelType: 'stage', stageState: stage, featured: { ownerId: 'b' } });
  assert.equal(screen.gridClass, 'call-video-grid has-screenshare');
  assert.deepEqual(screen.ribbon, ['a', 'b', 'c']);
  const st = gridLayout({ selfId: 'a', remoteIds: ['b', 'c', 'd'], channelType: 'stage', stageState: stage });
  assert.equal(st.gridClass, 'call-video-grid stage-mode');
  assert.deepEqual(st.speakers, ['c', 'a']);
  assert.deepEqual(st.audience, [{ id: 'b', handRaised: false }, { id: 'd', handRaised: true }]);
});

test('screen zoom cycle, clamps, labels, transforms and rotated pan', () => {
  let z = 1;
  const seen = [];
  for (let i = 0; i < 4; i++) {
    z = nextZoomStep(z);
    seen.push(zoomLabel(z));
  }
  assert.deepEqual(seen, ['1.8x', '2.4x', '1x', '1.8x']);
  assert.deepEqual([clampZoom(9), clampZoom(0.2), clampZoom(1.02), clampZoom(1.03), clampZoom('x')], [3.5, 1, 1, 1.03, 1]);
  assert.equal(zoomLabel(2), '2x');
  assert.equal(mediaTransform({ scale: 1, panX: 30, panY: 0, rotated: false }), '');
  assert.equal(mediaTransform({ scale: 1, panX: 0, panY: 0, rotated: true }), 'rotate(90deg)');
  assert.equal(mediaTransform({ scale: 2, panX: 900, panY: -20, rotated: true }), 'rotate(90deg) translate(450px, -20px) scale(2)');
  assert.deepEqual(panDelta(10, 5, false), { x: 10, y: 5 });
  assert.deepEqual(panDelta(10, 5, true), { x: 5, y: -10 });
});

test('stage controls by role', () => {
  const cases = [
    [{ inStage: false }, { mic: true, camera: true, screen: true, raiseHand: false, requests: false }],
    [{ inStage: true, isSpeaker: true, isHost: false }, { mic: true, camera: true, screen: true, raiseHand: false, requests: false }],
    [{ inStage: true, isSpeaker: false, handRaised: true }, { mic: false, camera: false, screen: false, raiseHand: true, handRaised: true, requests: false }],
    [{ inStage: true, isSpeaker: true, isHost: true, raisedCount: 2 }, { raiseHand: false, requests: true, badge: 2 }],
    [{ inStage: true, isSpeaker: false, isHost: true, raisedCount: 0 }, { raiseHand: true, requests: true, badge: 0 }],
  ];
  for (const [input, want] of cases) {
    const got = stageControls(input);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${JSON.stringify(input)} ${k}`);
  }
});

test('banner counts and ring texts', () => {
  assert.deepEqual(activeCallTexts(['a']), { count: 1, button: 'Join Call (1)', banner: '📞 Voice call in progress (1 participant)' });
  assert.equal(activeCallTexts(['a', 'b']).banner, '📞 Voice call in progress (2 participants)');
  assert.equal(activeCallTexts(undefined).count, 1);
  const cases = [
    [{ isGroup: true, hasVideo: true, username: 'ann', groupName: 'Pals' }, ['Pals', 'Incoming group video call from @ann...', '📞 Incoming Group Call: Pals', 'Incoming video call. Click to answer!']],
    [{ isGroup: true, hasVideo: false, username: 'ann', groupName: '' }, ['Group Call', 'Incoming group voice call from @ann...', '📞 Incoming Group Call: Group', 'Incoming voice call. Click to answer!']],
    [{ isGroup: false, hasVideo: true, username: 'ann' }, ['ann', 'Incoming video call...', '📞 Incoming Call from @ann', 'Incoming video call. Click to answer!']],
    [{ isGroup: false, hasVideo: false, username: 'ann' }, ['ann', 'Incoming voice call...', '📞 Incoming Call from @ann', 'Incoming voice call. Click to answer!']],
  ];
  for (const [input, want] of cases) {
    const t = ringTexts(input);
    assert.deepEqual([t.title, t.line, t.notificationTitle, t.notificationBody], want);
  }
});

test('server banner: the first voice channel in category and channel order with online members; stages not counted', () => {
  const ch = (id, type = 'voice') => ({ id, name: `n-${id}`, type });
  const server = {
    categories: [
      { channels: [ch('t1', 'text'), ch('st', 'stage'), ch('v1')] },
      { channels: [ch('v2'), ch('v3')] },
    ],
  };
  const acc = (id, currentVoice) => ({ id, currentVoice });
  const online = (ids) => (id) => ids.includes(id);
  const cases = [
    [[], [], null],
    [[acc('a', 'st'), acc('b', 'st')], ['a', 'b'], null],
    [[acc('a', 'v3'), acc('b', 'v2')], ['a', 'b'], ['v2', 1]],
    [[acc('a', 'v3'), acc('b', 'v2')], ['a'], ['v3', 1]],
    [[acc('a', 'v1'), acc('b', 'v2'), acc(3, 'v1')], ['a', '3', 'b'], ['v1', 2]],
    [[acc('a', null), { currentVoice: 'v1' }, null], ['a'], null],
  ];
  for (const [accounts, live, want] of cases) {
    const got = activeVoiceChannel(server, accounts, online(live));
    assert.deepEqual(got && [got.channel.id, got.count], want, JSON.stringify(accounts));
  }
  assert.equal(activeVoiceChannel(server, [acc('a', 'v2'), acc('b', 'v2')], () => true).text, '🔊 n-v2 active (2 in voice)');
  assert.equal(activeVoiceChannel(null, [], () => true), null);
  assert.equal(activeVoiceChannel({ categories: 'x' }, [], () => true), null);
});

test('conversation call ids: any "dm_call_" or "dm_group_call_" id; one-to-one without "grp_"', () => {
  const cases = [
    ['dm_call_1_ab', true, true],
    ['dm_call_grp_1_ab', true, false],
    ['dm_group_call_1', true, false],
    ['ch-voice', false, false],
    [undefined, false, false],
  ];
  for (const [id, isDm, oneToOne] of cases) assert.deepEqual([isDmCallChannel(id), isOneToOneCall(id)], [isDm, oneToOne], String(id));
});

test('event start default: one hour ahead on the hour, across day, month and year ends', () => {
  const cases = [
    [new Date(2026, 4, 12, 9, 41), '2026-05-12T10:00'],
    [new Date(2026, 4, 12, 23, 5), '2026-05-13T00:00'],
    [new Date(2026, 0, 31, 23, 59), '2026-02-01T00:00'],
    [new Date(2026, 1, 28, 23, 0), '2026-03-01T00:00'],
    [new Date(2026, 11, 31, 23, 30), '2027-01-01T00:00'],
  ];
  for (const [now, want] of cases) assert.equal(defaultEventStart(now), want, now.toString());
  assert.equal(eventStartInstant({ startsAt: 1780000000000, startTime: '2026-01-01T10:00' }).getTime(), 1780000000000);
  assert.equal(eventStartInstant({ startTime: '2026-01-01T10:00' }).getHours(), 10);
  for (const junk of ['soon', '"><img src=x onerror=window.__pwned=9>', 'Sept 9', '2026-02-30T10:00', '2026-01-01T10:00Z', 2026]) {
    assert.equal(eventStartInstant({ startTime: junk }), null, String(junk));
  }
});

test('speaking detection on a fake analyser: starts on the first loud tick, ends 350 ms after the last', () => {
  let now = 0;
  const timers = [];
  const setTimer = (fn, ms) => {
    const t = { at: now + ms, fn, live: true };
    timers.push(t);
    return t;
  };
  const clearTimer = (t) => {
    t.live = false;
  };
  const advance = (ms) => {
    const end = now + ms;
    for (const t of timers) if (t.live && t.at <= end) {
      now = t.at;
      t.live = false;
      t.fn();
    }
    now = end;
  };
  const changes = [];
  const d = createSpeakingDetector({ onChange: (v) => changes.push([now, v]), setTimer, clearTimer });
  const quiet = new Uint8Array(128).fill(15);
  const loud = new Uint8Array(128).fill(40);
  assert.equal(meanLevel(quiet), 15);
  const ticks = [quiet, loud, loud, quiet, quiet, quiet, quiet, quiet];
  for (const bins of ticks) {
    d.tick(bins);
    advance(90);
  }
  // Loud at 90 and 180; silent 350 ms after the last loud tick.
  assert.deepEqual(changes, [[90, true], [530, false]]);
  // Nothing while quiet; a stopped detector fires no more.
  d.tick(loud);
  d.stop();
  advance(1000);
  assert.deepEqual(changes.at(-1), [720, true]);
});
