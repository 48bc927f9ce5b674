// A long channel in the chat view: only rows near the viewport are drawn,
// the whole history stays reachable by scrolling, jumps to a replied-to or
// pinned message land on it and highlight it, and the reader's place holds
// while messages arrive, change and go, and images above the viewport load.
// A second channel holds what clients really send (texts in the automatic
// encryption mode, images, a voice note) and is opened fresh: scrolled by the
// wheel, the row at the top of the view moves by the rows one step covers
// and no more, whatever the rows do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, waitShown, pollUntil } from './helpers.mjs';
import { freshUser, createServerViaUi } from './chat-helpers.mjs';
import { sealAuto, channelContext } from './e2ee-helpers.mjs';

const COUNT = 3000;
// A window of rows around the viewport, whatever the length of the history.
const MAX_ROWS = 150;
const MAX_LIST_NODES = 3000;
// An image the test server never serves: the test answers it when it chooses.
const LATE_IMAGE = /\/late-(\d+)\.svg$/;
const LATE_IDS = [2880, 2885];

// The fresh channel: encrypted texts of one to several lines, images, a
// voice note long enough to scroll away from while it plays, a reply quote.
const SEALED = 2000;
const SEALED_CH = 'ch_sealed';
const SEALED_IMAGE = /\/sealed-img-(\d+)\.svg$/;
const VOICE_AT = SEALED - 12;
const QUOTE_AT = SEALED - 70;
const WHEEL_PX = 160;

let server;
let A;
let page;
let serverId;
let general;
let me;
const lateImages = new Map();
// Image requests of the fresh channel, answered when the test chooses.
const heldImages = [];

function history(srvId, channelId, senderId) {
  const out = [];
  for (let i = 0; i < COUNT; i++) {
    const m = {
      id: `w_${i}`, serverId: srvId, channelId, senderId: i % 3 ? senderId : 'usr_ghost', username: i % 3 ? 'reader' : 'ghost',
      timestamp: 1700000000000 + i * 60000, text: `history line ${i}`,
    };
    if (i % 7 === 3) m.text = `several\nlines\nof\ntext ${i}`;
    if (i % 11 === 5) m.text = `code ${i}\n\`\`\`js\nconst x = ${i};\n\`\`\``;
    if (i === 10) m.isPinned = true;
    if (i === COUNT - 2) m.replyTo = { id: 'w_6', senderId: 'usr_ghost', username: 'ghost', text: 'history line 6' };
    if (LATE_IDS.includes(i)) m.attachment = { name: 'late.svg', type: 'image/svg+xml', size: 200, dataUrl: `/late-${i}.svg` };
    out.push(m);
  }
  return out;
}

// Half a minute of a quiet tone, 8 kHz 8-bit mono.
function longWav(seconds = 30, rate = 8000) {
  const n = seconds * rate;
  const b = Buffer.alloc(44 + n);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write('data', 36);
  b.writeUInt32LE(n, 40);
  for (let i = 0; i < n; i++) b[44 + i] = 128 + Math.round(8 * Math.sin((2 * Math.PI * 220 * i) / rate));
  return b;
}

async function sealedHistory(srvId, senderId) {
  const ctx = channelContext(srvId, SEALED_CH);
  const out = [];
  for (let i = 0; i < SEALED; i++) {
    let plain = `sealed line ${i}`;
    if (i % 5 === 2) plain = `several\nlines\nof\nsealed text ${i}`;
    if (i % 13 === 6) plain = `a longer sealed paragraph ${i} `.repeat(12);
    const m = {
      id: `s_${i}`, serverId: srvId, channelId: SEALED_CH, senderId: i % 3 ? senderId : 'usr_ghost', username: i % 3 ? 'reader' : 'ghost',
      timestamp: 1700000000000 + i * 60000,
    };
    if (i % 9 === 4) {
      plain = `photo ${i}`;
      m.attachment = { name: 'photo.svg', type: 'image/svg+xml', size: 300, dataUrl: `/sealed-img-${i}.svg` };
    }
    if (i === QUOTE_AT) m.replyTo = { id: `s_${i - 1}`, senderId, username: 'reader', text: 'what came before' };
    if (i === VOICE_AT) {
      plain = '';
      m.voiceNote = { dataUrl: '/voice-long.wav', duration: 30 };
    }
    m.text = plain ? await sealAuto(plain, ctx) : '';
    out.push(m);
  }
  return out;
}

