// The soundboard's eight sounds: labels and the synthesis of each one with
// Web Audio into a given context (a live one, or an OfflineAudioContext in tests).

export const SOUNDS = Object.freeze([
  { id: 'airhorn', button: 'Airhorn', label: '📣 Airhorn!' },
  { id: 'vineboom', button: 'Vine Boom', label: '💥 BOOM!' },
  { id: 'applause', button: 'Applause', label: '👏 Applause!' },
  { id: 'crickets', button: 'Crickets', label: '🦗 Crickets...' },
  { id: 'rimshot', button: 'Rimshot', label: '🥁 Ba-Dum-Tss!' },
  { id: 'trombone', button: 'Sad Trombone', label: '🎺 Wah-Wah...' },
  { id: 'fanfare', button: 'Fanfare', label: '🎉 Fanfare!' },
  { id: 'coin', button: '8-Bit Coin', label: '🪙 +1 Coin!' },
]);

export const isSoundId = (id) => SOUNDS.some((s) => s.id === id);

export function soundLabel(id) {
  const s = SOUNDS.find((x) => x.id === id);
  return s ? s.label : '🔊 Sound';
}

// A gain node from `level` at `start` decaying exponentially to 0.001 at `end`.
function envelope(ctx, level, start, end) {
  const g = ctx.createGain();
  g.gain.setValueAtTime(level, start);
  g.gain.exponentialRampToValueAtTime(0.001, end);
  g.connect(ctx.destination);
  return g;
}

function tone(ctx, type, freq, start, end, level) {
  const osc = ctx.createOscillator();
  osc.type = type;
  osc.frequency.value = freq;
  osc.frequency.setValueAtTime(freq, start);
  osc.connect(envelope(ctx, level, start, end));
  osc.start(start);
  osc.stop(end);
  return osc;
}

// Each voice table entry: (ctx, t) schedules the sound from time t.
const VOICES = {
  airhorn(ctx, t) {
    for (const f of [480, 600, 720]) {
      const osc = tone(ctx, 'sawtooth', f, t, t + 0.65, 0.18);
      osc.frequency.linearRampToValueAtTime(f * 1.04, t + 0.45);
    }
  },
  vineboom(ctx, t) {
    const osc = tone(ctx, 'sine', 140, t, t + 0.8, 0.6);
    osc.frequency.exponentialRampToValueAtTime(28, t + 0.75);
  },
  applause(ctx, t) {
    const length = Math.max(1, Math.floor(ctx.sampleRate * 0.06));
    for (let i = 0; i < 8; i++) {
      const buf = ctx.createBuffer(1, length, ctx.sampleRate);
      const data = buf.getChannelData(0);
      for (let j = 0; j < length; j++) data[j] = (Math.random() * 2 - 1) * Math.exp(-j / (0.4 * length));
      const src = ctx.createBufferSource();
      src.buffer = buf;
      const filter = ctx.createBiquadFilter();
      filter.type = 'bandpass';
      filter.frequency.value = 1200 + (i % 3) * 300;
      const g = ctx.createGain();
      g.gain.value = 0.25;
      src.connect(filter);
      filter.connect(g);
      g.connect(ctx.destination);
      src.start(t + i * 0.07);
    }
  },
  crickets(ctx, t) {
    for (let c = 0; c < 3; c++) {
      for (let p = 0; p < 4; p++) {
        const s = t + c * 0.35 + p * 0.04;
        tone(ctx, 'sine', 4200, s, s + 0.03, 0.12);
      }
    }
  },
  rimshot(ctx, t) {
    for (const [f, s, len] of [[220, 0, 0.1], [140, 0.14, 0.15], [880, 0.32, 0.4]]) {
      tone(ctx, f > 500 ? 'triangle' : 'sine', f, t + s, t + s + len, 0.28);
    }
  },
  trombone(ctx, t) {
    for (const [f, s] of [[293.66, 0], [277.18, 0.3], [261.63, 0.6]]) tone(ctx, 'sawtooth', f, t + s, t + s + 0.28, 0.18);
    const last = tone(ctx, 'sawtooth', 246.94, t + 0.9, t + 1.45, 0.18);
    last.frequency.linearRampToValueAtTime(215, t + 1.45);
  },
  fanfare(ctx, t) {
    const notes = [[523.25, 0, 0.12], [523.25, 0.14, 0.12], [523.25, 0.28, 0.12], [659.25, 0.42, 0.32], [587.33, 0.76, 0.2], [659.25, 0.98, 0.45]];
    for (const [f, s, len] of notes) tone(ctx, 'triangle', f, t + s, t + s + len, 0.24);
  },
  coin(ctx, t) {
    const osc = tone(ctx, 'square', 987.77, t, t + 0.42, 0.18);
    osc.frequency.setValueAtTime(1318.51, t + 0.08);
  },
};

// Length in seconds of each sound (its last voice's end).
export const SOUND_LENGTHS = Object.freeze({
  airhorn: 0.65, vineboom: 0.8, applause: 0.55, crickets: 0.85, rimshot: 0.72, trombone: 1.45, fanfare: 1.43, coin: 0.42,
});

// Schedules the sound `id` on `ctx` from its current time; an unknown id
// schedules nothing. Answers whether anything was scheduled.
export function synthesizeSound(ctx, id) {
  const voice = Object.prototype.hasOwnProperty.call(VOICES, id) ? VOICES[id] : null;
  if (!voice || !ctx) return false;
  voice(ctx, ctx.currentTime);
  return true;
}
