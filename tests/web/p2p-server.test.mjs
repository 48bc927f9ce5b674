// The test chat server's relay of peer-to-peer transfer signals, driven by
// real socket.io clients: sender and sending socket come from the session,
// signals pass only between the sender of the offering message and users who
// can see it, a target socket counts only when it is the target user's, and
// malformed signals are dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { next, noneBefore, settle, serverSuite, createServer, join } from './socket-clients.mjs';

let server;
const { user, secondSocket } = serverSuite((started) => {
  server = started;
});

const signal = (from, payload) => from.socket.emit('p2p-file-signal', payload);
const relayed = (socket) => next(socket, 'p2p-file-signal');

// Alice offers a file in her server's first channel; Bob and Dan are members, Carol is not.
async function setting() {
  const [a, b, c, d] = [await user('alice'), await user('bob'), await user('carol'), await user('dan')];
  const srv = await createServer(a, 'Files');
  for (const u of [b, d]) assert.equal((await join(u, srv.inviteCode)).event, 'server-joined');
  const channelId = srv.categories[0].channels[0].id;
  const transferId = 'p2p_1700000000000_abc1234';
  const posted = next(a.socket, 'new-message');
  a.socket.emit('send-message', { serverId: srv.id, channelId, text: '', p2pFile: { transferId, name: 'big.zip', size: 10, type: 'application/zip' } });
  const msg = (await posted).payload;
  assert.deepEqual([msg.p2pFile.transferId, msg.p2pFile.senderId, msg.p2pFile.senderSocketId], [transferId, a.id, a.socket.id]);
  return { a, b, c, d, srv, channelId, transferId };
}

test('signals pass between the sender and a member, with the sending side taken from the session', async () => {
  const { a, b, transferId } = await setting();
  const atA = relayed(a.socket);
  signal(b, { targetId: a.id, targetSocketId: a.socket.id, transferId, type: 'offer', data: { type: 'offer', sdp: 'v=0' }, senderId: 'usr_forged', senderSocketId: 'forged' });
  assert.deepEqual((await atA).payload, { senderId: b.id, senderSocketId: b.socket.id, transferId, type: 'offer', data: { type: 'offer', sdp: 'v=0' } });
  const atB = relayed(b.socket);
  signal(a, { targetId: b.id, targetSocketId: b.socket.id, transferId, type: 'error', data: 'This file is no longer available in the sender session.' });
  assert.deepEqual((await atB).payload, { senderId: a.id, senderSocketId: a.socket.id, transferId, type: 'error', data: 'This file is no longer available in the sender session.' });
});

test('a target socket counts only when it belongs to the target user', async () => {
  const { a, b, c, transferId } = await setting();
  const a2 = await secondSocket(a);
  // Aimed at Alice's second window: only that one gets it.
  const second = next(a2, 'p2p-file-signal');
  signal(b, { targetId: a.id, targetSocketId: a2.id, transferId, type: 'ice', data: { candidate: '' } });
  assert.equal((await second).event, 'p2p-file-signal');
  await noneBefore(a.socket, ['p2p-file-signal']);
  // Aimed at Carol's socket in Alice's name: it goes to Alice's windows, never to Carol.
  const first = next(a.socket, 'p2p-file-signal');
  const again = next(a2, 'p2p-file-signal');
  signal(b, { targetId: a.id, targetSocketId: c.socket.id, transferId, type: 'ice', data: { candidate: '' } });
  assert.deepEqual([(await first).event, (await again).event], ['p2p-file-signal', 'p2p-file-signal']);
  await noneBefore(c.socket, ['p2p-file-signal']);
});

test('outsiders, strangers to the sender, reposted ids and malformed signals are dropped', async () => {
  const { a, b, c, d, srv, channelId, transferId } = await setting();
  // Bob posts a message claiming Alice's transfer id: the offer stays Alice's.
  b.socket.emit('send-message', { serverId: srv.id, channelId, text: '', p2pFile: { transferId, name: 'mine.zip', size: 1, type: '' } });
  await next(d.socket, 'new-message');
  const ok = { targetId: a.id, targetSocketId: null, transferId, type: 'offer', data: { type: 'offer', sdp: 'v=0' } };
  const cases = [
    [c, ok, a, 'Carol cannot see the message'],
    [c, { ...ok, targetId: b.id }, b, 'neither side is the sender'],
    [d, { ...ok, targetId: b.id }, b, 'a member to a member who is not the sender'],
    [b, { ...ok, targetId: d.id }, d, 'the reposted id still belongs to Alice'],
    [b, { ...ok, transferId: 'p2p_1700000000000_zzz9999' }, a, 'no message offers it'],
    [b, { ...ok, transferId: 'p2p_1_../../x' }, a, 'not a transfer id'],
    [b, { ...ok, type: 'bye' }, a, 'unknown type'],
    [b, { ...ok, data: 'x'.repeat(64 * 1024 + 1) }, a, 'data above 64 KiB'],
    [a, { ...ok, targetId: a.id }, a, 'to oneself'],
    [b, null, a, 'no payload'],
  ];
  for (const [from, payload] of cases) signal(from, payload);
  // Once every sender's signals are handled, nothing may have reached a target.
  for (const u of [a, b, c, d]) await settle(u);
  for (const [, , target, why] of cases) {
    try {
      await noneBefore(target.socket, ['p2p-file-signal']);
    } catch (err) {
      throw new Error(`relayed although ${why}`, { cause: err });
    }
  }
  // The limit is on the data: 64 KiB passes.
  const atA = relayed(a.socket);
  signal(b, { ...ok, data: 'x'.repeat(64 * 1024 - 2) });
  assert.equal((await atA).payload.senderId, b.id);
});

test('a transfer offered in a direct conversation passes only between its two members', async () => {
  const [a, b, c] = [await user('alice'), await user('bob'), await user('carol')];
  const transferId = 'p2p_1700000000001_dmfile1';
  const posted = next(a.socket, 'new-dm');
  a.socket.emit('send-dm', { targetId: b.id, text: '', p2pFile: { transferId, name: 'x.zip', size: 1, type: '' } });
  assert.equal((await posted).event, 'new-dm');
  const atA = relayed(a.socket);
  signal(b, { targetId: a.id, targetSocketId: null, transferId, type: 'offer', data: { type: 'offer', sdp: 'v=0' } });
  assert.equal((await atA).payload.senderId, b.id);
  signal(c, { targetId: a.id, targetSocketId: null, transferId, type: 'offer', data: { type: 'offer', sdp: 'v=0' } });
  await settle(c);
  await noneBefore(a.socket, ['p2p-file-signal']);
});
