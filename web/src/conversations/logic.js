// Pure rules of direct and group conversations, friends and profiles:
// importable without a document, so that each rule can be checked alone.
//   - group records merged from the three sources into groupMetadataCache
//   - the conversation list: search filter and preview line
//   - where a new-dm goes: group flag, target and conversation key
//   - the candidates of the create-or-add group dialog
//   - the friends stage: counters and search
//   - the badges row of the profile card
//   - the image types a group icon or banner may have
import { getDmKey } from '../core/keys.js';
import { str } from '../core/escape.js';

export const DEFAULT_COLOR = '#5865F2';
export const E2EE_PREFIX = 'E2EEv1:';
export const GROUP_IMAGE_LIMIT = 8 * 1024 * 1024;

export const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const hasId = (v) => v !== undefined && v !== null && v !== '';

// The id of a conversation list entry or of a user record ('' when none).
export function entryId(entry) {
  if (!isRecord(entry)) return '';
  if (hasId(entry.id)) return str(entry.id);
  return hasId(entry.peerId) ? str(entry.peerId) : '';
}

export function isGroupEntry(entry) {
  return isRecord(entry) && (entry.isGroup === true || entryId(entry).startsWith('grp_'));
}

// The name shown for an entry: a group's name, a user's name.
export function entryName(entry) {
  if (!isRecord(entry)) return '';
  return str(isGroupEntry(entry) ? entry.name || entry.username : entry.username || entry.name);
}

// ------------------------------------------------------------------ groups

// Member ids of a group record: memberIds, else members (ids or records).
export function memberIdsOf(record) {
  if (!isRecord(record)) return [];
  const list = Array.isArray(record.memberIds) ? record.memberIds : Array.isArray(record.members) ? record.members : [];
  const out = [];
  for (const m of list) {
    const id = isRecord(m) ? m.id : m;
    if (hasId(id) && (typeof id === 'string' || typeof id === 'number')) out.push(str(id));
  }
  return out;
}

const isRecordList = (v) => Array.isArray(v) && v.length > 0 && v.every(isRecord);
const present = (v) => v !== undefined && v !== null && v !== '';
const firstPresent = (...vs) => vs.find(present);

function finishGroup(merged, id) {
  merged.id = id;
  merged.peerId = id;
  merged.isGroup = true;
  return merged;
}

/**
 * A group record from dm-history or dm-group-updated (`groupMeta`, with the
 * member records given beside it) merged into the cached one: every cached
 * field overlaid by every fresh one, then the named fields by their rules.
 */
export function mergeGroupFromMeta(cached, fresh, members) {
  const c = isRecord(cached) ? cached : {};
  const f = isRecord(fresh) ? fresh : {};
  const id = entryId(f) || entryId(c);
  const merged = { ...c, ...f };
  const name = str(firstPresent(f.name, f.username, c.name) || 'Group DM');
  merged.name = name;
  merged.username = name;
  merged.description = typeof f.description === 'string' ? f.description : typeof c.description === 'string' ? c.description : '';
  merged.bannerUrl = firstPresent(f.bannerUrl, c.bannerUrl) ?? null;
  merged.avatarUrl = firstPresent(f.avatarUrl, c.avatarUrl) ?? null;
  merged.resolvedMembers = isRecordList(members) ? members : Array.isArray(c.resolvedMembers) ? c.resolvedMembers : [];
  return finishGroup(merged, id);
}

// A group entry of dm-threads merged into the cached record: as above, but
// the shown name prefers the entry's username, and members count as resolved
// only when they are records.
export function mergeGroupFromThread(cached, entry) {
  const e = isRecord(entry) ? entry : {};
  const c = isRecord(cached) ? cached : {};
  const merged = mergeGroupFromMeta(c, e, isRecordList(e.members) ? e.members : null);
  merged.username = str(firstPresent(e.username, e.name, c.name) || 'Group DM');
  return merged;
}

/**
 * The group record a conversation opens with: the opening record, its list
 * entry and its cached group merged (later ones winning); name, description,
 * images, owner, member ids and resolved members taken from the cached group
 * first, the list entry second, the record last. An empty description counts
 * as missing.
 */
