// Acknowledgement helpers and listener binders on real sockets against the test server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { start } from '../server/index.mjs';
import {
  bindPhase3And4SocketListeners, bindCoBrowseSocketListeners, bindSpotifyPartySocketListeners,
  relayRequest, emitWithTimeout, emitCommand, ackErrorText, queryState,
  markSignedIn, markSignedOut, isSignedIn, whenSignedIn, NO_ANSWER,
} from '../../web/src/core/events.js';
import { state } from '../../web/src/core/state.js';
import { provideFeature, extendFeature, callFeature } from '../../web/src/core/hooks.js';

let server;
before(async () => {
  server = await start({ port: 0, recordEvents: true });
});
after(() => server.close());

const open = () =>
  new Promise((resolve) => {
    const s = connect(server.url, { transports: ['websocket'], reconnection: false });
    s.on('connect', () => resolve(s));
  });

test('each feature binder binds once per socket, and again on a new socket', async () => {
  const binders = [
    [bindPhase3And4SocketListeners, 'poll-updated', '_phase34Bound'],
    [bindCoBrowseSocketListeners, 'cobrowse-started', '_coBrowseBound'],
    [bindSpotifyPartySocketListeners, 'spotify-party-synced', '_spotifyPartyBound'],
  ];
  const first = await open();
  const second = await open();
  try {
    for (const [bind, event, mark] of binders) {
      assert.equal(bind(null), false, 'no socket: nothing bound');
      assert.equal(bind(first), true);
      assert.equal(bind(first), false);
      assert.equal(bind(first), false);
      assert.equal(first.listeners(event).length, 1, `${event} once on the first socket`);
      assert.equal(first[mark], true);
      assert.equal(bind(second), true);
      assert.equal(second.listeners(event).length, 1, `${event} once on the new socket`);
    }
  } finally {
    first.close();
    second.close();
  }
});

test('bound events reach a feature only when it exists', async () => {
  const s = await open();
  try {
    bindPhase3And4SocketListeners(s);
    const seen = [];
    // Before the feature exists the event is ignored without error.
    s.listeners('member-level-up')[0]({ level: 1 });
    provideFeature('onMemberLevelUp', (p) => seen.push(p));
    s.listeners('member-level-up')[0]({ level: 2 });
    assert.deepEqual(seen, [{ level: 2 }]);
  } finally {
    s.close();
  }
});

test('a shared page-start hook runs every part in order, also after a part that throws', () => {
  const ran = [];
  extendFeature('testSharedHook', () => ran.push('webhooks'));
  extendFeature('testSharedHook', () => {
    ran.push('arcade');
    throw new Error('arcade failed');
  });
  extendFeature('testSharedHook', () => ran.push('soundboard'));
  assert.throws(() => callFeature('testSharedHook'), /arcade failed/);
  assert.deepEqual(ran, ['webhooks', 'arcade', 'soundboard']);
});

test('relay request and searches refuse a disconnected socket without emitting', async () => {
  const s = await open();
  s.close();
  server.controls.clearEmitted();
  await assert.rejects(relayRequest('sfu-get-rtp-capabilities', {}, s), /Socket disconnected/);
  await assert.rejects(relayRequest('sfu-get-rtp-capabilities', {}, null), /Socket disconnected/);
  await assert.rejects(emitWithTimeout('watch-party-search', { q: 'x' }, 8000, s), /Socket disconnected/);
  assert.equal(server.controls.emitted().length, 0);
});

test('acknowledgement forms against a server that answers them', { timeout: 20000 }, async () => {
  server.io.on('connection', (sock) => {
    sock.on('t-relay', (p, ack) => ack(p.fail ? { error: 'relay refused' } : { ok: 1 }));
    sock.on('t-command', (p, ack) => ack(p.fail ? { success: false } : { success: true, results: [1] }));
    sock.on('t-query', (p, ack) => ack(p.none ? undefined : { channelId: 'c1' }));
    sock.on('t-silent', () => {});
    sock.on('t-late', (p, ack) => setTimeout(() => ack({ success: true, late: true }), 300));
  });
  const s = await open();
  // Only signed-in sockets may send other events.
  await new Promise((resolve) => {
    s.once('auth-success', resolve);
    s.emit('auth-register', { username: 'acker', password: 'secret1' });
  });
  try {
    assert.deepEqual(await relayRequest('t-relay', {}, s), { ok: 1 });
    await assert.rejects(relayRequest('t-relay', { fail: true }, s), /relay refused/);
    const okAnswer = await emitCommand('t-command', {}, s);
    assert.deepEqual(okAnswer, { success: true, results: [1] });
    const failed = await emitCommand('t-command', { fail: true }, s);
    assert.equal(ackErrorText(failed, 'Failed to leave server.'), 'Failed to leave server.');
    assert.equal(ackErrorText({ success: false, error: 'Not allowed' }, 'x'), 'Not allowed');
    assert.deepEqual(await queryState('t-query', {}, s), { channelId: 'c1' });
    assert.equal(await queryState('t-query', { none: true }, s), null);
    await assert.rejects(emitWithTimeout('t-silent', {}, 200, s), /timeout/);
    // A bounded command: no answer within the bound, and the late one goes to onLate.
    const late = [];
    let gotLate;
    const lateSeen = new Promise((resolve) => {
      gotLate = resolve;
    });
    const bounded = await emitCommand('t-late', {}, s, { timeoutMs: 50, onLate: (a) => gotLate(late.push(a)) });
    assert.equal(bounded, NO_ANSWER);
    await lateSeen;
    assert.deepEqual(late, [{ success: true, late: true }]);
    assert.deepEqual(await emitCommand('t-late', {}, s, { timeoutMs: 5000 }), { success: true, late: true });
  } finally {
    s.close();
  }
});

test('the sign-in of the current connection: waited for within a bound, lost with the connection', async () => {
  const s = await open();
  const before = state.socket;
  state.socket = s;
  try {
    assert.equal(isSignedIn(), false);
    assert.equal(await whenSignedIn(30), false, 'no sign-in within the bound');
    const waiting = whenSignedIn(5000);
    markSignedIn(s);
    assert.equal(await waiting, true);
    assert.equal(isSignedIn(), true);
    assert.equal(await whenSignedIn(10), true, 'signed in: at once');
    // Another socket's sign-out changes nothing; this one's does.
    markSignedOut({});
    assert.equal(isSignedIn(), true);
    markSignedOut(s);
    assert.equal(isSignedIn(), false);
    markSignedIn(s);
    s.close();
    assert.equal(isSignedIn(), false, 'a closed connection is not signed in');
  } finally {
    state.socket = before;
    s.close();
  }
});
