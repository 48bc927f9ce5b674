import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fitImageSize, chooseImageFormat } from '../../web/src/core/image.js';

test('compressImage scales to fit the box and picks the format', () => {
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
