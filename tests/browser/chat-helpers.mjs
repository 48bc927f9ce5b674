// Helpers of the two-user chat tests: a fresh signed-in user per page, the
// server dialogs, sending through the composer, and a DOM scan for anything a
// hostile payload could leave behind.
import { registerViaUi, waitShown, socketClassScript, startServer, openBrowser } from './helpers.mjs';

// A test server and two browsers on it, A and B (options of openBrowser for
// each), each knowing the server's address; close() ends all three.
export async function startTwoBrowsers({ a = {}, b = {} } = {}) {
  const server = await startServer();
  const A = await openBrowser(server, a);
  const B = await openBrowser(server, b);
  A.serverUrl = server.url;
  B.serverUrl = server.url;
  const close = async () => {
    await A.close();
    await B.close();
    await server.close();
  };
  return { server, A, B, close };
}

// A page of `browser` signed in as a new user (storage of the origin cleared first).
export async function freshUser(browser, name) {
  const page = await browser.page(null);
  await page.goto(`${browser.serverUrl}/`);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await registerViaUi(page, name);
  return page;
}

export async function createServerViaUi(page, name) {
  await page.click('#btn-add-server');
  await waitShown(page, 'create-server-modal');
  await page.fill('#new-server-name', name);
  await page.click('#create-server-form button[type=submit]');
  await page.waitForFunction((n) => document.getElementById('sidebar-title').textContent === n, name);
  return page.evaluate(() => document.querySelector('.server-icon.active').dataset.serverId);
}

export async function joinViaUi(page, code) {
  await page.click('#btn-add-server');
  await waitShown(page, 'create-server-modal');
  await page.click('#tab-btn-join-server');
  await page.fill('#join-server-code-input', code);
  await page.click('#join-server-form button[type=submit]');
}

export async function sendViaUi(page, text) {
  await page.fill('#chat-input', text);
  await page.press('#chat-input', 'Enter');
}

// Waits until the open list shows a row whose content holds the text.
export async function waitForRowText(page, text, timeout = 30000) {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll('#messages-list .message-row .message-content')].some((c) => c.textContent.includes(t)),
    text,
    { timeout },
  );
}

export const rowCount = (page) => page.evaluate(() => document.querySelectorAll('#messages-list .message-row').length);

// Every trace a payload could leave in the DOM: handler attributes, script
// URLs as link or source targets or inside CSS url() values, injected markup.
export const domTraces = (page) =>
  page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        if (/^on/i.test(attr.name)) found.push(`${el.tagName} ${attr.name}`);
        if (attr.name !== 'style' && /^\s*(javascript|vbscript):/i.test(attr.value.replace(/[\t\n\r]/g, ''))) {
          found.push(`${el.tagName} ${attr.name}=${attr.value}`);
        }
        if (['src', 'href'].includes(attr.name) && /^\s*data:text\/html/i.test(attr.value)) found.push(`${el.tagName} ${attr.name} html`);
      }
      for (let i = 0; i < el.style.length; i++) {
        const value = el.style.getPropertyValue(el.style[i]);
        if (/javascript:|expression\(/i.test(value)) found.push(`${el.tagName} style ${value}`);
      }
    }
    for (const el of document.querySelectorAll('svg, object, embed, script:not([src]), form:not([id])')) found.push(el.outerHTML.slice(0, 80));
    for (const el of document.querySelectorAll('iframe')) {
      const src = el.getAttribute('src') || '';
      // The co-browse stage's frames: empty, or a web page.
      if (/^cobrowse-iframe(-buffer)?$/.test(el.id) && (src === 'about:blank' || /^https?:\/\//.test(src))) continue;
      if (!/^https:\/\/www\.youtube\.com\/embed\/[A-Za-z0-9_-]{11}$/.test(src) && !/^https:\/\/open\.spotify\.com\/embed\//.test(src)) {
        found.push(`iframe ${src}`);
      }
    }
    return { found, pwned: window.__pwned };
  });

// Chooses a file for a file input, made inside the page so that large files
// never travel through the DevTools protocol: `size` bytes of one value, or,
// with `pngWidth`, a square PNG of random pixels (it does not compress) drawn
// by the page's own canvas. Answers the file's size in bytes.
export function chooseFileInPage(page, selector, { name, type, size = 0, fill = 0, pngWidth = 0 }) {
  return page.evaluate(async (o) => {
    let blob;
    if (o.pngWidth) {
      const canvas = document.createElement('canvas');
      canvas.width = o.pngWidth;
      canvas.height = o.pngWidth;
      const ctx = canvas.getContext('2d');
      const pixels = ctx.createImageData(o.pngWidth, o.pngWidth);
      const words = new Uint32Array(pixels.data.buffer);
      let seed = 99;
      for (let i = 0; i < words.length; i++) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        words[i] = (seed >>> 8) | 0xff000000; // opaque
      }
      ctx.putImageData(pixels, 0, 0);
      blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    } else {
      blob = new Blob([new Uint8Array(o.size).fill(o.fill)]);
    }
    const file = new File([blob], o.name, { type: o.type });
    const dt = new DataTransfer();
    dt.items.add(file);
    const input = document.querySelector(o.selector);
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return file.size;
  }, { selector, name, type, size, fill, pngWidth });
}

// Records what the page's sockets emit (requests without acknowledgement):
// window.__sent holds { event, payload } in order.
export const EMIT_SPY_SCRIPT = socketClassScript(`(proto) => {
  window.__sent = [];
  const emit = proto.emit;
  proto.emit = function (event, ...args) {
    if (typeof args[args.length - 1] !== 'function' && !/^auth-/.test(event)) {
      window.__sent.push({ event, payload: JSON.parse(JSON.stringify(args[0] === undefined ? null : args[0])) });
    }
    return emit.call(this, event, ...args);
  };
}`);

// What the page emitted of one event since the spy started (or since `from`).
export const sentOf = (page, event, from = 0) =>
  page.evaluate(([e, f]) => window.__sent.slice(f).filter((x) => x.event === e).map((x) => x.payload), [event, from]);

// Waits for a toast of that kind whose text matches, one no earlier wait has
// taken: a toast stays up for seconds, so the same words from the step before
// must not answer for the step at hand.
export async function waitToast(page, kind, re, timeout = 30000) {
  await page.waitForFunction(
    ([k, src]) => {
      const toast = [...document.querySelectorAll(`.toast-item.${k} .toast-text`)]
        .find((t) => !t.dataset.waited && new RegExp(src).test(t.textContent));
      if (toast) toast.dataset.waited = '1';
      return !!toast;
    },
    [kind, re.source],
    { timeout },
  );
}
