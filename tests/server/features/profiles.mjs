// Profiles: update-profile checked field by field and sent to everyone signed
// in; linking an outside account is refused, since no outside identity token
// can be verified here.
import { checkImageUpload } from '../images.mjs';
import { checkUsername } from './auth.mjs';

export const STATUS_MAX = 40;
export const BIO_MAX = 300;
// Avatars and banners travel in every profile event and account list.
export const AVATAR_LIMIT = 1024 * 1024;
export const BANNER_LIMIT = 3 * 1024 * 1024;
export const DECORATIONS = ['none', 'sakura', 'neon', 'flame', 'galaxy', 'pixel', 'crystal'];

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const codePoints = (s) => [...s].length;

/**
 * The profile fields of an update-profile payload, checked against the
 * account: { fields } or { error }. A field the payload leaves out keeps its
 * stored value (clients send what the user changed); null clears an image.
 */
export function checkProfileUpdate(store, account, p) {
  const given = (key) => p[key] !== undefined;
  const fields = {};
  if (given('username')) {
    const nameError = checkUsername(p.username);
    if (nameError) return { error: nameError };
    const username = p.username.trim();
    const holder = store.byName.get(username.toLowerCase());
    if (holder && holder !== account.id) return { error: 'That username is already taken.' };
    fields.username = username;
  }
  for (const [key, max, label] of [['customStatus', STATUS_MAX, 'Custom status'], ['bio', BIO_MAX, 'Bios']]) {
    if (!given(key)) continue;
    const v = p[key];
    if (v !== null && typeof v !== 'string') return { error: `${label} must be text.` };
    if (typeof v === 'string' && codePoints(v.trim()) > max) return { error: `${label} can be at most ${max} characters long.` };
    fields[key] = typeof v === 'string' ? v.trim() : '';
  }
  if (given('avatarDecoration')) {
    const decoration = p.avatarDecoration === null ? 'none' : p.avatarDecoration;
    if (!DECORATIONS.includes(decoration)) return { error: 'That avatar decoration does not exist.' };
    fields.avatarDecoration = decoration;
  }
  if (given('bannerColor')) {
    if (typeof p.bannerColor !== 'string' || !/^#[0-9a-f]{6}$/i.test(p.bannerColor)) return { error: 'Banner colours must be #rrggbb.' };
    fields.bannerColor = p.bannerColor;
  }
  for (const [key, limit] of [['avatarUrl', AVATAR_LIMIT], ['bannerUrl', BANNER_LIMIT]]) {
    if (!given(key)) continue;
    const image = checkImageUpload(p[key], account[key], limit);
    if (image.error) return { error: image.error };
    fields[key] = image.value;
  }
  return { fields };
}

export function install(ctx) {
  const { store, io } = ctx;

  const profileEvent = (acc) => ({
    userId: acc.id, username: acc.username, avatarUrl: acc.avatarUrl, avatarDecoration: acc.avatarDecoration,
    bannerUrl: acc.bannerUrl, bannerColor: acc.bannerColor, bio: acc.bio, customStatus: acc.customStatus,
    globalBadges: Array.isArray(acc.globalBadges) ? acc.globalBadges : [],
  });

  // Sends a profile to everyone; a linked outside address only to its owner.
  ctx.broadcastProfile = (acc) => {
    const event = profileEvent(acc);
    io.to('signed-in').except(`user:${acc.id}`).emit('user-profile-updated', event);
    io.to(`user:${acc.id}`).emit('user-profile-updated', acc.googleEmail ? { ...event, googleEmail: acc.googleEmail } : event);
  };

  ctx.socketHandlers.push((socket) => {
    const refuse = (message) => socket.emit('error-msg', message);

    socket.on('update-profile', (payload) => {
      const account = store.accounts.get(socket.data.userId);
      const checked = checkProfileUpdate(store, account, isObj(payload) ? payload : {});
      if (checked.error) return refuse(checked.error);
      const oldKey = account.username.trim().toLowerCase();
      Object.assign(account, checked.fields);
      if (checked.fields.username !== undefined) {
        if (store.byName.get(oldKey) === account.id) store.byName.delete(oldKey);
        store.byName.set(account.username.toLowerCase(), account.id);
      }
      ctx.broadcastProfile(account);
    });

    socket.on('link-google-account', () => {
      refuse('Linking a Google account is not available on this server.');
    });
  });
}