export function mergeGroupOnOpen(cached, entry, record) {
  const sources = [cached, entry, record].map((s) => (isRecord(s) ? s : {}));
  const [c, e, r] = sources;
  const id = entryId(r) || entryId(e) || entryId(c);
  const merged = { ...r, ...e, ...c };
  const pick = (get) => firstPresent(...sources.map(get));
  const name = str(pick((s) => s.name || s.username) || 'Group DM');
  merged.name = name;
  merged.username = name;
  merged.description = str(pick((s) => s.description) || '');
  merged.bannerUrl = pick((s) => s.bannerUrl) ?? null;
  merged.avatarUrl = pick((s) => s.avatarUrl) ?? null;
  const owner = pick((s) => s.ownerId);
  if (owner !== undefined) merged.ownerId = str(owner);
  const ids = sources.map(memberIdsOf).find((l) => l.length > 0);
  if (ids) merged.memberIds = ids;
  const resolved = [c.resolvedMembers, e.resolvedMembers, e.members, r.resolvedMembers, r.members].find(isRecordList);
  merged.resolvedMembers = resolved || [];
  return finishGroup(merged, id);
}

// The first positive count among the candidates (numbers or lists), else 2.
export function memberCount(...candidates) {
  for (const c of candidates) {
    const n = Array.isArray(c) ? c.length : Number(c);
    if (Number.isFinite(n) && n > 0) return Math.floor(n);
  }
  return 2;
}

// The header topic of a group conversation.
export function groupTopic(description, count) {
  const d = str(description);
  return d ? `${d} • ${count} members` : `${count} members in this group chat`;
}

// ------------------------------------------------------- conversation list

/**
 * The entries the conversation list shows: the cached list in order; with a
 * search text (lower-cased), the entries whose name contains it, then every
 * known account other than the user whose name contains it and that has no
 * entry yet, as a one-to-one candidate without a last message.
 */
// Lower-cased names, kept per record while the name stays the same (a search
// compares every entry and account on each keystroke).
const lowered = new WeakMap();
function lowerOf(record, name) {
  const hit = lowered.get(record);
  if (hit && hit.name === name) return hit.lower;
  const lower = name.toLowerCase();
  lowered.set(record, { name, lower });
  return lower;
}

export function dmListEntries(threads, search, accounts, selfId, liveIds) {
  const list = (Array.isArray(threads) ? threads : []).filter((t) => entryId(t));
  const q = str(search);
  if (!q) return list;
  const kept = list.filter((t) => lowerOf(t, entryName(t)).includes(q));
  const known = new Set(list.map(entryId));
  const self = str(selfId);
  for (const acc of accounts || []) {
    if (!isRecord(acc)) continue;
    const id = entryId(acc);
    if (!id || id === self || known.has(id)) continue;
    if (!lowerOf(acc, str(acc.username)).includes(q)) continue;
    known.add(id);
    kept.push({
      id, peerId: id, isGroup: false, username: str(acc.username), avatarUrl: acc.avatarUrl, color: acc.color,
      customStatus: acc.customStatus, isOnline: !!(liveIds && liveIds.has(id)), lastMessage: null,
    });
  }
  return kept;
}

// The text a last message shows in the list.
export function lastMessagePreview(msg) {
  if (!isRecord(msg)) return '';
  const text = typeof msg.text === 'string' ? msg.text : '';
  if (text) return text.startsWith(E2EE_PREFIX) ? '🔒 Encrypted Message' : text;
  if (isRecord(msg.attachment)) return '📷 Attachment';
  if (isRecord(msg.p2pFile)) return `📦 ${str(msg.p2pFile.name) || 'P2P File'}`;
  if (isRecord(msg.voiceNote)) return '🎤 Voice Note';
  if (isRecord(msg.poll)) return '📊 Poll';
  return '';
}

