// What one member receives of a server: the record built for that viewer.
// Channels the viewer may not see are left out with their history and
// threads; lists only managers use go only to those who may manage them.
// The stored record is never changed: a view shares the untouched parts and
// copies what it trims.
import { canViewChannel, hasPermission, isMember, isChannelManager, findChannel } from './permissions.mjs';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// Lists of the record and the permissions that let a member receive them;
// everyone else gets an empty list.
export const MANAGER_ONLY_FIELDS = Object.freeze([
  ['bans', ['BAN_MEMBERS', 'MANAGE_SERVER']],
  ['webhooks', ['MANAGE_SERVER']],
]);

// Categories with only the channels the viewer may see; the ids of those channels.
function visibleCategories(srv, userId, account) {
  const visible = new Set();
  const member = isMember(srv, userId);
  const categories = (Array.isArray(srv.categories) ? srv.categories : []).map((cat) => {
    const channels = (cat && Array.isArray(cat.channels) ? cat.channels : []).filter((ch) => {
      const ok = member && canViewChannel(srv, ch, userId, account);
      if (ok) visible.add(ch.id);
      return ok;
    });
    return { ...cat, channels };
  });
  return { categories, visible };
}

// Rule: channels, their messages and their threads, for channels the viewer
// may see (none for someone who is not a member).
export function keepVisibleChannels(view, srv, userId, account) {
  const { categories, visible } = visibleCategories(srv, userId, account);
  view.categories = categories;
  const messages = {};
  const parentChannel = new Map();
  for (const [channelId, list] of Object.entries(isObj(srv.messages) ? srv.messages : {})) {
    if (!visible.has(channelId)) continue;
    messages[channelId] = list;
    for (const m of Array.isArray(list) ? list : []) if (m && m.id !== undefined) parentChannel.set(m.id, channelId);
  }
  view.messages = messages;
  const threads = {};
  for (const [parentId, thread] of Object.entries(isObj(srv.threads) ? srv.threads : {})) {
    // A thread belongs to the channel it names, else to its starter message's.
    const channelId = isObj(thread) && typeof thread.channelId === 'string' ? thread.channelId : parentChannel.get(parentId);
    if (channelId !== undefined && visible.has(channelId)) threads[parentId] = thread;
  }
  view.threads = threads;
}

// Rule: manager-only lists reach only the members who hold one of their permissions.
export function keepManagerFields(view, srv, userId, account) {
  for (const [field, permissions] of MANAGER_ONLY_FIELDS) {
    if (!(field in srv)) continue;
    if (!permissions.some((p) => hasPermission(srv, userId, p, account))) view[field] = [];
  }
}

// Whether a member may see a server event: its channel must be one they may
// view (an event whose channel is gone shows to channel managers only).
export function canSeeEvent(srv, ev, userId, account) {
  if (!isObj(ev) || !isMember(srv, userId)) return false;
  const found = findChannel(srv, ev.channelId);
  return found ? canViewChannel(srv, found.channel, userId, account) : isChannelManager(srv, userId, account);
}

// Rule: the server's events, only those of channels the viewer may see.
export function keepVisibleEvents(view, srv, userId, account) {
  if (!Array.isArray(srv.events)) return;
  view.events = srv.events.filter((ev) => canSeeEvent(srv, ev, userId, account));
}

// Each rule may name what its result depends on (viewKey): members whose keys
// agree receive the same view, which is then built and sent once for all of
// them. A rule without one makes every member's view their own.
keepVisibleChannels.viewKey = (srv, userId, account) => {
  if (!isMember(srv, userId)) return '-';
  const ids = [];
  for (const cat of Array.isArray(srv.categories) ? srv.categories : []) {
    for (const ch of (cat && Array.isArray(cat.channels) ? cat.channels : [])) {
      if (canViewChannel(srv, ch, userId, account)) ids.push(ch.id);
    }
  }
  return JSON.stringify(ids);
};
keepManagerFields.viewKey = (srv, userId, account) =>
  MANAGER_ONLY_FIELDS.map(([, permissions]) => (permissions.some((p) => hasPermission(srv, userId, p, account)) ? '1' : '0')).join('');

keepVisibleEvents.viewKey = (srv, userId, account) =>
  JSON.stringify((Array.isArray(srv.events) ? srv.events : []).filter((ev) => canSeeEvent(srv, ev, userId, account)).map((ev) => ev.id));

export const DEFAULT_VIEW_RULES = Object.freeze([keepVisibleChannels, keepVisibleEvents, keepManagerFields]);

// The key of the view `rules` build for a member (see viewKey above).
export function memberViewKey(srv, userId, account, rules = DEFAULT_VIEW_RULES) {
  return JSON.stringify(rules.map((rule) => (typeof rule.viewKey === 'function' ? rule.viewKey(srv, userId, account) : `user:${userId}`)));
}

/**
 * The record of `srv` as the member `userId` (whose account is `account`)
 * receives it. Each rule is called as rule(view, srv, userId, account) and
 * changes the view in place, never the stored record.
 */
export function memberServerView(srv, userId, account, rules = DEFAULT_VIEW_RULES) {
  const view = { ...srv };
  for (const rule of rules) rule(view, srv, userId, account);
  return view;
}
