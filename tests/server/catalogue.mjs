// The test server's small fixed catalogue of videos and music: what its
// searches and the music resolve answer. Thumbnails and covers point at the
// server's own origin so that nothing leaves the machine.

export const VIDEOS = Object.freeze([
  { videoId: 'lofiStudy01', title: 'Lofi hip hop beats to study to', channel: 'Lofi Girl', duration: '3:12:00', tags: 'lofi hip hop beats chill' },
  { videoId: 'synthWave02', title: 'Synthwave chill mix', channel: 'Neon Nights', duration: '58:10', tags: 'synthwave chill music retro' },
  { videoId: 'gameHigh_03', title: 'Funny gaming highlights', channel: 'Clip Farm', duration: '12:04', tags: 'funny gaming highlights' },
  { videoId: 'ambientRn04', title: 'Relaxing ambient sounds', channel: 'Quiet Room', duration: '1:00:00', tags: 'relaxing ambient sounds rain' },
  { videoId: 'trendMus-05', title: 'Trending music 2026', channel: 'Charts', duration: '4:01', tags: 'trending music 2026 pop' },
].map((v) => Object.freeze({ ...v, thumbnail: `/thumbs/${v.videoId}.jpg` })));

const words = (q) => String(q || '').toLowerCase().split(/\s+/).filter(Boolean);
const matches = (hay, q) => {
  const w = words(q);
  return w.length === 0 || w.some((x) => hay.toLowerCase().includes(x));
};

export function searchVideos(query) {
  return VIDEOS.filter((v) => matches(`${v.title} ${v.channel} ${v.tags}`, query)).map(({ tags, ...v }) => ({ ...v }));
}

export const MUSIC = Object.freeze([
  {
    type: 'playlist', id: '37i9dQZF1DXcBWIGoYBM5M', title: "Today's Top Hits", subtitle: 'Spotify',
    tracks: [
      { trackId: '4uLU6hMCjMI75M1A2tKUQC', title: 'Never Far', artist: 'The Loops' },
      { trackId: '7qiZfU4dY1lWllzX7mPBI3', title: 'Shape of Sound', artist: 'Echo Park' },
      { trackId: '0VjIjW4GlUZAMYd2vXMi3b', title: 'Blinding Signals', artist: 'The Weeknights' },
    ],
  },
  {
    type: 'playlist', id: '37i9dQZF1DWWQRwui0ExPn', title: 'Lofi Beats', subtitle: 'Beats to relax to',
    tracks: [
      { trackId: '1a2B3c4D5e6F7g8H9i0JkL', title: 'Rainy Window', artist: 'Study Cat' },
      { trackId: '2b3C4d5E6f7G8h9I0j1KlM', title: 'Late Bus', artist: 'Night Owl' },
    ],
  },
  {
    type: 'album', id: '6DEjYFkNZh67HP7R9PSZvv', title: 'Neon Drive', subtitle: 'Synth Collective',
    tracks: [{ trackId: '3c4D5e6F7g8H9i0J1k2LmN', title: 'Overdrive', artist: 'Synth Collective' }],
  },
  {
    type: 'track', id: '4uLU6hMCjMI75M1A2tKUQC', title: 'Never Far', subtitle: 'The Loops',
    tracks: [{ trackId: '4uLU6hMCjMI75M1A2tKUQC', title: 'Never Far', artist: 'The Loops' }],
  },
].map((m) => Object.freeze({ ...m, coverUrl: `/covers/${m.id}.jpg` })));

export function searchMusic(query) {
  return MUSIC.filter((m) => matches(`${m.title} ${m.subtitle} ${m.tracks.map((t) => `${t.title} ${t.artist}`).join(' ')}`, query))
    .map(({ type, id, title, subtitle, coverUrl }) => ({ type, id, title, subtitle, coverUrl }));
}

// A known entity's title, subtitle and tracks; a playlist the catalogue does
// not know resolves to an empty list, anything else to null.
export function resolveMusic(type, id) {
  const m = MUSIC.find((x) => x.type === type && x.id === id);
  if (m) return { title: m.title, subtitle: m.subtitle, tracks: m.tracks.map((t) => ({ ...t })) };
  const track = MUSIC.flatMap((x) => x.tracks).find((t) => t.trackId === id);
  if (type === 'track' && track) return { title: track.title, subtitle: track.artist, tracks: [{ ...track }] };
  return null;
}