before(async () => {
  server = await startServer();
  A = await openBrowser(server);
  A.serverUrl = server.url;
  page = await freshUser(A, 'reader');
  await page.route(LATE_IMAGE, (route) => {
    lateImages.set(Number(LATE_IMAGE.exec(new URL(route.request().url()).pathname)[1]), route);
  });
  await page.route(SEALED_IMAGE, (route) => heldImages.push(route));
  const wav = longWav();
  await page.route(/\/voice-long\.wav$/, (route) => route.fulfill({ contentType: 'audio/wav', body: wav }));
  serverId = await createServerViaUi(page, 'Long history');
  const srv = server.controls.server(serverId);
  general = srv.categories[0].channels[0].id;
  me = server.controls.accountByName('reader').id;
  srv.messages[general] = history(serverId, general, me);
  srv.categories[0].channels.push({ id: SEALED_CH, name: 'sealed', type: 'text', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, slowmode: 0 });
  srv.messages[SEALED_CH] = await sealedHistory(serverId, me);
  await page.reload();
  await waitShown(page, 'app-container');
  await page.waitForFunction((n) => document.getElementById('messages-list').dataset.messageCount === String(n), COUNT);
});
after(async () => {
  await A.close();
  await server.close();
});

// Two frames: the window moved and its rows measured.
const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// The reader's place: the first row showing and its distance from the top
// of the viewport, the distance to the bottom, and how much the list holds.
const place = () =>
  page.evaluate(() => {
    const box = document.getElementById('messages-container');
    const list = document.getElementById('messages-list');
    const top = box.getBoundingClientRect().top;
    const rows = [...list.querySelectorAll('.message-row')];
    const first = rows.find((r) => r.getBoundingClientRect().bottom > top);
    const shown = rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > top && b.top < top + box.clientHeight;
    });
    return {
      id: first ? first.dataset.msgId : null,
      offset: first ? first.getBoundingClientRect().top - top : null,
      fromBottom: box.scrollHeight - box.scrollTop - box.clientHeight,
      scrollTop: box.scrollTop,
      rows: rows.length,
      nodes: list.getElementsByTagName('*').length,
      shownIds: shown.map((r) => r.dataset.msgId),
      // Pixels of the list in the viewport that no row covers (a spacer showing).
      blank: (() => {
        const l = list.getBoundingClientRect();
        const from = Math.max(top, l.top);
        const to = Math.min(top + box.clientHeight, l.bottom);
        // A row's slot runs to the next row: its bottom margin is 16 px.
        return Math.max(0, to - from) - rows.reduce((s, r) => {
          const b = r.getBoundingClientRect();
          return s + Math.max(0, Math.min(b.bottom + 16, to) - Math.max(b.top, from));
        }, 0);
      })(),
    };
  });

function assertBounded(p, where) {
  assert.ok(p.rows > 0 && p.rows <= MAX_ROWS, `${where}: ${p.rows} rows drawn`);
  assert.ok(p.nodes <= MAX_LIST_NODES, `${where}: ${p.nodes} nodes in the list`);
  assert.ok(p.blank <= 2, `${where}: ${p.blank} px of the viewport without rows`);
}

async function scrollBy(dy) {
  await page.evaluate((d) => {
    document.getElementById('messages-container').scrollTop += d;
  }, dy);
  await settle();
}

// Scrolls until the message's row stands in the viewport, one viewport at a time.
async function scrollUntilShown(id, dy) {
  for (let step = 0; step < 2000; step++) {
    const p = await place();
    assertBounded(p, `scrolling to ${id}`);
    if (p.shownIds.includes(id)) return p;
    await scrollBy(dy);
  }
  throw new Error(`${id} never came into view`);
}

test('a long channel opens at its newest messages with a window of rows', async () => {
  await page.waitForFunction((id) => !!document.getElementById(`msg-${id}`), `w_${COUNT - 1}`);
  await settle();
  const p = await place();
  assertBounded(p, 'opened');
  assert.ok(p.fromBottom <= 2, `at the bottom (${p.fromBottom} px above it)`);
  assert.ok(p.shownIds.includes(`w_${COUNT - 1}`));
  assert.equal(await page.evaluate(() => document.getElementById('msg-w_0')), null, 'the oldest row is not drawn');
});

