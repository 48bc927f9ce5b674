// Signalling of peer-to-peer file transfers: p2p-file-signal is relayed only
// between the sender of a message that offers a transfer and a user who can
// see that message, with sender and sending socket taken from the session.
// Transfer ids are indexed by the message and the channel or conversation
// that offered them, when the message is posted.
import { isMember, canViewChannel, findChannel } from '../permissions.mjs';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
export const TRANSFER_ID = /^p2p_\d{1,16}_[0-9a-z]{7}$/;
export const SIGNAL_TYPES = Object.freeze(['offer', 'answer', 'ice', 'error']);
export const MAX_SIGNAL_DATA = 64 * 1024;

function dataSize(data) {
  try {
    return Buffer.byteLength(JSON.stringify(data === undefined ? null : data), 'utf8');
  } catch {
    return Infinity;
  }
}

export function install(ctx) {
  const { store } = ctx;
  // transfer id -> { senderId, messageId, serverId, channelId } or { senderId, messageId, groupId } or { senderId, messageId, dmKey }
  const offers = new Map();
  ctx.p2pOffers = offers;
  ctx.resetHooks.push(() => offers.clear());

  // Called by the message features for every posted message.
  ctx.offerP2P = (msg, where) => {
    if (!msg || !isObj(msg.p2pFile) || !TRANSFER_ID.test(msg.p2pFile.transferId)) return;
    if (offers.has(msg.p2pFile.transferId)) return;
    offers.set(msg.p2pFile.transferId, { senderId: msg.senderId, messageId: msg.id, ...where });
  };

  // Whether the offering message still stands and `userId` can see it.
  function canSee(offer, userId) {
    if (offer.serverId) {
      const srv = store.servers.get(offer.serverId);
      if (!srv || !isMember(srv, userId)) return false;
      const found = findChannel(srv, offer.channelId);
      if (!found || !canViewChannel(srv, found.channel, userId, store.accounts.get(userId))) return false;
      return (srv.messages[offer.channelId] || []).some((m) => m.id === offer.messageId);
    }
    if (offer.groupId) {
      const group = store.groups.get(offer.groupId);
      return !!group && group.memberIds.includes(userId) && group.messages.some((m) => m.id === offer.messageId);
    }
    const rec = offer.dmKey ? store.dms.get(offer.dmKey) : null;
    return !!rec && rec.userIds.includes(userId) && rec.messages.some((m) => m.id === offer.messageId);
  }

  ctx.socketHandlers.push((socket) => {
    socket.on('p2p-file-signal', (payload) => {
      const userId = socket.data.userId;
      if (!userId || !isObj(payload)) return;
      const { targetId, targetSocketId, transferId, type, data } = payload;
      if (typeof targetId !== 'string' || !targetId || targetId === userId) return;
      if (typeof transferId !== 'string' || !TRANSFER_ID.test(transferId)) return;
      if (!SIGNAL_TYPES.includes(type) || dataSize(data) > MAX_SIGNAL_DATA) return;
      const offer = offers.get(transferId);
      if (!offer) return;
      // One side is the file's sender; the other must see its message.
      const other = userId === offer.senderId ? targetId : targetId === offer.senderId ? userId : null;
      if (!other || !canSee(offer, other)) return;
      const out = { senderId: userId, senderSocketId: socket.id, transferId, type, data: data === undefined ? null : data };
      const target = typeof targetSocketId === 'string' ? ctx.io.sockets.sockets.get(targetSocketId) : null;
      if (target && target.data.userId === targetId) target.emit('p2p-file-signal', out);
      else ctx.io.to(`user:${targetId}`).emit('p2p-file-signal', out);
    });
  });
}
