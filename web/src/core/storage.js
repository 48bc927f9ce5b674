// Local and session storage that never throws (private modes, quotas, no storage).

const store = (kind) => {
  try {
    return typeof window !== 'undefined' ? window[kind] : globalThis[kind];
  } catch {
    return undefined;
  }
};

export function getItem(key, kind = 'localStorage') {
  try {
    const s = store(kind);
    return s ? s.getItem(key) : null;
  } catch {
    return null;
  }
}

export function setItem(key, value, kind = 'localStorage') {
  try {
    const s = store(kind);
    if (s) s.setItem(key, String(value));
  } catch {
    /* storage unavailable */
  }
}

export function removeItem(key, kind = 'localStorage') {
  try {
    const s = store(kind);
    if (s) s.removeItem(key);
  } catch {
    /* storage unavailable */
  }
}

// Keys of the session, the last view and view preferences.
export const KEYS = Object.freeze({
  serverUrl: 'chorvia_server_url',
  token: 'chorvia_token',
  tokenOrigin: 'chorvia_token_origin',
  activeView: 'chorvia_active_view',
  activeDmPeer: 'chorvia_active_dm_peer',
  activeDmIsGroup: 'chorvia_active_dm_is_group',
  lastServerId: 'chorvia_last_server_id',
  lastChannelId: 'chorvia_last_channel_id',
  threadMode: 'chorvia_thread_mode',
});
