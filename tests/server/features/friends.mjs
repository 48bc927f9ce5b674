// Friendships: requests by user name (matched without regard to case),
// accepting, declining or cancelling, and removing. Unknown names, oneself,
// an existing friend and a request already made are refused.
import { isOnline } from '../store.mjs';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

function setOf(map, key) {
  let set = map.get(key);
  if (!set) map.set(key, (set = new Set()));
  return set;
}

const has = (map, a, b) => !!map.get(a) && map.get(a).has(b);

export function makeFriends(store, a, b) {
  setOf(store.friends, a).add(b);
  setOf(store.friends, b).add(a);
  if (store.friendRequests.get(a)) store.friendRequests.get(a).delete(b);
  if (store.friendRequests.get(b)) store.friendRequests.get(b).delete(a);
}

export function install(ctx) {
  const { store } = ctx;
  const toUser = (userId) => ctx.io.to(`user:${userId}`);

  const friendView = (id) => {
    const acc = store.accounts.get(id);
    if (!acc) return null;
    return {
      id, username: acc.username, avatarUrl: acc.avatarUrl || '', color: acc.color || '#5865F2',
      customStatus: acc.customStatus || '', isOnline: isOnline(store, id),
    };
  };

  const friendsData = (userId) => {
    const incoming = [];
    for (const [from, to] of store.friendRequests) if (to.has(userId)) incoming.push(from);
    const list = (ids) => [...ids].map(friendView).filter(Boolean);
    return {
      friends: list(store.friends.get(userId) || []),
      incoming: list(incoming),
      outgoing: list(store.friendRequests.get(userId) || []),
    };
  };
  ctx.friendsData = friendsData;

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);

    socket.on('get-friends', () => {
      socket.emit('friends-data', friendsData(me()));
    });

    socket.on('send-friend-request', (payload) => {
      const p = isObj(payload) ? payload : {};
      const typed = typeof p.username === 'string' ? p.username.trim() : '';
      if (!typed) return refuse('Enter a username.');
      const id = store.byName.get(typed.toLowerCase());
      const target = id && store.accounts.get(id);
      if (!target) return refuse(`No user named @${typed} was found.`);
      if (id === me()) return refuse('You cannot add yourself as a friend.');
      if (has(store.friends, me(), id)) return refuse(`You are already friends with @${target.username}.`);
      if (has(store.friendRequests, me(), id)) return refuse(`You already sent a friend request to @${target.username}.`);
      if (has(store.friendRequests, id, me())) {
        return refuse(`@${target.username} already sent you a friend request. Accept it on the Pending tab.`);
      }
      setOf(store.friendRequests, me()).add(id);
      const self = store.accounts.get(me());
      socket.emit('friend-request-sent', { username: target.username });
      toUser(id).emit('friend-request-received', { fromUser: { id: self.id, username: self.username, avatarUrl: self.avatarUrl || '' } });
    });

    socket.on('accept-friend-request', (payload) => {
      const from = isObj(payload) ? payload.requesterId : undefined;
      if (typeof from !== 'string' || !has(store.friendRequests, from, me())) return refuse('That friend request no longer exists.');
      makeFriends(store, from, me());
      socket.emit('friends-data', friendsData(me()));
      toUser(from).emit('friend-request-accepted', { friendId: me(), username: store.accounts.get(me()).username });
    });

    // Declines an incoming request, or cancels an own outgoing one.
    socket.on('decline-friend-request', (payload) => {
      const other = isObj(payload) ? payload.requesterId : undefined;
      const incoming = typeof other === 'string' && has(store.friendRequests, other, me());
      const outgoing = typeof other === 'string' && has(store.friendRequests, me(), other);
      if (!incoming && !outgoing) return refuse('That friend request no longer exists.');
      if (incoming) store.friendRequests.get(other).delete(me());
      if (outgoing) store.friendRequests.get(me()).delete(other);
      toUser(me()).emit('friend-request-declined', {});
      toUser(other).emit('friend-request-declined', {});
    });

    socket.on('remove-friend', (payload) => {
      const other = isObj(payload) ? payload.friendId : undefined;
      if (typeof other !== 'string' || !has(store.friends, me(), other)) return refuse('You are not friends with that user.');
      store.friends.get(me()).delete(other);
      if (store.friends.get(other)) store.friends.get(other).delete(me());
      toUser(me()).emit('friend-removed', {});
      toUser(other).emit('friend-removed', {});
    });
  });
}

export function friendControls(ctx) {
  return {
    makeFriends(a, b) {
      makeFriends(ctx.store, a, b);
    },
    // A pending request from `from` to `to`, as if sent (without notifying anyone).
    addFriendRequest(from, to) {
      setOf(ctx.store.friendRequests, from).add(to);
    },
    friendsOf(userId) {
      return ctx.friendsData(userId);
    },
  };
}
