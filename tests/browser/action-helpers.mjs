// The setting of the two-user message-action tests: a test server and two
// browsers (Alice's with the test hooks), each page recording what its socket
// emits; Alice owns a server with #general and #random and Bob is a member.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser } from './helpers.mjs';
import { freshUser, createServerViaUi, joinViaUi, EMIT_SPY_SCRIPT } from './chat-helpers.mjs';

const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
export const WAIT = 30000;

export const waitFor = (page, fn, arg, timeout = WAIT) => page.waitForFunction(fn, arg, { timeout });

// Registers the suite's before and after hooks; answers the suite, whose
// `server`, `A` and `B` are set once it has started.
// `args`: extra browser switches for both browsers.
export function twoUserSuite(title, { args = [] } = {}) {
  const suite = { server: null, A: null, B: null, n: 0 };
  before(async () => {
    suite.server = await startServer();
    suite.A = await openBrowser(suite.server, { initScripts: [TEST_HOOKS, EMIT_SPY_SCRIPT], args });
    suite.B = await openBrowser(suite.server, { initScripts: [EMIT_SPY_SCRIPT], args });
    suite.A.serverUrl = suite.server.url;
    suite.B.serverUrl = suite.server.url;
  });
  after(async () => {
    await suite.A.close();
    await suite.B.close();
    await suite.server.close();
  });

  // A fresh owner and member in a fresh server.
  suite.pair = async () => {
    const { server, A, B } = suite;
    suite.n += 1;
    const n = suite.n;
    // A failure of an earlier test does not count again here.
    A.errors.length = 0;
    B.errors.length = 0;
    const a = await freshUser(A, `ann${n}`);
    const serverId = await createServerViaUi(a, `${title} ${n}`);
    const srv = server.controls.server(serverId);
    const general = srv.categories[0].channels[0].id;
    const random = `${serverId}-random`;
    srv.categories[0].channels.push({ id: random, name: 'random', type: 'text', topic: '', isPrivate: false });
    server.controls.broadcastServerUpdate(serverId);
    const b = await freshUser(B, `ben${n}`);
    await joinViaUi(b, srv.inviteCode);
    await waitFor(b, (name) => document.getElementById('sidebar-title').textContent === name, `${title} ${n}`);
    await waitFor(a, (id) => !!document.querySelector(`.channel-item[data-channel-id="${id}"]`), random);
    return {
      a, b, n, srv, serverId, general, random,
      aId: server.controls.accountByName(`ann${n}`).id, bId: server.controls.accountByName(`ben${n}`).id,
    };
  };

  suite.noErrors = () => assert.deepEqual([...suite.A.errors, ...suite.B.errors], []);
  return suite;
}

// The id of the row showing the text, once there is one: a row shows an
// encrypted text only after its decryption, which on one page may finish
// well after the other page's.
export async function rowIdOf(page, text) {
  const handle = await page.waitForFunction((t) => {
    const row = [...document.querySelectorAll('#messages-list .message-row')].find((r) => r.querySelector('.message-content') && r.querySelector('.message-content').textContent.includes(t));
    return row && row.dataset.msgId ? row.dataset.msgId : null;
  }, text, { timeout: WAIT });
  return handle.jsonValue();
}

// Presses one of a row's action-bar buttons. The bar shows while the pointer
// is over the row; rows that move under it (one above fading out) take the
// pointer away, so the row is hovered again until the press lands.
export async function rowAction(page, msgId, action) {
  const button = `[id="msg-${msgId}"] .message-action-bar [data-action="${action}"]`;
  for (let attempt = 1; ; attempt++) {
    await page.hover(`[id="msg-${msgId}"] .message-content`);
    try {
      await page.click(button, { timeout: 2000 });
      return;
    } catch (e) {
      if (attempt >= 10) throw e;
    }
  }
}

export async function barTitles(page, msgId) {
  for (let attempt = 1; ; attempt++) {
    await page.hover(`[id="msg-${msgId}"] .message-content`);
    const titles = await page.$$eval(`[id="msg-${msgId}"] .message-action-bar button`, (bs) => bs.map((x) => x.title));
    if (titles.length || attempt >= 10) return titles;
  }
}
