// Channel messages: send-message with membership, view and write rules and
// slowmode enforced, broadcast to the members who can see the channel, and
// clear-channel for staff. A message sent as a thread starter opens its
// thread (threads.mjs); edits, deletions and reactions are in actions.mjs.
import { newId } from '../store.mjs';
import { isMember, isChannelManager, canViewChannel, canWriteChannel, findChannel } from '../permissions.mjs';

export const MAX_TEXT_LENGTH = 16000;
export const INLINE_ATTACHMENT_LIMIT = 25 * 1024 * 1024;
const MAX_NAME = 255;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const shortText = (v, max) => (typeof v === 'string' ? v.slice(0, max) : '');

function isHttpUrl(value) {
  // Parsed only when it can be one (a data URL of megabytes parses slowly).
  if (!/^https?:\/\//i.test(value)) return false;
  try {
    const u = new URL(value);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// Decoded size of a base64 data URL's body, or -1 when it is not one.
function dataUrlBytes(value) {
  const m = /^data:[^,]*;base64,/i.exec(value);
  if (!m) return -1;
  const body = value.length - m[0].length;
  const pad = value.endsWith('==') ? 2 : value.endsWith('=') ? 1 : 0;
  return Math.floor((body * 3) / 4) - pad;
}

// The MIME type without parameters, lower-cased.
const baseType = (type) => String(type).split(';')[0].trim().toLowerCase();

// The type a data URL declares for its own data ('' when none).
function dataUrlType(value) {
  const m = /^data:([^,]*?)(;base64)?,/i.exec(value);
  return m ? baseType(m[1]) : '';
}

// Hosts whose addresses are shown as pictures when sent as an image: the
// composer's GIF picker sends the outside GIF service's addresses. Any other
// web address is kept only as a link.
export const LINK_IMAGE_HOSTS = Object.freeze(['media.giphy.com']);

// The longest voice note the server files: 25 MiB of audio at the lowest
// usual speech bit rate (6 kbit/s) lasts under ten hours.
export const MAX_VOICE_SECONDS = 10 * 60 * 60;

// The attachment as the server files it, or { error }. The server vouches
// only for what it holds: an inline file's size and type come from its data;
// a web address carries no data, so it becomes a link (no size, no type) unless
// it is a picture on a host of LINK_IMAGE_HOSTS.
export function storedAttachment(att) {
  if (!isObj(att) || typeof att.dataUrl !== 'string' || typeof att.name !== 'string') return { error: 'That attachment is not valid.' };
  if (att.name.length > MAX_NAME) return { error: 'Attachment names can be at most 255 characters long.' };
  const given = typeof att.type === 'string' ? baseType(att.type).slice(0, 128) : '';
  if (isHttpUrl(att.dataUrl)) {
    const host = new URL(att.dataUrl).hostname.toLowerCase();
    const picture = given.startsWith('image/') && LINK_IMAGE_HOSTS.includes(host);
    return { attachment: { name: att.name, type: picture ? given : '', size: 0, dataUrl: att.dataUrl } };
  }
  const bytes = dataUrlBytes(att.dataUrl);
  if (bytes < 0) return { error: 'Attachments must be sent as data or as a web address.' };
  if (bytes > INLINE_ATTACHMENT_LIMIT) return { error: 'Files above 25 MB must be sent peer to peer.' };
  if (att.size !== undefined && att.size !== null && Number(att.size) !== bytes) {
    return { error: "That attachment's size does not match its data." };
  }
  const own = dataUrlType(att.dataUrl);
  if (given && given !== own) return { error: "That attachment's type does not match its data." };
  return { attachment: { name: att.name, type: own, size: bytes, dataUrl: att.dataUrl } };
}

function checkAttachment(att) {
  if (att === undefined || att === null) return null;
  return storedAttachment(att).error || null;
}

function checkVoiceNote(note) {
  if (note === undefined || note === null) return null;
  if (!isObj(note) || typeof note.dataUrl !== 'string' || !/^data:(audio|video)\//i.test(note.dataUrl)) {
    return 'That voice note is not valid.';
  }
  const bytes = dataUrlBytes(note.dataUrl);
  if (bytes < 0 || bytes > INLINE_ATTACHMENT_LIMIT) return 'That voice note is too large.';
  const d = note.duration;
  if (typeof d !== 'number' || !Number.isFinite(d) || d < 0 || d > MAX_VOICE_SECONDS) {
    return "That voice note's length is not valid.";
  }
  return null;
}

function checkPoll(poll) {
  if (poll === undefined || poll === null) return null;
  if (!isObj(poll) || typeof poll.question !== 'string' || !poll.question.trim()) return 'A poll needs a question.';
  const options = Array.isArray(poll.options) ? poll.options.filter((o) => typeof o === 'string' && o.trim()) : [];
  if (options.length < 2 || options.length > 6) return 'A poll needs 2 to 6 options.';
  return null;
}

// The author's shown role: the highest-placed of their roles that has a badge.
function shownRole(srv, userId) {
  const own = Array.isArray(srv.memberRoles[userId]) ? srv.memberRoles[userId] : [];
  const roles = (srv.roles || []).filter((r) => r && own.includes(r.id) && r.badge);
  roles.sort((a, b) => (Number(b.position) || 0) - (Number(a.position) || 0));
  return roles[0] || null;
}

// The quote of the answered message, built from the stored message of the
// same channel; nothing when that message is unknown.
function replyRecord(srv, channelId, replyTo) {
  if (!isObj(replyTo) || typeof replyTo.id !== 'string') return null;
  const original = (srv.messages[channelId] || []).find((m) => m.id === replyTo.id);
  return original ? quoteOf(original) : null;
}

// Checks every part of a message a client sends: the error text, or null.
export function checkMessagePayload(p) {
  if (p.text !== undefined && p.text !== null && typeof p.text !== 'string') return 'That message is not valid.';
  const textValue = typeof p.text === 'string' ? p.text : '';
  if (textValue.length > MAX_TEXT_LENGTH) return 'That message is too long.';
  const problem = checkAttachment(p.attachment) || checkVoiceNote(p.voiceNote) || checkPoll(p.poll);
  if (problem) return problem;
  const hasContent = textValue.trim() || isObj(p.attachment) || isObj(p.p2pFile) || isObj(p.voiceNote) || isObj(p.poll);
  return hasContent ? null : 'That message is empty.';
}

// The quote a reply carries, built from the stored message it answers.
export function quoteOf(original) {
  return { id: original.id, senderId: original.senderId, username: original.username, text: shortText(original.text, 300) };
}

// What every message holds, wherever it is posted: the author as of sending,
// the text and the parts of a checked payload (id prefix "msg" or "dm").
export function messageContent(author, p, socketId, { idPrefix = 'msg', reply = null } = {}) {
  const msg = {
    id: newId(idPrefix),
    senderId: author.id,
    isBot: false,
    username: author.username,
    avatarUrl: author.avatarUrl || '',
    color: author.color || '#5865F2',
    avatarDecoration: author.avatarDecoration || 'none',
    globalBadges: Array.isArray(author.globalBadges) ? author.globalBadges : [],
    timestamp: Date.now(),
    text: typeof p.text === 'string' ? p.text : '',
    isEdited: false,
    isPinned: false,
    // Without a prototype: an emoji is only ever a key.
    reactions: Object.create(null),
  };
  if (reply) msg.replyTo = reply;
  if (isObj(p.attachment)) msg.attachment = storedAttachment(p.attachment).attachment;
  if (isObj(p.p2pFile) && typeof p.p2pFile.transferId === 'string') {
    msg.p2pFile = {
      transferId: shortText(p.p2pFile.transferId, 64),
      name: shortText(p.p2pFile.name, MAX_NAME),
      size: Number(p.p2pFile.size) || 0,
      type: shortText(p.p2pFile.type, 128),
      senderId: author.id,
      senderSocketId: socketId,
      senderName: author.username,
    };
  }
  if (isObj(p.voiceNote)) {
    msg.voiceNote = { dataUrl: p.voiceNote.dataUrl, duration: Math.floor(p.voiceNote.duration) };
  }
  if (isObj(p.poll)) {
    msg.poll = {
      question: p.poll.question.trim().slice(0, 300),
      options: p.poll.options
        .filter((o) => typeof o === 'string' && o.trim())
        .map((o, i) => ({ id: `opt_${i + 1}`, text: o.trim().slice(0, 100), votes: [] })),
    };
  }
  if (p.isThreadStarter === true) {
    msg.hasThread = true;
    msg.threadName = shortText(typeof p.threadName === 'string' && p.threadName.trim() ? p.threadName.trim() : 'Thread', 100);
    msg.threadRepliesCount = 0;
  }
  return msg;
}

export function buildMessage(srv, channelId, author, p, socketId) {
  const role = shownRole(srv, author.id);
  return {
    ...messageContent(author, p, socketId, { reply: replyRecord(srv, channelId, p.replyTo) }),
    roleBadge: role ? role.badge : '',
    roleName: role ? role.name : '',
    serverId: srv.id,
    channelId,
  };
}

export function install(ctx) {
  const { store, io } = ctx;
  // Last accepted message time per server, channel and user (slowmode).
  const lastSent = new Map();
  ctx.resetHooks = ctx.resetHooks || [];
  ctx.resetHooks.push(() => lastSent.clear());
  // hook(srv, channelId, author, msg) for every accepted message; may answer a function to run after the broadcast.
  ctx.messageHooks = [];

  // Every signed-in socket of a member who can see the channel.
  ctx.emitToChannel = (srv, channelId, event, payload) => {
    const found = findChannel(srv, channelId);
    for (const socket of io.sockets.sockets.values()) {
      const uid = socket.data.userId;
      if (!uid || !isMember(srv, uid)) continue;
      if (found && !canViewChannel(srv, found.channel, uid, store.accounts.get(uid))) continue;
      socket.emit(event, payload);
    }
  };

  ctx.socketHandlers.push((socket) => {
    const refuse = (message) => socket.emit('error-msg', message);

    socket.on('send-message', (payload) => {
      const userId = socket.data.userId;
      const author = store.accounts.get(userId);
      const p = isObj(payload) ? payload : {};
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!srv || !isMember(srv, userId)) return refuse('You are not a member of this server.');
      const found = typeof p.channelId === 'string' ? findChannel(srv, p.channelId) : null;
      if (!found || found.channel.type !== 'text' || !canViewChannel(srv, found.channel, userId, author)) {
        return refuse('That channel does not exist.');
      }
      if (!canWriteChannel(srv, found.channel, userId, author)) {
        return refuse('You do not have permission to send messages in this channel.');
      }
      const problem = checkMessagePayload(p);
      if (problem) return refuse(problem);

      const slow = Number(found.channel.slowmode) || 0;
      const key = `${srv.id}\u0000${p.channelId}\u0000${userId}`;
      const staff = isChannelManager(srv, userId, author);
      if (slow > 0 && !staff && lastSent.has(key)) {
        const left = Math.ceil((lastSent.get(key) + slow * 1000 - Date.now()) / 1000);
        if (left > 0) return refuse(`Slowmode is active. Wait ${left}s before sending.`);
      }
      // Only messages sent under slowmode start a wait, as the client counts it.
      if (slow > 0) lastSent.set(key, Date.now());
      else lastSent.delete(key);

      const msg = buildMessage(srv, p.channelId, author, p, socket.id);
      // Features that add to an accepted message (levels) run first; what
      // they answer runs once the message is out.
      const after = ctx.messageHooks.map((hook) => hook(srv, p.channelId, author, msg)).filter((f) => typeof f === 'function');
      if (!Array.isArray(srv.messages[p.channelId])) srv.messages[p.channelId] = [];
      srv.messages[p.channelId].push(msg);
      if (msg.hasThread && ctx.createThread) ctx.createThread(srv, p.channelId, msg, msg.threadName, author);
      ctx.emitToChannel(srv, p.channelId, 'new-message', msg);
      for (const f of after) f();
    });

    socket.on('clear-channel', (payload) => {
      const userId = socket.data.userId;
      const p = isObj(payload) ? payload : {};
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!srv || !isMember(srv, userId)) return refuse('You are not a member of this server.');
      if (typeof p.channelId !== 'string' || !findChannel(srv, p.channelId)) return refuse('That channel does not exist.');
      if (!isChannelManager(srv, userId, store.accounts.get(userId))) {
        return refuse('You do not have permission to clear this channel.');
      }
      ctx.clearChannel(srv, p.channelId, null);
    });
  });

  ctx.clearChannel = (srv, channelId, notice) => {
    srv.messages[channelId] = notice ? [notice] : [];
    if (ctx.dropChannelThreads) ctx.dropChannelThreads(srv, channelId);
    const payload = { serverId: srv.id, channelId };
    if (notice) payload.message = notice;
    ctx.emitToChannel(srv, channelId, 'channel-cleared', payload);
  };
}

// The server a test control names; a missing one is the test's mistake.
export function controlledServer(ctx, id) {
  const srv = ctx.store.servers.get(id);
  if (!srv) throw new Error(`no server ${id}`);
  return srv;
}

// Test controls: messages filed as given, the history, clears and record updates.
export function messageControls(ctx) {
  const server = (id) => controlledServer(ctx, id);
  return {
    // Files a message record as given (no checks) and broadcasts it, as a
    // compromised or buggy server would.
    injectMessage(serverId, channelId, msg) {
      const srv = server(serverId);
      const record = { serverId, channelId, timestamp: Date.now(), ...msg };
      if (!Array.isArray(srv.messages[channelId])) srv.messages[channelId] = [];
      srv.messages[channelId].push(record);
      ctx.emitToChannel(srv, channelId, 'new-message', record);
      return record;
    },
    messages(serverId, channelId) {
      return [...(server(serverId).messages[channelId] || [])];
    },
    clearChannel(serverId, channelId, notice = null) {
      ctx.clearChannel(server(serverId), channelId, notice);
    },
    // Sends a server-updated of the record as it stands to its members.
    broadcastServerUpdate(serverId) {
      ctx.broadcastServerUpdate(server(serverId));
    },
  };
}
