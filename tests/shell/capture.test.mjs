// Desktop capture through the real shell: the page lists sources and runs a
// preview capture of the screen with the bridge's own answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchShell, waitFor, invoke } from './harness.mjs';


// Describes the frame answer in the page: bytes arrive as an ArrayBuffer.
const describeFrame = `${invoke('get_latest_desktop_frame')}.then(async (b) => {
  const out = { arrayBuffer: b instanceof ArrayBuffer, length: b.byteLength };
  if (b.byteLength > 0) {
    out.head = Array.from(new Uint8Array(b, 0, 3));
    const img = await createImageBitmap(new Blob([b], { type: 'image/jpeg' }));
    out.width = img.width;
    out.height = img.height;
  }
  return out;
})`;

test('lists the screen and the shell window, and runs a preview capture of the screen', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();

    const sources = await page.evaluate(invoke('get_desktop_sources'));
    assert.ok(Array.isArray(sources) && sources.length >= 1);
    const screen = sources[0];
    assert.deepEqual(Object.keys(screen), ['id', 'name', 'app_name', 'is_window', 'width', 'height', 'thumbnail']);
    assert.equal(screen.id, 'monitor:0');
    assert.equal(screen.name, 'Main Display (1920x1080)');
    assert.equal(screen.app_name, 'Screen 1');
    assert.equal(screen.is_window, false);
    assert.equal(screen.width, 1920);
    assert.equal(screen.height, 1080);
    assert.match(screen.thumbnail, /^data:image\/jpeg;base64,[A-Za-z0-9+/]+=*$/);
    const thumb = await page.evaluate(`fetch(${JSON.stringify(screen.thumbnail)}).then((r) => r.blob())
      .then(createImageBitmap).then((i) => [i.width, i.height])`);
    assert.deepEqual(thumb, [320, 180]);
    const own = await waitFor(
      async () => (await page.evaluate(invoke('get_desktop_sources'))).find((s) => s.name === 'Chorvia'),
      { what: 'the shell window in the listing' },
    );
    assert.match(own.id, /^window:\d+$/);
    assert.equal(own.app_name, 'chorvia');
    assert.equal(own.is_window, true);
    assert.equal(own.width, 1280);
    assert.equal(own.height, 820);

    // Nothing captured yet: empty bytes, no audio.
    assert.deepEqual(await page.evaluate(describeFrame), { arrayBuffer: true, length: 0 });
    assert.equal(await page.evaluate(invoke('get_desktop_audio_chunk')), null);

    const started = await page.evaluate(
      invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: 10, res: 720, captureAudio: false }),
    );
    assert.equal(started, 8766);
    const frame = await waitFor(
      async () => {
        const f = await page.evaluate(describeFrame);
        return f.length > 0 ? f : undefined;
      },
      { what: 'a preview frame' },
    );
    assert.deepEqual(frame.head, [0xff, 0xd8, 0xff]);
    assert.equal(frame.width, 1280);
    assert.equal(frame.height, 720);

    assert.equal(await page.evaluate(invoke('stop_desktop_capture')), null);
    assert.deepEqual(await page.evaluate(describeFrame), { arrayBuffer: true, length: 0 });
    assert.equal(await page.evaluate(invoke('get_desktop_audio_chunk')), null);

    // A bad ingest URL is refused with the command's own text.
    const refused = await page.evaluate(
      `${invoke('start_desktop_h264_capture', {
        sourceId: 'monitor:0', fps: 30, res: 720, ingestUrl: 'https://example.invalid/ws',
      })}.then(() => 'resolved', (e) => String(e))`,
    );
    assert.match(refused, /Invalid ingest WebSocket URL/);
  } finally {
    await shell.close();
  }
});
