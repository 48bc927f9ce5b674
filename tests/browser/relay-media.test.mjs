// Media through the real relay: one page sends its fake camera and microphone
// into the test server's relay, a second page consumes both, and the receiver
// decodes audio and video that the relay counted on the way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './helpers.mjs';
import { openMediaBrowser, openProbePage, waitForValue } from './call-helpers.mjs';

let server;
let sender;
let receiver;

before(async () => {
  server = await startServer();
  sender = await openMediaBrowser(server, { tone: 440 });
  receiver = await openMediaBrowser(server, { tone: 660 });
});
after(async () => {
  await sender?.close();
  await receiver?.close();
  await server?.close();
});

test('a sender\'s camera and microphone reach a receiver through the relay, decoded', async () => {
  const c = server.controls;
  const alice = await c.createUser({ username: 'alice', password: 'secret12' });
  const bob = await c.createUser({ username: 'bob', password: 'secret12' });
  const srv = c.createServer(alice.id, { name: 'Relay' });
  c.addMember(srv.id, bob.id);
  const voice = srv.categories[1].channels[0];

  const a = await openProbePage(sender, server);
  const b = await openProbePage(receiver, server);
  await a.evaluate(async ([s, ch]) => {
    await probe.signIn('alice', 'secret12');
    await probe.join(s, ch);
  }, [srv.id, voice.id]);
  await b.evaluate(async ([s, ch, me]) => {
    await probe.signIn('bob', 'secret12');
    probe.state.userId = me;
    await probe.join(s, ch);
    await probe.receiveMedia();
  }, [srv.id, voice.id, bob.id]);
  await a.evaluate(() => probe.sendMedia());

  const got = await waitForValue(b, async () => {
    const r = await probe.received();
    return r.videoFrames >= 20 && r.audioPackets >= 50 && r.audioSamples > 0 ? r : null;
  });
  assert.ok(got.painted > 0, 'the video element painted frames');

  const room = c.relayRoom(voice.id);
  assert.deepEqual(room.producers.map((p) => [p.userId, p.kind, p.appData.type]).sort(), [[alice.id, 'audio', 'mic'], [alice.id, 'video', 'cam']]);
  assert.equal(room.consumers.filter((x) => x.userId === bob.id).length, 2);
  const stats = await c.relayStats(voice.id);
  for (const n of Object.values(stats.producers)) assert.ok(n > 0, 'the relay received packets from every producer');
  for (const n of Object.values(stats.consumers)) assert.ok(n > 0, 'the relay sent packets to every consumer');

  // Leaving closes the member's transports; the other side hears the producers close.
  const closed = b.evaluate(() => new Promise((res) => {
    const seen = [];
    probe.state.socket.on('sfu-producer-closed', (p) => { seen.push(p.producerId); if (seen.length === 2) res(seen); });
  }));
  await a.evaluate(() => probe.state.socket.emit('leave-voice'));
  assert.equal((await closed).length, 2);
  assert.deepEqual(c.relayRoom(voice.id).producers, []);
});
