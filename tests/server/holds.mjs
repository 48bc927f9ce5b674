// Held answers: a test may hold back the server's answers of one event (to
// one user, or matching a test) and release them later, in order, to see how
// a client copes with a slow answer. Features send such answers through
// ctx.deliver instead of emitting them directly.

export function installHolds(ctx) {
  ctx.holds = [];
  ctx.resetHooks.push(() => {
    ctx.holds.length = 0;
  });

  // Sends `event` with `payload` through `emitter` (a socket or a room), or
  // queues it when a hold covers it.
  ctx.deliver = (emitter, userId, event, payload) => {
    const hold = ctx.holds.find((h) => h.event === event && (!h.userId || h.userId === userId) && h.match(payload));
    if (hold) hold.queue.push(() => emitter.emit(event, payload));
    else emitter.emit(event, payload);
  };
}

export function holdControls(ctx) {
  return {
    /**
     * Holds back every answer of `event` (to `userId` when given, matching
     * `match(payload)` when given) until release(); answers { release, held }.
     */
    hold(event, { userId = null, match = () => true } = {}) {
      const hold = { event, userId, match, queue: [] };
      ctx.holds.push(hold);
      return {
        held: () => hold.queue.length,
        release() {
          const i = ctx.holds.indexOf(hold);
          if (i >= 0) ctx.holds.splice(i, 1);
          for (const send of hold.queue.splice(0)) send();
        },
      };
    },
  };
}
