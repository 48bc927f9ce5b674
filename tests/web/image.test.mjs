import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { fitImageSize, chooseImageFormat } from '../../web/src/core/image.js';
import { CHROMIUM, CHROMIUM_ARGS } from '../browser/helpers.mjs';

test('the size an image is scaled to and the format it is written in', () => {
  const png = { type: 'image/png', name: 'a.png' };
  const pngByName = { type: '', name: 'A.PNG' };
  const jpg = { type: 'image/jpeg', name: 'a.jpg' };
  const cases = [
    ['wide PNG', png, [1600, 400], [800, 800], [800, 200], 'image/jpeg'],
    ['small PNG keeps size and format', png, [300, 300], [800, 800], [300, 300], 'image/png'],
    ['tall image', jpg, [400, 1600], [800, 800], [200, 800], 'image/jpeg'],
    ['avatar box', png, [1024, 768], [256, 256], [256, 192], 'image/png'],
    ['banner box, exact ratio', jpg, [1920, 640], [960, 320], [960, 320], 'image/jpeg'],
    ['PNG at exactly 400 wide', pngByName, [400, 100], [800, 800], [400, 100], 'image/png'],
    ['PNG scaled to 401 wide', png, [802, 100], [401, 800], [401, 50], 'image/jpeg'],
    ['rounding', jpg, [1000, 333], [800, 800], [800, 266], 'image/jpeg'],
  ];
  for (const [name, file, [w, h], [mw, mh], want, format] of cases) {
    const got = fitImageSize(w, h, mw, mh);
    assert.deepEqual([got.width, got.height], want, name);
    assert.equal(chooseImageFormat(file, got.width), format, name);
  }
});

// compressImage needs a browser engine (file reading, image decoding, canvas):
// the module is bundled as it stands and called in a blank Chromium page.
let browser;
let page;
before(async () => {
  const bundle = await build({
    entryPoints: [new URL('../../web/src/core/image.js', import.meta.url).pathname],
    bundle: true,
    write: false,
    format: 'iife',
    globalName: 'imageModule',
  });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
  page = await browser.newPage();
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
});
after(async () => {
  await browser.close();
});

test('compressImage: GIFs and undecodable files come back as read, others are scaled and re-encoded', async () => {
  const results = await page.evaluate(async () => {
    const { compressImage } = window.imageModule;
    const read = (blob) => new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(r.result);
      r.readAsDataURL(blob);
    });
    const dimensions = (url) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve(null);
      img.src = url;
    });
    const drawn = async (w, h, type, name) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#3a7';
      ctx.fillRect(0, 0, w, h);
      ctx.fillStyle = '#c23';
      ctx.fillRect(0, 0, w / 2, h / 2);
      const blob = await new Promise((resolve) => c.toBlob(resolve, type));
      // Bytes after the picture's end: decoders ignore them, a re-encoded copy lacks them.
      return new File([blob, new Uint8Array(16)], name, { type });
    };
    // A 2x2 GIF; were it decoded and re-encoded it would come back as a JPEG.
    const gif = Uint8Array.from(atob('R0lGODlhAgACAPAAAP8AAAAAACH5BAAAAAAALAAAAAACAAIAAAIChFEAOw=='), (ch) => ch.charCodeAt(0));
    const files = {
      'GIF by type': new File([gif], 'wave.gif', { type: 'image/gif' }),
      'GIF by name only': new File([gif], 'WAVE.GIF', { type: '' }),
      'PNG that does not decode': new File([new TextEncoder().encode('not a picture at all')], 'broken.png', { type: 'image/png' }),
      'JPEG that does not decode': new File([new Uint8Array([0xff, 0xd8, 0xff, 0x00, 1, 2, 3])], 'cut.jpg', { type: 'image/jpeg' }),
      'wide PNG': await drawn(1600, 400, 'image/png', 'wide.png'),
      'small PNG': await drawn(300, 300, 'image/png', 'small.png'),
    };
    const out = {};
    for (const [name, file] of Object.entries(files)) {
      const got = await compressImage(file);
      const original = await read(file);
      out[name] = { same: got === original, type: /^data:([^;,]*)/.exec(got)[1], size: await dimensions(got) };
    }
    out['no file'] = await compressImage(null);
    return out;
  });
  assert.deepEqual(results, {
    'GIF by type': { same: true, type: 'image/gif', size: [2, 2] },
    'GIF by name only': { same: true, type: 'application/octet-stream', size: [2, 2] },
    'PNG that does not decode': { same: true, type: 'image/png', size: null },
    'JPEG that does not decode': { same: true, type: 'image/jpeg', size: null },
    'wide PNG': { same: false, type: 'image/jpeg', size: [800, 200] },
    'small PNG': { same: false, type: 'image/png', size: [300, 300] },
    'no file': null,
  });
});
