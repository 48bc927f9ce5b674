// The relay's signalling: the seven sfu-* requests of a call room, each
// answered by acknowledgement ({ error } on failure), producers announced to
// every member (the producer included), and everything of a member closed
// when it leaves or its socket drops. On a stage only speakers produce.
import { createRelay } from '../relay.mjs';

const PRODUCER_TYPES = new Set(['mic', 'cam', 'screen', 'screen-audio']);
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

export const SFU_REQUESTS = Object.freeze([
  'sfu-get-rtp-capabilities', 'sfu-create-transport', 'sfu-connect-transport', 'sfu-produce',
  'sfu-get-producers', 'sfu-consume',
]);

export function install(ctx) {
  const { calls } = ctx;
  const relay = createRelay();
  ctx.relay = relay;

  // Per call room: transports, producers and consumers, each with its owner.
  const rooms = new Map(); // channel id -> { transports, producers, consumers }
  // Test controls: requests of a user failed with an error text, or left unanswered.
  const rules = new Map(); // `${userId}|${event}` or `${userId}|*` -> { mode, error }

  const roomState = (channelId) => {
    let r = rooms.get(channelId);
    if (!r) {
      r = { transports: new Map(), producers: new Map(), consumers: new Map() };
      rooms.set(channelId, r);
    }
    return r;
  };

  const producerInfo = (p) => ({ producerId: p.producer.id, userId: p.userId, kind: p.producer.kind, appData: { ...p.appData } });

  function closeProducer(channelId, producerId, announce = true) {
    const r = rooms.get(channelId);
    const p = r && r.producers.get(producerId);
    if (!p) return;
    r.producers.delete(producerId);
    try {
      p.producer.close();
    } catch {
      /* closed with its transport */
    }
    const room = calls.rooms.get(channelId);
    if (announce && room) calls.emitToMembers(room, 'sfu-producer-closed', { producerId, userId: p.userId });
  }

  // Files a producer of a member and announces it to every member, the producer included.
  function addProducer(channelId, entry) {
    const { producer } = entry;
    roomState(channelId).producers.set(producer.id, entry);
    producer.on('transportclose', () => closeProducer(channelId, producer.id));
    const room = calls.rooms.get(channelId);
    if (room) calls.emitToMembers(room, 'sfu-new-producer', producerInfo(entry));
  }

  function closeProducersOf(channelId, userId, filter = () => true) {
    const r = rooms.get(channelId);
    if (!r) return;
    for (const [id, p] of [...r.producers]) if (p.userId === userId && filter(p)) closeProducer(channelId, id);
  }

  function closeTransportsOf(channelId, userId, direction = null) {
    const r = rooms.get(channelId);
    if (!r) return;
    closeProducersOf(channelId, userId, (p) => !direction || r.transports.get(p.transportId)?.direction === direction);
    for (const [id, t] of [...r.transports]) {
      if (t.userId !== userId || (direction && t.direction !== direction)) continue;
      r.transports.delete(id);
      for (const [cid, c] of [...r.consumers]) if (c.transportId === id) r.consumers.delete(cid);
      try {
        t.transport.close();
      } catch {
        /* already closed */
      }
    }
  }
  ctx.closeRelayOf = (userId, channelId = calls.userRoom.get(userId)) => {
    if (channelId) closeTransportsOf(channelId, userId);
  };

  calls.leaveHooks.push((room, userId) => closeTransportsOf(room.id, userId));
  calls.dropHooks.push((room, userId) => closeTransportsOf(room.id, userId));
  calls.emptyHooks.push((room) => {
    rooms.delete(room.id);
    relay.closeRoom(room.id);
  });
  // A member moved off a stage keeps nothing it produced.
  ctx.stopProducing = (channelId, userId) => closeProducersOf(channelId, userId);

  ctx.resetHooks.push(() => {
    for (const id of [...rooms.keys()]) relay.closeRoom(id);
    rooms.clear();
    rules.clear();
  });
  ctx.onClose.push(() => relay.close());

  // Each handler answers a record; errors thrown become { error }.
  const handlers = {
    async 'sfu-get-rtp-capabilities'(userId, p) {
      const router = await relay.router(p.channelId);
      return { rtpCapabilities: router.rtpCapabilities };
    },

    async 'sfu-create-transport'(userId, p) {
      const direction = p.direction === 'send' || p.direction === 'recv' ? p.direction : null;
      if (!direction) throw new Error('Transport direction must be "send" or "recv".');
      // One transport per direction and member: a new one replaces the old.
      closeTransportsOf(p.channelId, userId, direction);
      const transport = await relay.createWebRtcTransport(p.channelId);
      if (!calls.inRoom(userId, p.channelId)) {
        transport.close();
        throw new Error('You are not in this call.');
      }
      roomState(p.channelId).transports.set(transport.id, { transport, userId, direction });
      return {
        id: transport.id,
        iceParameters: transport.iceParameters,
        iceCandidates: transport.iceCandidates,
        dtlsParameters: transport.dtlsParameters,
      };
    },

    async 'sfu-connect-transport'(userId, p) {
      const t = ownTransport(userId, p.channelId, p.transportId);
      if (!isObj(p.dtlsParameters)) throw new Error('DTLS parameters are missing.');
      await t.transport.connect({ dtlsParameters: p.dtlsParameters });
      return {};
    },

    async 'sfu-produce'(userId, p) {
      const t = ownTransport(userId, p.channelId, p.transportId);
      if (t.direction !== 'send') throw new Error('That transport does not send.');
      const room = calls.rooms.get(p.channelId);
      if (room && room.stage && !room.stage.speakers.includes(userId)) throw new Error('Only speakers can send media on a stage.');
      if (p.kind !== 'audio' && p.kind !== 'video') throw new Error('Media kind must be "audio" or "video".');
      if (!isObj(p.rtpParameters)) throw new Error('RTP parameters are missing.');
      const given = isObj(p.appData) ? p.appData : {};
      // The page names its stream; only the server's own ingest marks native desktop streams.
      const type = PRODUCER_TYPES.has(given.type) ? given.type : p.kind === 'audio' ? 'mic' : 'cam';
      const appData = { type };
      const producer = await t.transport.produce({ kind: p.kind, rtpParameters: p.rtpParameters, appData });
      addProducer(p.channelId, { producer, userId, transportId: t.transport.id, appData });
      return { id: producer.id };
    },

    async 'sfu-get-producers'(userId, p) {
      const r = rooms.get(p.channelId);
      return { producers: r ? [...r.producers.values()].map(producerInfo) : [] };
    },

    async 'sfu-consume'(userId, p) {
      const t = ownTransport(userId, p.channelId, p.transportId);
      if (t.direction !== 'recv') throw new Error('That transport does not receive.');
      const r = rooms.get(p.channelId);
      const prod = r && r.producers.get(p.producerId);
      if (!prod) throw new Error('That producer is gone.');
      const router = await relay.router(p.channelId);
      if (!isObj(p.rtpCapabilities) || !router.canConsume({ producerId: prod.producer.id, rtpCapabilities: p.rtpCapabilities })) {
        throw new Error('Cannot consume that producer with these capabilities.');
      }
      // Consumers run from the start (the page sends no resume); video asks for a key frame at once.
      const consumer = await t.transport.consume({ producerId: prod.producer.id, rtpCapabilities: p.rtpCapabilities, paused: false });
      r.consumers.set(consumer.id, { consumer, userId, transportId: t.transport.id });
      consumer.on('producerclose', () => r.consumers.delete(consumer.id));
      consumer.on('transportclose', () => r.consumers.delete(consumer.id));
      if (consumer.kind === 'video') consumer.requestKeyFrame().catch(() => {});
      return { id: consumer.id, producerId: prod.producer.id, kind: consumer.kind, rtpParameters: consumer.rtpParameters, appData: { ...prod.appData, userId: prod.userId } };
    },
  };

  function ownTransport(userId, channelId, transportId) {
    const r = rooms.get(channelId);
    const t = r && typeof transportId === 'string' ? r.transports.get(transportId) : null;
    if (!t) throw new Error('That transport is gone.');
    if (t.userId !== userId) throw new Error('That transport is not yours.');
    return t;
  }

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;

    for (const [event, handler] of Object.entries(handlers)) {
      socket.on(event, async (payload, ack) => {
        const answer = typeof ack === 'function' ? ack : () => {};
        const userId = me();
        const rule = rules.get(`${userId}|${event}`) || rules.get(`${userId}|*`);
        if (rule && rule.mode === 'silence') return;
        if (rule && rule.mode === 'fail') return answer({ error: rule.error });
        const p = isObj(payload) ? payload : {};
        // Checked at this moment: a member who lost the right to be there is out.
        if (typeof p.channelId !== 'string' || !calls.inRoom(userId, p.channelId) || !calls.stillAllowed(userId)) {
          return answer({ error: 'You are not in this call.' });
        }
        try {
          answer(await handler(userId, p));
        } catch (err) {
          answer({ error: String((err && err.message) || err) });
        }
      });
    }

    socket.on('sfu-close-producer', (payload) => {
      const p = isObj(payload) ? payload : {};
      const userId = me();
      if (typeof p.channelId !== 'string' || !calls.inRoom(userId, p.channelId) || !calls.stillAllowed(userId)) return;
      const r = rooms.get(p.channelId);
      const prod = r && r.producers.get(p.producerId);
      if (!prod || prod.userId !== userId) return;
      closeProducer(p.channelId, p.producerId);
    });
  });

  ctx.sfu = {
    rooms,
    rules,
    addProducer,
    closeProducer,
    closeProducersOf,
    closeTransportsOf,
    producerInfo,
  };
}

