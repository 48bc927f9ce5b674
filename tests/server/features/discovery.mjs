// Discovery of listed servers (summaries only) and joining one of them, and
// server invitations sent as direct messages.
import { messageContent } from './messages.mjs';
import { isMember, findChannel } from '../permissions.mjs';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const isBanned = (srv, userId) => (srv.bans || []).some((b) => b && b.userId === userId);

// Users in the server's voice and stage channels.
function liveVoiceCount(ctx, srv) {
  const calls = ctx.calls;
  if (!calls || !calls.userRoom) return 0;
  let n = 0;
  for (const channelId of calls.userRoom.values()) if (findChannel(srv, channelId)) n++;
  return n;
}

// What discovery shows of a listed server: never the record itself.
export function discoverySummary(srv, live = 0) {
  return {
    id: srv.id,
    name: srv.name,
    icon: srv.icon || '',
    iconUrl: srv.iconUrl || '',
    bannerUrl: srv.bannerUrl || '',
    description: srv.discoveryDescription || '',
    category: srv.discoveryCategory || 'gaming',
    tags: Array.isArray(srv.discoveryTags) ? [...srv.discoveryTags] : [],
    isOfficial: !!srv.isOfficial,
    memberCount: Object.keys(srv.memberRoles || {}).length,
    liveVoiceCount: live,
  };
}

// The invitation card a direct message carries.
export function inviteCard(srv) {
  return {
    serverName: srv.name,
    icon: srv.icon || '',
    iconUrl: srv.iconUrl || '',
    isOfficial: !!srv.isOfficial,
    memberCount: Object.keys(srv.memberRoles || {}).length,
    // A server without a code is joined by its id.
    inviteCode: srv.inviteCode || srv.vanityUrl || srv.id,
  };
}

export function install(ctx) {
  const { store } = ctx;
  const account = (userId) => store.accounts.get(userId);
  const toUser = (userId) => ctx.io.to(`user:${userId}`);

  // Files a direct message in the two users' conversation and sends it to both.
  const deliverDm = (from, to, message) => {
    const conv = ctx.conversationFor(from.id, to.id, { create: true });
    if (!conv) return false;
    Object.assign(message, { dmKey: conv.key, convKey: conv.convKey, isGroup: false, targetId: to.id });
    ctx.postToConversation(conv, message);
    return true;
  };

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);

    socket.on('get-discoverable-servers', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : typeof payload === 'function' ? payload : () => {};
      if (!me()) return answer({ success: false, error: 'Sign in first.' });
      const servers = [...store.servers.values()].filter((s) => s.isDiscoverable === true).map((s) => discoverySummary(s, liveVoiceCount(ctx, s)));
      return answer({ success: true, servers });
    });

    socket.on('join-discoverable-server', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const userId = me();
      const p = isObj(payload) ? payload : {};
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!userId) return answer({ success: false, error: 'Sign in first.' });
      // An unlisted server answers as an unknown one.
      if (!srv || srv.isDiscoverable !== true) return answer({ success: false, error: 'That community is not listed in discovery.' });
      if (isBanned(srv, userId)) return answer({ success: false, error: 'You are banned from this server.' });
      if (isMember(srv, userId)) return answer({ success: true });
      srv.memberRoles[userId] = [`role-member-${srv.id}`];
      ctx.broadcastServerUpdate(srv);
      ctx.io.in(`user:${userId}`).socketsJoin(`server:${srv.id}`);
      // The record comes before the answer, so the client can switch to it.
      toUser(userId).emit('server-joined', ctx.serverView(srv, userId));
      return answer({ success: true });
    });

    socket.on('send-server-invite-dm', (payload) => {
      const userId = me();
      const p = isObj(payload) ? payload : {};
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!userId || !srv || !isMember(srv, userId)) return refuse('Server not found.');
      const target = typeof p.targetUserId === 'string' ? account(p.targetUserId) : undefined;
      if (!target) return refuse('That user does not exist.');
      if (target.id === userId) return refuse('You cannot invite yourself.');
      const author = account(userId);
      const message = messageContent(author, {}, socket.id, { idPrefix: 'dm' });
      message.serverInvite = inviteCard(srv);
      deliverDm(author, target, message);
    });
  });
}
