// The sharer's own preview of a native share: the relay's copy of its stream,
// passed on at a low rate so that the page redraws the card a few times a
// second instead of at the share's full rate. Where the page cannot process
// tracks the relay's copy is shown as it comes.
import { previewFrameDue } from './screen-share-rules.js';

const win = () => (typeof window !== 'undefined' ? window : globalThis);

/**
 * A preview of `source` at `fps`: { track, stop }. `stop` ends the preview
 * track and the source with it.
 */
export function lowRatePreview(source, fps) {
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
        last = frame.timestamp;
        // The generator takes the frame over and closes it.
        await writer.write(frame);
      }
    } catch {
      /* the source or the preview ended */
    }
    stop();
  })();
  return { track: generator, stop };
}