// The preview line of a list entry.
export function dmPreviewText(entry, online) {
  if (!isRecord(entry)) return '';
  const last = lastMessagePreview(entry.lastMessage);
  if (last) return last;
  if (entry.customStatus) return str(entry.customStatus);
  if (isGroupEntry(entry)) return `${memberCount(entry.membersCount)} members`;
  return online ? 'Online' : 'Offline';
}

// ------------------------------------------------------------------ new-dm

/**
 * Where a new-dm belongs: { isGroup, targetId, convKey }. A group when any
 * of the payload's or the message's group marks says so; the target is the
 * group id or the peer id; the key is the payload's, the message's, or built.
 */
export function newDmTarget(payload, selfId) {
  const p = isRecord(payload) ? payload : {};
  const msg = isRecord(p.message) ? p.message : {};
  const isGroup = !!(p.isGroup || msg.isGroup || hasId(p.groupId) || str(p.peerId).startsWith('grp_'));
  const targetId = isGroup
    ? str(firstPresent(p.groupId, p.peerId, msg.groupId, msg.targetId) ?? '')
    : str(p.peerId ?? '');
  let convKey = str(p.convKey || msg.convKey || '');
  if (!convKey) {
    if (isGroup && targetId) convKey = `group:${targetId}`;
    else convKey = `dm:${p.dmKey ? str(p.dmKey) : getDmKey(selfId, targetId)}`;
  }
  return { isGroup, targetId, convKey };
}

// The context key of a dm-history or dm-conversation-cleared answer.
export function answerConvKey(p, selfId, dmKeyField = 'dmKey') {
  if (!isRecord(p)) return '';
  if (p.convKey) return str(p.convKey);
  const target = str(p.targetId ?? '');
  const isGroup = !!p.isGroup || target.startsWith('grp_');
  if (isGroup) return `group:${target}`;
  return `dm:${p[dmKeyField] ? str(p[dmKeyField]) : getDmKey(selfId, target)}`;
}

// The toast text of a message for a conversation that is not open.
export function newDmToastText(msg, senderName) {
  const m = isRecord(msg) ? msg : {};
  const text = typeof m.text === 'string' ? m.text : '';
  let what;
  if (!text) what = 'Sent an attachment';
  else if (text.startsWith(E2EE_PREFIX)) what = '🔒 Encrypted Message';
  else what = text.slice(0, 30);
  return `New message from ${str(senderName)}: "${what}"`;
}

// ----------------------------------------------------- group dialog candidates

/**
 * Candidates of the create-or-add dialog, each once by id: the friends, then
 * the known accounts other than the user, then the one-to-one list entries;
 * members of an existing group left out; narrowed by the search text; ordered
 * target first, then friends, then users online, then by name.
 *   opts: friends, accounts, threads, selfId, liveIds, targetId, excludeIds, search, compare
 */
export function groupCandidates(opts) {
  const { friends = [], accounts = [], threads = [], selfId, liveIds, targetId, excludeIds = [], search = '' } = opts || {};
  const compare = opts && opts.compare ? opts.compare : (a, b) => a.localeCompare(b);
  const self = str(selfId);
  const skip = new Set(excludeIds.map(str));
  const byId = new Map();
  const add = (rec, isFriend) => {
    const id = entryId(rec);
    if (!id || id === self || skip.has(id) || byId.has(id) || id.startsWith('grp_')) return;
    byId.set(id, {
      id, username: str(rec.username || rec.name), avatarUrl: rec.avatarUrl, color: rec.color,
      isOnline: !!rec.isOnline || !!(liveIds && liveIds.has(id)), isFriend,
    });
  };
  for (const f of friends) add(f, true);
  for (const a of accounts) add(a, false);
  for (const t of threads) if (!isGroupEntry(t)) add(t, false);
  const q = str(search).trim().toLowerCase();
  const target = str(targetId ?? '');
  const list = [...byId.values()].filter((c) => !q || c.username.toLowerCase().includes(q));
  const rank = (c) => (c.id === target ? 0 : c.isFriend ? 1 : c.isOnline ? 2 : 3);
  list.sort((a, b) => rank(a) - rank(b) || compare(a.username, b.username));
  return list;
}

