// Voice notes of message rows go on playing while their rows are out of the
// window. A row's note plays in an audio element inside the row (made on the
// first play); when the row leaves the window while its note plays, the
// element moves to a hidden holder outside the list (moved, not removed, so
// playback never stops) and back into the row when the row is drawn again,
// its play button showing whether it plays. A note that ends while away is
// let go; closing the list stops the notes held.

// Message id to the audio element held while its row is out of the window,
// and its listener for the end of the note.
const held = new Map();
let holder = null;

function holderEl() {
  if (!holder || !holder.isConnected) {
    holder = document.createElement('div');
    holder.className = 'voice-note-holder';
    holder.hidden = true;
    document.body.appendChild(holder);
  }
  return holder;
}

// Takes the note of message `id` from the holder; answers its audio element.
function release(id) {
  const h = held.get(id);
  if (!h) return null;
  held.delete(id);
  h.audio.removeEventListener('ended', h.ended);
  return h.audio;
}

function letGo(id) {
  const audio = release(id);
  if (audio) audio.remove();
}

// The row of message `id` leaves the window: its note, when playing, is kept.
export function holdRowVoiceNote(row, id) {
  const audio = row.querySelector('audio.voice-note-audio');
  if (!audio || audio.paused || audio.ended) return;
  letGo(id);
  const ended = () => letGo(id);
  audio.addEventListener('ended', ended);
  held.set(id, { audio, ended });
  holderEl().appendChild(audio);
}

// The row of message `id` is drawn again: its note, when held, comes back
// into its card, the play button showing its state.
export function restoreRowVoiceNote(row, id) {
  if (!held.has(id)) return;
  const card = row.querySelector('.voice-note-card');
  if (!card) {
    stopRowVoiceNote(id);
    return;
  }
  const audio = release(id);
  card.appendChild(audio);
  const button = card.querySelector('.voice-note-play');
  if (button) button.textContent = audio.paused || audio.ended ? '▶' : '⏸';
}

// The message of a held note is gone: the note stops.
export function stopRowVoiceNote(id) {
  const h = held.get(id);
  if (h) h.audio.pause();
  letGo(id);
}

// The list closed (another conversation, or emptied): every held note stops.
export function stopHeldVoiceNotes() {
  for (const id of [...held.keys()]) stopRowVoiceNote(id);
}
