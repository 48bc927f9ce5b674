// Generates the app icons (PNG) and favicon.ico: a rounded blurple tile with a
// white speech bubble. Pure code, so the build needs no image tools.
import { deflateSync, crc32 } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td) >>> 0);
  return Buffer.concat([len, td, crc]);
}

function png(size) {
  const raw = Buffer.alloc((size * 4 + 1) * size);
  const r = size * 0.22;
  const inRounded = (x, y) => {
    const cx = Math.min(Math.max(x, r), size - r);
    const cy = Math.min(Math.max(y, r), size - r);
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  };
  const bubble = (x, y) => {
    const bx = size * 0.5;
    const by = size * 0.46;
    const inEllipse = ((x - bx) / (size * 0.3)) ** 2 + ((y - by) / (size * 0.22)) ** 2 <= 1;
    const tail = y > by && y < size * 0.78 && x > size * 0.3 && x < size * 0.44 && x - size * 0.3 < (size * 0.78 - y) * 0.7;
    return inEllipse || tail;
  };
  for (let y = 0; y < size; y++) {
    const row = y * (size * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < size; x++) {
      const o = row + 1 + x * 4;
      if (!inRounded(x + 0.5, y + 0.5)) continue;
      const white = bubble(x + 0.5, y + 0.5);
      raw[o] = white ? 255 : 0x58;
      raw[o + 1] = white ? 255 : 0x65;
      raw[o + 2] = white ? 255 : 0xf2;
      raw[o + 3] = 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function ico(pngBytes, size) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(1, 4);
  const entry = Buffer.alloc(16);
  entry[0] = size;
  entry[1] = size;
  entry.writeUInt16LE(1, 4);
  entry.writeUInt16LE(32, 6);
  entry.writeUInt32LE(pngBytes.length, 8);
  entry.writeUInt32LE(22, 12);
  return Buffer.concat([header, entry, pngBytes]);
}

export function makeIcons(out) {
  mkdirSync(join(out, 'icons'), { recursive: true });
  writeFileSync(join(out, 'icons', 'icon-192.png'), png(192));
  writeFileSync(join(out, 'icons', 'icon-512.png'), png(512));
  writeFileSync(join(out, 'favicon.ico'), ico(png(32), 32));
}