// Test controls of the relay.
export function sfuControls(ctx) {
  return {
    // The next sfu-* requests of a user (one event, or every one with '*') answer { error }.
    failSfu(userId, event = '*', error = 'Relay unavailable') {
      ctx.sfu.rules.set(`${userId}|${event}`, { mode: 'fail', error });
    },
    // ... or get no answer at all.
    silenceSfu(userId, event = '*') {
      ctx.sfu.rules.set(`${userId}|${event}`, { mode: 'silence' });
    },
    clearSfuRules() {
      ctx.sfu.rules.clear();
    },
    closeProducersOf(userId, channelId = ctx.calls.userRoom.get(userId)) {
      if (channelId) ctx.sfu.closeProducersOf(channelId, userId);
    },
    closeTransportsOf(userId, channelId = ctx.calls.userRoom.get(userId)) {
      if (channelId) ctx.sfu.closeTransportsOf(channelId, userId);
    },
    // A room's relay state as plain data.
    relayRoom(channelId) {
      const r = ctx.sfu.rooms.get(channelId);
      if (!r) return { transports: [], producers: [], consumers: [] };
      return {
        transports: [...r.transports.values()].map((t) => ({ id: t.transport.id, userId: t.userId, direction: t.direction })),
        producers: [...r.producers.values()].map(ctx.sfu.producerInfo),
        consumers: [...r.consumers.values()].map((c) => ({ id: c.consumer.id, userId: c.userId, producerId: c.consumer.producerId, kind: c.consumer.kind })),
      };
    },
    // Packet counts the relay saw for a room: per producer (received) and per consumer (sent).
    async relayStats(channelId) {
      const r = ctx.sfu.rooms.get(channelId);
      const out = { producers: {}, consumers: {} };
      if (!r) return out;
      for (const [id, p] of r.producers) {
        const stats = await p.producer.getStats().catch(() => []);
        out.producers[id] = stats.reduce((n, s) => n + (Number(s.packetCount) || 0), 0);
      }
      for (const [id, c] of r.consumers) {
        const stats = await c.consumer.getStats().catch(() => []);
        out.consumers[id] = stats.filter((s) => s.type === 'outbound-rtp').reduce((n, s) => n + (Number(s.packetCount) || 0), 0);
      }
      return out;
    },
  };
}
