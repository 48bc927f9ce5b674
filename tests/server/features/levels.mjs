// Experience points: every accepted channel message earns XP in its server;
// messages carry their author's level and XP, level-ups are announced to the
// server, and members can ask for the server's leaderboard.
import { isMember, canViewChannel, findChannel } from '../permissions.mjs';

export const XP_PER_MESSAGE = 10;
const LEADERBOARD_SIZE = 50;

// Level 1 from the start; level n + 1 needs 50·n² XP.
export const levelForXp = (xp) => 1 + Math.floor(Math.sqrt(Math.max(0, Number(xp) || 0) / 50));

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

export function install(ctx) {
  const { store } = ctx;
  // server id -> Map(user id -> { xp, messages })
  const levels = new Map();
  ctx.resetHooks.push(() => levels.clear());

  const entryOf = (serverId, userId) => {
    if (!levels.has(serverId)) levels.set(serverId, new Map());
    const map = levels.get(serverId);
    if (!map.has(userId)) map.set(userId, { xp: 0, messages: 0 });
    return map.get(userId);
  };

  ctx.levels = {
    set(serverId, userId, xp, messages) {
      const e = entryOf(serverId, userId);
      e.xp = Math.max(0, Math.floor(Number(xp) || 0));
      if (messages !== undefined) e.messages = Math.max(0, Math.floor(Number(messages) || 0));
    },
    get: (serverId, userId) => ({ ...entryOf(serverId, userId), level: levelForXp(entryOf(serverId, userId).xp) }),
  };

  ctx.messageHooks.push((srv, channelId, author, msg) => {
    const e = entryOf(srv.id, author.id);
    const before = levelForXp(e.xp);
    e.xp += XP_PER_MESSAGE;
    e.messages += 1;
    const level = levelForXp(e.xp);
    msg.senderLevel = level;
    msg.senderXp = e.xp;
    if (level <= before) return null;
    // The whole server hears of it; where it happened only those who may
    // view that channel.
    return () => {
      const found = findChannel(srv, channelId);
      const room = ctx.io.sockets.adapter.rooms.get(`server:${srv.id}`) || new Set();
      for (const socketId of room) {
        const socket = ctx.io.sockets.sockets.get(socketId);
        if (!socket) continue;
        const uid = socket.data.userId;
        const sees = !!uid && !!found && canViewChannel(srv, found.channel, uid, store.accounts.get(uid));
        socket.emit('member-level-up', {
          serverId: srv.id, ...(sees ? { channelId } : {}), userId: author.id, username: author.username, level,
        });
      }
    };
  });

  ctx.socketHandlers.push((socket) => {
    socket.on('get-server-leaderboard', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const userId = socket.data.userId;
      const p = isObj(payload) ? payload : {};
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!userId || !srv || !isMember(srv, userId)) return answer({ success: false, error: 'Server not found.', leaderboard: [] });
      const map = levels.get(srv.id) || new Map();
      const rows = [...map.entries()]
        .filter(([uid, e]) => isMember(srv, uid) && e.xp > 0)
        .sort((a, b) => b[1].xp - a[1].xp || b[1].messages - a[1].messages)
        .slice(0, LEADERBOARD_SIZE)
        .map(([uid, e], i) => {
          const acc = store.accounts.get(uid) || {};
          return {
            rank: i + 1,
            userId: uid,
            username: acc.username || 'Unknown',
            avatarUrl: acc.avatarUrl || '',
            color: acc.color || '#5865F2',
            messages: e.messages,
            level: levelForXp(e.xp),
            xp: e.xp,
          };
        });
      return answer({ success: true, leaderboard: rows });
    });
  });
}

export function levelControls(ctx) {
  return {
    // Sets a member's XP (and message count) in a server.
    setXp(serverId, userId, xp, messages) {
      ctx.levels.set(serverId, userId, xp, messages);
    },
    levelOf(serverId, userId) {
      return ctx.levels.get(serverId, userId);
    },
  };
}