test('scrolling to the top draws the oldest rows, and back to the bottom, with the window bounded', async () => {
  const height = await page.evaluate(() => document.getElementById('messages-container').clientHeight);
  // Through the last few hundred messages a viewport at a time, then the rest in long jumps.
  await scrollUntilShown(`w_${COUNT - 40}`, -height);
  for (let i = 0; i < 10000; i++) {
    const p = await place();
    assertBounded(p, `at ${p.id}`);
    if (p.scrollTop === 0) break;
    await scrollBy(-8 * height);
  }
  await page.waitForFunction(() => {
    const row = document.getElementById('msg-w_0');
    const box = document.getElementById('messages-container');
    return !!row && box.scrollTop === 0 && row.getBoundingClientRect().top >= box.getBoundingClientRect().top;
  });
  assert.equal(await page.textContent('#msg-content-w_0'), 'history line 0');
  assertBounded(await place(), 'at the top');
  for (let i = 0; i < 10000; i++) {
    const p = await place();
    assertBounded(p, `at ${p.id}`);
    if (p.fromBottom <= 2) break;
    await scrollBy(8 * height);
  }
  await settle();
  const end = await place();
  assert.ok(end.shownIds.includes(`w_${COUNT - 1}`), 'the newest message shows again');
  assertBounded(end, 'back at the bottom');
});

test('the reply quote and the pinned list jump to far messages and highlight them', async () => {
  const inView = (id) => {
    const row = document.getElementById(`msg-${id}`);
    if (!row) return false;
    const box = document.getElementById('messages-container').getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  };
  await page.evaluate(() => {
    const box = document.getElementById('messages-container');
    box.scrollTop = box.scrollHeight;
  });
  await page.waitForFunction((id) => !!document.getElementById(`msg-${id}`), `w_${COUNT - 2}`);
  await page.click(`#msg-w_${COUNT - 2} .message-reply-preview`);
  await page.waitForFunction(`(${inView})('w_6') && document.getElementById('msg-w_6').style.backgroundColor !== ''`);
  assert.equal(await page.textContent('#msg-content-w_6'), 'history line 6');
  assertBounded(await place(), 'after the reply jump');

  await page.click('#toggle-pins-btn');
  await page.waitForFunction(() => document.querySelectorAll('#pinned-messages-list .pinned-message-card').length === 1);
  await page.evaluate(() => {
    const box = document.getElementById('messages-container');
    box.scrollTop = box.scrollHeight;
  });
  await settle();
  await page.click('#pinned-messages-list [data-pin-action="jump"]');
  await page.waitForFunction(`(${inView})('w_10') && document.getElementById('msg-w_10').classList.contains('flash-highlight')`);
  assertBounded(await place(), 'after the pin jump');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.toast-item')].some((t) => /further up/.test(t.textContent))), false);
});