// What the create-or-add dialog sends, or the warning it shows instead:
// { event, payload } or { warning }.
export function groupDialogSubmission({ isExistingGroup, targetId, name, checkedIds }) {
  const ids = (checkedIds || []).map(str).filter(Boolean);
  if (isExistingGroup) {
    if (ids.length === 0) return { warning: 'Select at least one user to add to the group.' };
    return { event: 'add-dm-group-members', payload: { groupId: str(targetId), memberIds: ids } };
  }
  const target = str(targetId ?? '');
  const memberIds = target && !ids.includes(target) ? [target, ...ids] : ids;
  const groupName = str(name).trim();
  if (memberIds.length === 0 && !groupName) return { warning: 'Please select at least one friend or enter a group name.' };
  return { event: 'create-dm-group', payload: { name: groupName, memberIds } };
}

// ------------------------------------------------------------------ friends

export function friendsCounts(friends, incoming, outgoing) {
  const f = Array.isArray(friends) ? friends : [];
  return {
    online: f.filter((x) => isRecord(x) && x.isOnline).length,
    all: f.length,
    pending: (Array.isArray(incoming) ? incoming.length : 0) + (Array.isArray(outgoing) ? outgoing.length : 0),
  };
}

// The friends of the online or all tab, narrowed by the (lower-cased) search text.
export function filterFriends(friends, tab, search) {
  const q = str(search);
  return (Array.isArray(friends) ? friends : []).filter(
    (f) => isRecord(f) && (tab !== 'online' || f.isOnline) && (!q || str(f.username).toLowerCase().includes(q)),
  );
}

// The stored search text of the friends stage.
export const normaliseSearch = (value) => str(value).trim().toLowerCase();

// Where a name may end in a refusal text: at its end, at a blank, or at
// closing punctuation that ends the text or comes before a blank.
function endsNameAt(text, i) {
  let j = i;
  while (j < text.length && '.,!?;:'.includes(text[j])) j += 1;
  return j >= text.length || /\s/.test(text[j]);
}

// The lower-case name among `names` that a refusal text names as "@name"
// (in any case; any characters), or null. The whole name must stand there:
// "@bob.smith" names neither "bob" nor "bob.smit"; where two asked names fit
// at one place ("bob" and "bob smith"), the longer one is named.
export function refusalFor(text, names) {
  const lower = str(text).toLowerCase();
  let best = null;
  let bestAt = Infinity;
  for (const name of names) {
    const n = str(name);
    if (!n) continue;
    for (let at = lower.indexOf(`@${n}`); at >= 0; at = lower.indexOf(`@${n}`, at + 1)) {
      if (!endsNameAt(lower, at + n.length + 1)) continue;
      if (at < bestAt || (at === bestAt && n.length > best.length)) {
        best = n;
        bestAt = at;
      }
      break;
    }
  }
  return best;
}

// ------------------------------------------------------------------ profile

// The badges row of a profile card, in order.
export function profileBadges(account, servers) {
  const badges = isRecord(account) && Array.isArray(account.globalBadges) ? account.globalBadges : [];
  const id = isRecord(account) ? str(account.id) : '';
  const out = [];
  if (badges.includes('PROJECT_OWNER') || badges.includes('CREATOR')) {
    out.push({ cls: 'badge-founder', text: '👑 Founder', title: 'Chorvia Creator & Founder' });
  }
  if (badges.includes('DEVELOPER')) out.push({ cls: 'badge-dev', text: '💻 Developer', title: 'Chorvia Core Developer' });
  if (id && [...(servers || [])].some((s) => isRecord(s) && str(s.ownerId) === id)) {
    out.push({ cls: 'badge-owner', text: '🏰 Server Owner', title: 'Server Creator & Community Owner' });
  }
  out.push({ cls: 'badge-early', text: '⭐ Early Supporter', title: 'Chorvia Early Community Member' });
  return out;
}

export const isBannerColour = (v) => typeof v === 'string' && /^#[0-9a-f]{6}$/i.test(v);

