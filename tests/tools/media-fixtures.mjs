// Media made at test time with ffmpeg for the ingest tests: an H.264 clip
// (constrained baseline, SPS/PPS before every IDR) as access units, Opus
// packets of a tone, a JPEG of one colour, and a pusher that streams them to
// ingest WebSocket URLs as the shell's native side does.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { splitAnnexB } from '../server/rtp.mjs';

const dir = mkdtempSync(join(tmpdir(), 'chorvia-media-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const cache = new Map();

function ffmpeg(args, out) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, out], { stdio: ['ignore', 'ignore', 'pipe'] });
  return readFileSync(out);
}

/**
 * A clip of one solid colour ("0xRRGGBB") as H.264 access units (Annex B,
 * one Buffer each), with an IDR every `keyEvery` frames.
 */
export function h264Clip({ color = '0x20c040', width = 320, height = 240, fps = 30, seconds = 2, keyEvery = 15 } = {}) {
  const key = `h264|${color}|${width}|${height}|${fps}|${seconds}|${keyEvery}`;
  if (cache.has(key)) return cache.get(key);
  const stream = ffmpeg([
    '-f', 'lavfi', '-i', `color=c=${color}:s=${width}x${height}:r=${fps}`, '-t', String(seconds),
    '-c:v', 'libx264', '-profile:v', 'baseline', '-level', '3.1', '-pix_fmt', 'yuv420p', '-tune', 'zerolatency',
    '-x264-params', `keyint=${keyEvery}:min-keyint=${keyEvery}:scenecut=0:repeat-headers=1:aud=1`,
    '-bsf:v', 'h264_mp4toannexb', '-f', 'h264',
  ], join(dir, `clip-${cache.size}.h264`));
  // Access units begin at their delimiter (NAL type 9).
  const units = [];
  let current = [];
  for (const nal of splitAnnexB(stream)) {
    if ((nal[0] & 0x1f) === 9 && current.length) {
      units.push(current);
      current = [];
    }
    current.push(nal);
  }
  if (current.length) units.push(current);
  const start = Buffer.from([0, 0, 0, 1]);
  const aus = units.map((nals) => Buffer.concat(nals.flatMap((n) => [start, n])));
  cache.set(key, aus);
  return aus;
}

// The packets of an Ogg stream (page segments joined), headers included.
export function oggPackets(buf) {
  const packets = [];
  let partial = [];
  let off = 0;
  while (off + 27 <= buf.length && buf.toString('latin1', off, off + 4) === 'OggS') {
    const segments = buf[off + 26];
    const table = buf.subarray(off + 27, off + 27 + segments);
    let pos = off + 27 + segments;
    for (const len of table) {
      partial.push(buf.subarray(pos, pos + len));
      pos += len;
      if (len < 255) {
        packets.push(Buffer.concat(partial));
        partial = [];
      }
    }
    off = pos;
  }
  return packets;
}

// 20 ms stereo Opus packets of a sine tone.
export function opusTone({ frequency = 1000, seconds = 4 } = {}) {
  const key = `opus|${frequency}|${seconds}`;
  if (cache.has(key)) return cache.get(key);
  const ogg = ffmpeg([
    '-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=48000:duration=${seconds}`, '-ac', '2',
    '-c:a', 'libopus', '-b:a', '96k', '-frame_duration', '20', '-application', 'audio', '-f', 'ogg',
  ], join(dir, `tone-${cache.size}.ogg`));
  const packets = oggPackets(ogg).filter((p) => !p.subarray(0, 8).equals(Buffer.from('OpusHead')) && !p.subarray(0, 8).equals(Buffer.from('OpusTags')));
  cache.set(key, packets);
  return packets;
}

// A JPEG of one colour.
export function solidJpeg({ color = '0xd02020', width = 320, height = 240, quality = 3 } = {}) {
  const key = `jpeg|${color}|${width}|${height}|${quality}`;
  if (cache.has(key)) return cache.get(key);
  const jpg = ffmpeg(['-f', 'lavfi', '-i', `color=c=${color}:s=${width}x${height}`, '-frames:v', '1', '-q:v', String(quality), '-f', 'mjpeg'], join(dir, `solid-${cache.size}.jpg`));
  cache.set(key, jpg);
  return jpg;
}

// Interleaved stereo float32 PCM of a sine tone, in chunks of `ms` milliseconds, base64.
export function pcmToneChunks({ frequency = 700, ms = 20, count = 50 } = {}) {
  const frames = (48000 * ms) / 1000;
  const out = [];
  for (let c = 0; c < count; c++) {
    const b = Buffer.alloc(frames * 8);
    for (let i = 0; i < frames; i++) {
      const t = (c * frames + i) / 48000;
      const v = 0.4 * Math.sin(2 * Math.PI * frequency * t);
      b.writeFloatLE(v, i * 8);
      b.writeFloatLE(v, i * 8 + 4);
    }
    out.push(b.toString('base64'));
  }
  return out;
}

/**
 * Streams a clip's access units (looped, at `fps`) to a video ingest URL and
 * Opus packets (every 20 ms) to an audio ingest URL, as the shell does.
 * Answers { video, audio, keyframes, stop(), closed }: the sockets, the
 * number of "keyframe" texts received (each answered by the next IDR), and a
 * promise that settles once a socket closed.
 */
const livePushes = new Set();

// Stops every pusher still running (a test's clean-up after a failure).
export function stopAllPushes() {
  for (const p of [...livePushes]) p.stop();
}

export function pushIngest({ videoUrl, audioUrl = null, clip, tone = null, fps = 30 }) {
  const timers = [];
  const state = { keyframes: 0, sentVideo: 0, sentAudio: 0, closedBy: null };
  let resolveClosed;
  const closed = new Promise((r) => {
    resolveClosed = r;
  });
  const isIdr = (au) => splitAnnexB(au).some((n) => (n[0] & 0x1f) === 5);
  const open = (url, onOpen) => {
    const ws = new WebSocket(url);
    ws.on('open', () => onOpen(ws));
    ws.on('close', (code) => {
      state.closedBy = state.closedBy || code;
      resolveClosed(code);
    });
    ws.on('error', () => {});
    return ws;
  };
  const video = open(videoUrl, (ws) => {
    let i = 0;
    timers.push(setInterval(() => {
      if (ws.readyState !== WebSocket.OPEN) return;
      ws.send(clip[i % clip.length]);
      state.sentVideo += 1;
      i += 1;
    }, Math.round(1000 / fps)));
    ws.on('message', (data, isBinary) => {
      if (isBinary || String(data) !== 'keyframe') return;
      state.keyframes += 1;
      // The next unit sent is an IDR.
      while (!isIdr(clip[i % clip.length])) i += 1;
    });
  });
  const audio = audioUrl && tone ? open(audioUrl, (ws) => {
    let i = 0;
    timers.push(setInterval(() => {
      if (ws.readyState !== WebSocket.OPEN) return;
      ws.send(tone[i % tone.length]);
      state.sentAudio += 1;
      i += 1;
    }, 20));
  }) : null;
  const push = {
    video,
    audio,
    state,
    closed,
    stop() {
      livePushes.delete(push);
      for (const t of timers) clearInterval(t);
      for (const ws of [video, audio]) if (ws && ws.readyState <= WebSocket.OPEN) ws.close();
    },
  };
  livePushes.add(push);
  return push;
}