test('the reader keeps their place while the list changes around them', async () => {
  // A reader just below two images that are still loading.
  await page.evaluate(() => {
    const box = document.getElementById('messages-container');
    box.scrollTop = box.scrollHeight;
  });
  await settle();
  const height = await page.evaluate(() => document.getElementById('messages-container').clientHeight);
  await scrollUntilShown(`w_${LATE_IDS[1] + 2}`, -height / 2);
  // The images' rows above the viewport, drawn, their images asked for.
  for (let i = 0; i < 200; i++) {
    const above = await page.evaluate((ids) => ids.every((id) => {
      const row = document.getElementById(`msg-w_${id}`);
      return row && row.getBoundingClientRect().bottom < document.getElementById('messages-container').getBoundingClientRect().top;
    }), LATE_IDS);
    if (above) break;
    await scrollBy(40);
  }
  const ids = (p) => p.shownIds.map((s) => Number(s.slice(2)));
  const start = await place();
  assert.ok(Math.min(...ids(start)) > LATE_IDS[1], `the images stand above the viewport (first shown ${start.id})`);
  const firstShown = Math.min(...ids(start));
  const upper = `w_${firstShown - 1}`;
  const cases = [
    ['a message arrives', () => server.controls.injectMessage(serverId, general, { id: 'w_new', senderId: 'usr_ghost', username: 'ghost', text: 'just now' }),
      () => document.getElementById('messages-list').dataset.messageCount === String(3001)],
    ['a row above grows by an edit', () => server.controls.editMessage(serverId, general, upper, 'much\nlonger\ntext\nnow\nspanning\nmany\nlines'),
      (id) => /spanning/.test(document.getElementById(`msg-content-${id}`)?.textContent || ''), upper],
    ['a row above gets reactions', () => server.controls.setReactions(serverId, general, upper, { '👍': ['usr_ghost'], '🎉': ['usr_ghost'] }),
      (id) => document.querySelectorAll(`#reactions-${id} .reaction-chip`).length === 2, upper],
    ['a row above is deleted', () => server.controls.deleteMessage(serverId, general, upper),
      (id) => !document.querySelector(`[data-msg-id="${id}"]`), upper],
    ['an image above loads', async () => {
      await pollUntil(() => lateImages.size === LATE_IDS.length, { what: 'the images asked for' });
      for (const route of lateImages.values()) {
        await route.fulfill({ contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="280"><rect width="300" height="280" fill="#5865f2"/></svg>' });
      }
    }, (n) => [...document.querySelectorAll('#messages-list .message-image-attachment')].filter((i) => i.complete && i.naturalHeight > 0).length >= n, 1],
  ];
  for (const [what, act, done, arg] of cases) {
    const before = await place();
    await act();
    await page.waitForFunction(done, arg);
    await settle();
    const now = await place();
    assert.equal(now.id, before.id, `${what}: the same row first in view`);
    assert.ok(Math.abs(now.offset - before.offset) <= 2, `${what}: offset ${before.offset} -> ${now.offset}`);
    assert.ok(now.fromBottom > 200, `${what}: not moved to the bottom`);
    assertBounded(now, what);
  }
  // A reader at the bottom follows the newest message.
  await page.evaluate(() => {
    const box = document.getElementById('messages-container');
    box.scrollTop = box.scrollHeight;
  });
  await page.waitForFunction(() => {
    const box = document.getElementById('messages-container');
    return box.scrollHeight - box.scrollTop - box.clientHeight <= 2 && !!document.getElementById('msg-w_new');
  });
  server.controls.injectMessage(serverId, general, { id: 'w_newer', senderId: 'usr_ghost', username: 'ghost', text: 'newer still' });
  await page.waitForFunction(() => {
    const box = document.getElementById('messages-container');
    const row = document.getElementById('msg-w_newer');
    return !!row && box.scrollHeight - box.scrollTop - box.clientHeight <= 2;
  });
  assert.deepEqual(A.errors, []);
});

// ------------------------------------------------ the freshly opened channel

// Frames until the view stands still: the scroll the same for three frames
// and no drawn row waiting to be decrypted.
const still = () =>
  page.evaluate(() => new Promise((resolve, reject) => {
    const box = document.getElementById('messages-container');
    let last = NaN;
    let same = 0;
    const end = performance.now() + 20000;
    const tick = () => {
      const pending = [...document.querySelectorAll('#messages-list .message-content')].some((c) => /Decrypting/.test(c.textContent));
      same = !pending && box.scrollTop === last ? same + 1 : 0;
      last = box.scrollTop;
      if (same >= 3) resolve();
      else if (performance.now() > end) {
        const waiting = [...document.querySelectorAll('#messages-list .message-content')].filter((c) => /Decrypting/.test(c.textContent)).map((c) => c.id);
        reject(new Error(`the view never stood still (${pending ? `rows not decrypted: ${waiting.slice(0, 5).join(' ')}` : 'still scrolling'})`));
      }
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));

// The row at the top of the view (its index in the history and distance
// from the top), and how many rows one wheel step up covers from there: the
// rows whose slots (a row and the gap below it) the step passes, to the pixel.
const topRow = () =>
  page.evaluate((step) => {
    const box = document.getElementById('messages-container');
    const top = box.getBoundingClientRect().top;
    const rows = [...document.querySelectorAll('#messages-list .message-row')];
    const index = (r) => Number(r.dataset.msgId.slice(2));
    const slotEnd = (r) => (r.nextElementSibling ? r.nextElementSibling.getBoundingClientRect().top : r.getBoundingClientRect().bottom);
    const first = rows.find((r) => r.getBoundingClientRect().bottom > top);
    const reach = rows.find((r) => slotEnd(r) > top - step - 1) || rows[0];
    return { id: first.dataset.msgId, index: index(first), offset: first.getBoundingClientRect().top - top, covers: index(first) - index(reach) };
  }, WHEEL_PX);

// One wheel step up, waited for: the event arrived in the page (it may come
// late on a busy machine), then the view standing still.
async function wheelUp(dy) {
  const n = await page.evaluate(() => {
    if (window.wheelsSeen === undefined) {
      window.wheelsSeen = 0;
      document.getElementById('messages-container').addEventListener('wheel', () => { window.wheelsSeen += 1; }, { passive: true });
    }
    return window.wheelsSeen;
  });
  await page.mouse.wheel(0, -dy);
  await page.waitForFunction((k) => window.wheelsSeen > k, n);
  await still();
}

function assertSamePlace(now, before, what) {
  assert.equal(now.id, before.id, `${what}: the same row at the top (was ${before.id}, now ${now.id})`);
  assert.ok(Math.abs(now.offset - before.offset) <= 2, `${what}: offset ${before.offset} -> ${now.offset}`);
}

// Answers the images asked for so far and waits until they are drawn.
async function loadHeldImages() {
  const routes = heldImages.splice(0);
  for (const route of routes) {
    const i = Number(SEALED_IMAGE.exec(new URL(route.request().url()).pathname)[1]);
    const h = 120 + (i % 4) * 60;
    await route.fulfill({ contentType: 'image/svg+xml', body: `<svg xmlns="http://www.w3.org/2000/svg" width="300" height="${h}"><rect width="300" height="${h}" fill="#23a55a"/></svg>` });
  }
  if (routes.length) {
    await page.waitForFunction(() => [...document.querySelectorAll('#messages-list .message-image-attachment')].every((img) => img.complete));
  }
  return routes.length;
}

test('a fresh channel of encrypted rows and images keeps the reader\'s place at every wheel step', async () => {
  await page.click(`.channel-item[data-channel-id="${SEALED_CH}"]`);
  await page.waitForFunction((n) => document.getElementById('messages-list').dataset.messageCount === String(n), SEALED);
  await page.waitForFunction((id) => /sealed line/.test(document.getElementById(`msg-content-${id}`)?.textContent || ''), `s_${SEALED - 1}`);
  await still();
  const box = await page.locator('#messages-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  let imagesLoaded = 0;
  let edited = false;
  for (let step = 0; step < 40; step++) {
    const before = await topRow();
    await wheelUp(WHEEL_PX);
    const after = await topRow();
    const moved = before.index - after.index;
    assert.ok(moved >= 0 && moved <= before.covers, `step ${step}: the top row moved ${moved} messages (${before.id} -> ${after.id}); one step covers ${before.covers}`);
    assertBounded(await place(), `step ${step}`);
    // Images near the view load while the reader stands still.
    const n = await loadHeldImages();
    if (n) {
      imagesLoaded += n;
      await still();
      assertSamePlace(await topRow(), after, `step ${step}: ${n} images loaded`);
    }
    if (step === 6) {
      const upper = `s_${after.index - 1}`;
      await server.controls.setReactions(serverId, SEALED_CH, upper, { '👍': ['usr_ghost'], '🎉': ['usr_ghost'], '🔥': [me] });
      await page.waitForFunction((id) => document.querySelectorAll(`#reactions-${id} .reaction-chip`).length === 3, upper);
      await still();
      assertSamePlace(await topRow(), after, 'a reaction arrived above the view');
    }
    if (step === 8) {
      // A row above the view is edited longer, then shorter again in the
      // frame a scroll moves the view: the rows never drawn are estimated
      // shorter at once, the list comes out shorter than the scroll stands
      // and the browser pulls the scroll back, which is no reader's.
      const upper = `s_${after.index - 1}`;
      const ctx = channelContext(serverId, SEALED_CH);
      const long = Array.from({ length: 20 }, (_, k) => `edited line ${k}`).join('\n');
      await server.controls.editMessage(serverId, SEALED_CH, upper, await sealAuto(long, ctx));
      await page.waitForFunction((id) => /edited line 19/.test(document.getElementById(`msg-content-${id}`)?.textContent || ''), upper);
      await still();
      assertSamePlace(await topRow(), after, 'a row above edited longer');
      await page.evaluate((id) => {
        const content = document.getElementById(`msg-content-${id}`);
        const watch = new MutationObserver(() => {
          watch.disconnect();
          document.getElementById('messages-container').scrollTop -= 160;
        });
        watch.observe(content, { childList: true, subtree: true, characterData: true });
      }, upper);
      await server.controls.editMessage(serverId, SEALED_CH, upper, await sealAuto('edited short', ctx));
      // Its text decrypted, or its row gone from the window with the reader's place.
      await page.waitForFunction((id) => {
        const content = document.getElementById(`msg-content-${id}`);
        return !content || /edited short/.test(content.textContent);
      }, upper);
      await still();
      const now = await page.evaluate((id) => {
        const row = document.getElementById(`msg-${id}`);
        return row ? row.getBoundingClientRect().top - document.getElementById('messages-container').getBoundingClientRect().top : null;
      }, after.id);
      assert.ok(now !== null && Math.abs(now - (after.offset + 160)) <= 2, `a row above edited shorter: ${after.id} stands ${now} px down, the scroll put it at ${after.offset + 160}`);
    }
    if (step >= 10 && !edited) {
      // An own encrypted row in the middle of the view opens its edit box.
      const target = await page.evaluate((self) => {
        const view = document.getElementById('messages-container').getBoundingClientRect();
        const mid = view.top + view.height / 2;
        const row = [...document.querySelectorAll('#messages-list .message-row')].find((r) => {
          const b = r.getBoundingClientRect();
          return r.dataset.senderId === self && b.top > view.top + 40 && b.bottom < mid && !r.querySelector('.message-image-attachment');
        });
        return row ? row.dataset.msgId : null;
      }, me);
      if (!target) continue;
      const held = await topRow();
      await page.hover(`#msg-${target} .message-content`);
      await page.click(`#msg-${target} .message-action-bar [data-action="edit"]`);
      await page.waitForFunction((id) => document.activeElement?.closest(`#msg-${id} .message-edit-box`), target);
      await still();
      assertSamePlace(await topRow(), held, 'an edit box opened');
      assert.ok(await page.evaluate((id) => !!document.activeElement?.closest(`#msg-${id} .message-edit-box`), target), 'the edit box keeps the focus');
      await page.keyboard.press('Escape');
      await page.waitForFunction((id) => !document.querySelector(`#msg-${id} .message-edit-box`), target);
      await still();
      assertSamePlace(await topRow(), held, 'the edit box closed');
      edited = true;
    }
  }
  assert.ok(edited, 'an own row came into view to edit');
  assert.ok(imagesLoaded > 0, 'images loaded on the way');
  assert.deepEqual(A.errors, []);
});

test('an image loading above the view in the frame a scroll moves it leaves the reader where the scroll puts them', async () => {
  // Up the fresh channel until a photo row drawn above the view still waits for its image.
  const box = await page.locator('#messages-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  let held = null;
  for (let step = 0; step < 60 && !held; step++) {
    await wheelUp(WHEEL_PX);
    const routes = heldImages.splice(0);
    for (const route of routes) {
      const i = Number(SEALED_IMAGE.exec(new URL(route.request().url()).pathname)[1]);
      const above = await page.evaluate((id) => {
        const row = document.getElementById(`msg-${id}`);
        return !!row && row.getBoundingClientRect().bottom < document.getElementById('messages-container').getBoundingClientRect().top;
      }, `s_${i}`);
      if (above && !held) held = { route, id: `s_${i}` };
      else heldImages.push(route);
    }
    await loadHeldImages();
    await still();
  }
  assert.ok(held, 'a photo row above the view waiting for its image');
  // The image, taller than the row drawn without it, loads; in the same task
  // the view scrolls up a wheel step (the scroll event comes before the
  // row's resize is seen).
  const before = await topRow();
  await page.evaluate((id) => {
    const img = document.querySelector(`#msg-${id} .message-image-attachment`);
    img.addEventListener('load', () => {
      document.getElementById('messages-container').scrollTop -= 160;
    }, { once: true });
  }, held.id);
  await held.route.fulfill({ contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="280"><rect width="300" height="280" fill="#23a55a"/></svg>' });
  await page.waitForFunction((id) => document.querySelector(`#msg-${id} .message-image-attachment`).complete, held.id);
  await still();
  const now = await page.evaluate((id) => {
    const row = document.getElementById(`msg-${id}`);
    return row ? row.getBoundingClientRect().top - document.getElementById('messages-container').getBoundingClientRect().top : null;
  }, before.id);
  assert.ok(now !== null && Math.abs(now - (before.offset + 160)) <= 2, `the row ${before.id} stands ${now} px down, the scroll put it at ${before.offset + 160}`);
  assertBounded(await place(), 'after the image loaded');
  assert.deepEqual(A.errors, []);
});

test('a playing voice note plays on while its row is out of the window, and its row shows it again', async () => {
  const voice = `s_${VOICE_AT}`;
  const audioState = () => page.evaluate((id) => {
    const a = document.getElementById(`audio-${id}`);
    const row = document.getElementById(`msg-${id}`);
    return {
      drawn: !!row,
      inRow: !!a && !!row && row.contains(a),
      playing: !!a && !a.paused && !a.ended,
      time: a ? a.currentTime : -1,
      button: row ? row.querySelector('.voice-note-play').textContent : null,
    };
  }, voice);
  await page.evaluate(() => {
    const box = document.getElementById('messages-container');
    box.scrollTop = box.scrollHeight;
  });
  await page.waitForFunction((id) => !!document.getElementById(`msg-${id}`), voice);
  await page.evaluate((id) => document.getElementById(`msg-${id}`).scrollIntoView({ block: 'center' }), voice);
  await still();
  await page.click(`#msg-${voice} .voice-note-play`);
  await pollUntil(audioState, { what: 'the note playing', accept: (s) => s.playing && s.time > 0.2 && s.button === '⏸' });
  // Far up the history: the row leaves the window.
  const box = await page.locator('#messages-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 100 && (await audioState()).drawn; i++) await wheelUp(box.height);
  const away = await audioState();
  assert.equal(away.drawn, false, 'the row left the window');
  assert.ok(away.playing, 'the note plays on');
  await pollUntil(audioState, { what: 'the note going on', accept: (s) => s.playing && s.time > away.time + 0.5 });
  // Back down: the row drawn again holds the note, still playing, and says so.
  await page.evaluate(() => {
    const b = document.getElementById('messages-container');
    b.scrollTop = b.scrollHeight;
  });
  const back = await pollUntil(audioState, { what: 'the row drawn again', accept: (s) => s.drawn });
  assert.ok(back.inRow && back.playing && back.time > away.time, `the note plays on in its row (away ${JSON.stringify(away)}, back ${JSON.stringify(back)})`);
  assert.equal(back.button, '⏸');
  await page.click(`#msg-${voice} .voice-note-play`);
  const paused = await audioState();
  assert.equal(paused.playing, false);
  assert.equal(paused.button, '▶');
  assert.deepEqual(A.errors, []);
});

test('rows drawn again after a rename show the author\'s current name', async () => {
  const acc = server.controls.account(me);
  const event = {
    userId: me, username: 'reader-renamed', avatarUrl: acc.avatarUrl, avatarDecoration: acc.avatarDecoration, bannerUrl: acc.bannerUrl,
    bannerColor: acc.bannerColor, bio: acc.bio, customStatus: acc.customStatus, globalBadges: acc.globalBadges || [],
  };
  server.controls.emitToAll('user-profile-updated', event);
  await page.waitForFunction(() => document.getElementById('current-username')?.textContent === 'reader-renamed'
    || [...document.querySelectorAll('#messages-list .message-author')].some((a) => a.textContent === 'reader-renamed'));
  // Up to rows drawn before the rename and dropped since.
  const quote = `s_${QUOTE_AT}`;
  const box = await page.locator('#messages-container').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 60 && !(await page.evaluate((id) => !!document.getElementById(`msg-${id}`), quote)); i++) await wheelUp(box.height / 2);
  const names = await page.evaluate((self) => [...document.querySelectorAll('#messages-list .message-row')].map((r) => ({
    own: r.dataset.senderId === self, name: r.querySelector('.message-author').textContent, letter: r.querySelector('.message-avatar').textContent,
  })), me);
  assert.ok(names.some((n) => n.own) && names.some((n) => !n.own));
  for (const n of names) {
    assert.equal(n.name, n.own ? 'reader-renamed' : 'ghost');
    assert.equal(n.letter, n.own ? 'R' : 'G');
  }
  assert.equal(await page.textContent(`#msg-${quote} .message-reply-author`), '@reader-renamed');
  assert.deepEqual(A.errors, []);
});
