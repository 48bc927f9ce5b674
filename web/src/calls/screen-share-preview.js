// Preview frames of a share: the shell's JPEGs drawn into a track (the JPEG
// road's video, and the sharer's own card on the native road), and the relay's
// copy of a native stream passed on at a low rate so that the page redraws the
// card a few times a second instead of at the share's full rate. Where the
// page cannot process tracks the relay's copy is shown as it comes.
import { shellInvoke } from '../core/shell.js';
import { previewFrameDue, framePollInterval, frameAnswerBytes, selfPreviewStep, captureEndReason, SHELL_PREVIEW_REPEAT_MS } from './screen-share-rules.js';

const win = () => (typeof window !== 'undefined' ? window : globalThis);

/**
 * A preview of `source` at `fps`: { track, stop }. `stop` ends the preview
 * track and the source with it. `onFirstFrame` is called once, when the
 * source's first frame arrives (never where the page cannot process tracks).
 */
export function lowRatePreview(source, fps, { onFirstFrame = () => {} } = {}) {
  const w = win();
  const plain = {
    track: source,
    stop() {
      source.stop();
    },
  };
  if (typeof w.MediaStreamTrackProcessor !== 'function' || typeof w.MediaStreamTrackGenerator !== 'function') return plain;
  let reader;
  let writer;
  let generator;
  try {
    reader = new w.MediaStreamTrackProcessor({ track: source }).readable.getReader();
    generator = new w.MediaStreamTrackGenerator({ kind: 'video' });
    writer = generator.writable.getWriter();
  } catch {
    return plain;
  }
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    reader.cancel().catch(() => {});
    writer.close().catch(() => {});
    generator.stop();
    source.stop();
  };
  (async () => {
    let last = null;
    try {
      for (;;) {
        const { value: frame, done } = await reader.read();
        if (done) break;
        if (stopped || !previewFrameDue(last, frame.timestamp, fps)) {
          frame.close();
          continue;
        }
        const first = last === null;
        last = frame.timestamp;
        // The generator takes the frame over and closes it.
        await writer.write(frame);
        if (first) onFirstFrame();
      }
    } catch {
      /* the source or the preview ended */
    }
    stop();
  })();
  return { track: generator, stop };
}

/**
 * Draws one JPEG into `writer` (a track generator's) or, where there is none
 * or it fails, into `canvas`.
 */
export async function drawJpeg(bytes, { writer = null, canvas = null }) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
  try {
    if (writer) {
      let frame = null;
      try {
        frame = new VideoFrame(bitmap, { timestamp: Math.round(performance.now() * 1000) });
        await writer.write(frame);
        return;
      } catch (err) {
        if (!canvas) throw err;
      } finally {
        if (frame) frame.close();
      }
    }
    if (!canvas) return;
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
  } finally {
    bitmap.close();
  }
}

/**
 * Asks the shell for its latest preview JPEG every `delay` ms while `alive()`
 * holds, and hands the answer (bytes, or null without a new frame) to
 * `onAnswer`; a failed run ends, the poll goes on. Once the shell answers
 * that its capture ended by itself, the poll ends and `onEnded` learns why.
 * While `skip()` holds no run asks. `setTimer` learns each pending timer
 * (null while a run is under way), so that its owner may clear it.
 */
export function pollShellFrames({ delay, alive, onAnswer, onEnded = () => {}, skip = () => false, setTimer = () => {} }) {
  const run = async () => {
    setTimer(null);
    if (!alive()) return;
    if (!skip()) {
      let answer;
      try {
        answer = await shellInvoke('get_latest_desktop_frame');
      } catch (err) {
        const reason = captureEndReason(err);
        if (reason !== null) {
          if (alive()) onEnded(reason);
          return;
        }
      }
      try {
        if (answer !== undefined && alive()) await onAnswer(frameAnswerBytes(answer));
      } catch {
        /* this run ends; the poll goes on */
      }
    }
    if (alive()) setTimer(setTimeout(run, delay));
  };
  run();
}

/**
 * The sharer's own card on the native road, drawn from the shell's preview
 * JPEGs at `fps`: { track, stop }. `onSwitch` is called with the first JPEG's
 * arrival, before it is drawn, and answers whether the card takes the track;
 * when it does not, or no JPEG comes in time (an older shell), the preview
 * stops. `onEnded` learns why the shell's capture ended by itself. The poll
 * rests while the page is hidden (the shell then makes no JPEGs either).
 */
export function shellJpegPreview(fps, { onSwitch, onEnded = () => {} }) {
  const w = win();
  let writer = null;
  let canvas = null;
  let track;
  if (typeof w.MediaStreamTrackGenerator === 'function' && typeof w.VideoFrame === 'function') {
    track = new w.MediaStreamTrackGenerator({ kind: 'video' });
    writer = track.writable.getWriter();
  } else {
    canvas = document.createElement('canvas');
    track = canvas.captureStream(fps).getVideoTracks()[0];
  }
  track.__relaySelfPreview = true;
  let stopped = false;
  let timer = null;
  let switched = false;
  let lastBytes = null;
  let lastDrawn = 0;
  const begun = Date.now();
  const stop = () => {
    if (stopped) return;
    stopped = true;
    if (timer) clearTimeout(timer);
    timer = null;
    if (writer) writer.close().catch(() => {});
    track.stop();
  };
  const draw = async (bytes) => {
    lastBytes = bytes;
    lastDrawn = Date.now();
    await drawJpeg(bytes, { writer, canvas });
  };
  pollShellFrames({
    delay: framePollInterval(fps),
    alive: () => !stopped,
    skip: () => !!(typeof document !== 'undefined' && document.hidden),
    setTimer: (t) => {
      timer = t;
    },
    onEnded,
    async onAnswer(bytes) {
      if (switched) {
        if (bytes) await draw(bytes);
        else if (lastBytes && Date.now() - lastDrawn >= SHELL_PREVIEW_REPEAT_MS) await draw(lastBytes);
        return;
      }
      const step = selfPreviewStep({ shellFrame: !!bytes, waitedMs: Date.now() - begun });
      if (step === 'wait') return;
      if (step === 'keep-relay' || !onSwitch()) {
        stop();
        return;
      }
      switched = true;
      await draw(bytes);
    },
  });
  return { track, stop };
}