// A profile field as the server stores it: no image is '', colours in one case.
function profileValue(key, v) {
  if (key === 'avatarUrl' || key === 'bannerUrl') return v ? str(v) : '';
  if (key === 'bannerColor') return typeof v === 'string' ? v.toLowerCase() : '';
  return v === undefined || v === null ? '' : str(v);
}

const PROFILE_SAVE_FIELDS = ['username', 'customStatus', 'bio', 'avatarUrl', 'avatarDecoration', 'bannerUrl', 'bannerColor'];

/**
 * The fields of an update-profile save: those the user changed between the
 * dialog's opening values and its values now. A colour goes out only as a
 * valid #rrggbb (the picker's own values are).
 */
export function changedProfileFields(before, now) {
  const out = {};
  for (const key of PROFILE_SAVE_FIELDS) {
    if (!isRecord(now) || !(key in now)) continue;
    if (profileValue(key, (before || {})[key]) === profileValue(key, now[key])) continue;
    if (key === 'bannerColor' && !isBannerColour(now[key])) continue;
    out[key] = now[key];
  }
  return out;
}

// Whether a profile update carries every value a save sent: the server's answer to it.
export function profileAnswers(sent, update) {
  if (!isRecord(sent) || !isRecord(update)) return false;
  return Object.keys(sent).every((key) => profileValue(key, sent[key]) === profileValue(key, update[key]));
}

// ------------------------------------------------------------------- images

// The image type the first bytes show: png, jpeg, gif, webp, or '' for
// anything else (an SVG or HTML file named .png among them).
export function sniffImageType(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || []);
  const at = (i, ...vals) => vals.every((v, k) => b[i + k] === v);
  if (b.length >= 8 && at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'png';
  if (b.length >= 3 && at(0, 0xff, 0xd8, 0xff)) return 'jpeg';
  if (b.length >= 6 && (at(0, 0x47, 0x49, 0x46, 0x38, 0x37, 0x61) || at(0, 0x47, 0x49, 0x46, 0x38, 0x39, 0x61))) return 'gif';
  if (b.length >= 12 && at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return 'webp';
  return '';
}

const MIME_OF = { png: 'image/png', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' };

/**
 * Whether a chosen group icon or banner may be sent: its size within the
 * limit, its MIME type one of the four raster types, and its first bytes of
 * that same type. Answers '' when it may, else the error text.
 */
export function checkGroupImage({ size, type, head }, kind = 'Image') {
  if (!(Number(size) >= 0) || Number(size) > GROUP_IMAGE_LIMIT) return `${kind} size exceeds 8MB limit.`;
  const sniffed = sniffImageType(head);
  const mime = str(type).toLowerCase();
  if (!sniffed || MIME_OF[sniffed] !== (mime === 'image/jpg' ? 'image/jpeg' : mime)) {
    return 'Only PNG, JPEG, GIF or WebP images can be used.';
  }
  return '';
}

// Avatars and banners of a profile travel in every profile event: at most
// 1 MiB and 3 MiB once compressed (an animated GIF is sent as chosen).
export const AVATAR_LIMIT = 1024 * 1024;
export const BANNER_LIMIT = 3 * 1024 * 1024;

// The declared type, decoded size and first bytes of a base64 data URL, or null.
export function readDataUrl(dataUrl) {
  const m = typeof dataUrl === 'string' ? /^data:([^;,]*);base64,/i.exec(dataUrl) : null;
  if (!m) return null;
  const body = dataUrl.slice(m[0].length);
  const pad = body.endsWith('==') ? 2 : body.endsWith('=') ? 1 : 0;
  let head;
  try {
    head = Uint8Array.from(atob(body.slice(0, 24)), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
  return { type: m[1].toLowerCase(), size: Math.floor((body.length * 3) / 4) - pad, head };
}

// Whether a compressed profile image may be sent: '' when it may, else the error text.
export function checkProfileImage(dataUrl, limit, label) {
  const info = readDataUrl(dataUrl);
  if (!info) return 'Only PNG, JPEG, GIF or WebP images can be used.';
  if (info.size > limit) return `${label} images can be at most ${Math.round(limit / 1048576)} MB.`;
  return checkGroupImage({ size: 0, type: info.type, head: info.head });
}
