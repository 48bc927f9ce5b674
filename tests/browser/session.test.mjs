// Sign-in, session restore, reconnects and the listener binders, end to end
// against the test server.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, openBrowser, registerViaUi, isShown, waitShown, sleep,
  AUTH_WATCH_SCRIPT, LISTENER_COUNTER_SCRIPT, SOCKET_WATCH_SCRIPT, shellBridgeScript, receivedEvents,
} from './helpers.mjs';
import { io as connect } from 'socket.io-client';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await openBrowser(server, { initScripts: [AUTH_WATCH_SCRIPT, LISTENER_COUNTER_SCRIPT, SOCKET_WATCH_SCRIPT] });
});
after(async () => {
  await browser.close();
  await server.close();
});
beforeEach(async () => {
  server.controls.reset();
  browser.errors.length = 0;
});

const stored = (page) =>
  page.evaluate(() => ({
    token: localStorage.getItem('chorvia_token'),
    origin: localStorage.getItem('chorvia_token_origin'),
    view: localStorage.getItem('chorvia_active_view'),
    server: localStorage.getItem('chorvia_last_server_id'),
    channel: localStorage.getItem('chorvia_last_channel_id'),
  }));

function seedServer(ownerId) {
  const srv = server.controls.createServer(ownerId, {
    name: 'Home Base',
    icon: 'HB',
  });
  srv.categories[0].channels.push({ id: `${srv.id}-random`, name: 'random', type: 'text', topic: 'Off topic', isPrivate: false });
  return srv;
}

test('register: the app shows and the token is stored for this server', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'alice', 'secret12', 'Exploring');
  assert.equal(await isShown(page, 'auth-modal'), false);
  assert.equal(await page.textContent('#self-username'), 'alice');
  assert.equal(await page.textContent('#self-status-label'), 'Exploring');
  assert.equal(await page.textContent('#self-avatar'), 'AL');
  const s = await stored(page);
  assert.ok(s.token && s.token.length >= 40);
  assert.equal(s.origin, server.url);
  // No servers: the direct-message view opens.
  assert.equal(await page.textContent('#sidebar-title'), 'Direct Messages');
  assert.equal(await isShown(page, 'dms-view'), true);
  // The member list opens on wide windows.
  assert.equal(await page.evaluate(() => document.getElementById('members-sidebar').classList.contains('collapsed')), false);
  const reg = server.controls.emitted('auth-register');
  assert.equal(reg.length, 1);
  assert.deepEqual(Object.keys(reg[0].args[0]).sort(), ['customStatus', 'password', 'username']);
  assert.deepEqual(browser.errors, []);
  await page.close();
});

test('reload restores the session and the last text channel without the dialog', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'bob');
  const me = server.controls.accountByName('bob');
  const srv = seedServer(me.id);
  await page.reload();
  await waitShown(page, 'app-container');
  // Registered without servers, the saved view is the direct-message home.
  assert.equal(await page.textContent('#sidebar-title'), 'Direct Messages');
  await page.click(`.server-icon[data-server-id="${srv.id}"]`);
  assert.equal(await page.textContent('#sidebar-title'), 'Home Base');
  assert.equal(await page.textContent('#active-channel-name'), 'general', 'the first text channel opens');
  await page.click(`.channel-item[data-channel-id="${srv.id}-random"]`);
  assert.equal(await page.textContent('#active-channel-name'), 'random');
  assert.equal(await page.textContent('#active-channel-topic'), 'Off topic');
  const s = await stored(page);
  assert.deepEqual([s.view, s.server, s.channel], ['server', srv.id, `${srv.id}-random`]);

  await page.reload();
  await waitShown(page, 'app-container');
  await page.waitForFunction(() => document.getElementById('active-channel-name').textContent === 'random');
  assert.equal(await page.evaluate(() => window.__authShownAt), null, 'the sign-in dialog never showed');
  assert.equal(await page.evaluate(() => document.querySelector('.channel-item.active').dataset.channelId), `${srv.id}-random`);
  assert.equal(await page.locator('.server-icon.active').count(), 1);
  // A voice channel saved as the last channel is not opened.
  await page.evaluate((id) => localStorage.setItem('chorvia_last_channel_id', id), srv.categories[1].channels[0].id);
  await page.reload();
  await waitShown(page, 'app-container');
  await page.waitForFunction(() => document.getElementById('active-channel-name').textContent === 'general');
  assert.deepEqual(browser.errors, []);
  await page.close();
});

// A page of its own browser whose timers stand still on a fake clock (the
// clock belongs to the whole browser context, so it never leaks into the
// shared one). pump() runs the timers that are due now, again and again in
// real time, until `done` holds: the page talks to the server while its own
// time does not move.
async function pausedPage() {
  const own = await openBrowser(server, { initScripts: [AUTH_WATCH_SCRIPT] });
  const page = await own.page('/');
  // Paused an hour ahead: however slow the machine, never a time already past.
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 3600000);
  const pump = async (done) => {
    while (!(await done())) {
      await page.clock.runFor(0);
      await sleep(20);
    }
  };
  return { own, page, pump };
}

test('a bad token opens the sign-in dialog on the server\'s answer, before any fallback', async () => {
  const { own, page, pump } = await pausedPage();
  try {
    await page.evaluate((origin) => {
      localStorage.setItem('chorvia_token', 'not-a-real-token');
      localStorage.setItem('chorvia_token_origin', origin);
    }, server.url);
    await page.reload();
    // The page's time never moves: only the answer can open the dialog.
    await pump(() => isShown(page, 'auth-modal'));
    assert.equal(await page.textContent('#auth-title'), 'Welcome Back!');
    assert.equal(server.controls.emitted('auth-token').length, 1);
    assert.deepEqual(own.errors, []);
  } finally {
    await own.close();
  }
});

test('a silent server: the dialog opens after 4000 ms', async () => {
  const { own, page, pump } = await pausedPage();
  try {
    await registerViaUi(page, 'carol');
    server.controls.setSilentAuth(true);
    server.controls.clearEmitted();
    await page.reload();
    await pump(async () => server.controls.emitted('auth-token').length === 1);
    assert.equal(await isShown(page, 'auth-modal'), false);
    await page.clock.runFor(3999);
    assert.equal(await isShown(page, 'auth-modal'), false, 'not before 4000 ms');
    await page.clock.runFor(1);
    await pump(() => isShown(page, 'auth-modal'));
    assert.equal(server.controls.emitted('auth-token').length, 1, 'the stored token was sent once');
    assert.equal(await isShown(page, 'app-container'), false);
    assert.deepEqual(own.errors, []);
  } finally {
    await own.close();
  }
});

// The connection's steps the page went through (failed attempts aside: a
// loaded machine may need more than one).
const connSteps = (page) => page.evaluate(() => window.__connLog.filter((e) => e !== 'connect_error'));

test('a dropped connection: the token is sent again and the view is kept', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'dave');
  const me = server.controls.accountByName('dave');
  const srv = seedServer(me.id);
  await page.reload();
  await waitShown(page, 'app-container');
  await page.click(`.server-icon[data-server-id="${srv.id}"]`);
  await page.click(`.channel-item[data-channel-id="${srv.id}-random"]`);
  const tokenBefore = (await stored(page)).token;
  server.controls.clearEmitted();
  const successes = (await receivedEvents(page, 'auth-success')).length;
  server.controls.dropUser(me.id);
  // Signed in again: a second auth-success handled on the same page.
  await page.waitForFunction((n) => window.__received.filter(([e]) => e === 'auth-success').length > n, successes);
  await page.waitForFunction(() => /Online/.test(document.getElementById('auth-server-status-label').textContent));
  const sent = server.controls.emitted('auth-token');
  assert.equal(sent.length, 1, 'auth-token re-sent after the reconnect');
  assert.equal(sent[0].args[0].token, tokenBefore);
  assert.deepEqual(await connSteps(page), ['connect', 'disconnect:transport close', 'banner:shown', 'connect', 'banner:hidden']);
  assert.equal(await page.textContent('#active-channel-name'), 'random');
  assert.equal(await isShown(page, 'auth-modal'), false);
  assert.equal(await page.evaluate(() => window.__authShownAt), null);
  assert.deepEqual(server.controls.online(), [me.id]);
  assert.deepEqual(browser.errors, []);
  await page.close();
});

// A signed-in socket.io client of the test server (a second user, outside the browser).
async function socketUser(username) {
  const c = connect(server.url, { transports: ['websocket'], reconnection: false });
  const ok = new Promise((resolve) => c.once('auth-success', resolve));
  c.emit('auth-login', { username, password: 'secret12' });
  await ok;
  return c;
}

// Sends a message from a socket user and waits for the server's echo.
function sendFrom(c, serverId, channelId, text) {
  return new Promise((resolve) => {
    const own = (m) => {
      if (m.text !== text) return;
      c.off('new-message', own);
      resolve(m);
    };
    c.on('new-message', own);
    c.emit('send-message', { serverId, channelId, text });
  });
}

// Two frames: rows drawn near the viewport and the layout settled.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const scrollState = (page) =>
  page.evaluate(() => {
    const box = document.getElementById('messages-container');
    const top = box.getBoundingClientRect().top;
    const rows = [...document.querySelectorAll('#messages-list .message-row')];
    const first = rows.find((r) => r.getBoundingClientRect().bottom > top);
    return {
      fromBottom: box.scrollHeight - box.scrollTop - box.clientHeight,
      firstId: first && first.dataset.msgId,
      firstOffset: first && Math.round(first.getBoundingClientRect().top - top),
      rows: rows.length,
    };
  });

test('messages sent while the connection was down show after the reconnect, where the reader was', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'reader');
  const me = server.controls.accountByName('reader');
  const srv = seedServer(me.id);
  const general = srv.categories[0].channels[0].id;
  const writer = await server.controls.createUser({ username: 'writer', password: 'secret12' });
  server.controls.addMember(srv.id, writer.id);
  for (let i = 1; i <= 80; i++) {
    server.controls.injectMessage(srv.id, general, { id: `msg_old_${i}`, senderId: writer.id, username: 'writer', text: `older message ${i}` });
  }
  await page.reload();
  await waitShown(page, 'app-container');
  await page.click(`.server-icon[data-server-id="${srv.id}"]`);
  await page.waitForFunction(() => document.querySelectorAll('#messages-list .message-row').length === 80);
  const a = await socketUser('writer');
  try {
    // One drop: the server holds the page's sign-in until A has sent three messages.
    const missThree = async (from) => {
      const successes = (await receivedEvents(page, 'auth-success')).length;
      const tokens = server.controls.emitted('auth-token').length;
      server.controls.setSilentAuth(true);
      server.controls.dropUser(me.id);
      const deadline = Date.now() + 15000;
      while (server.controls.emitted('auth-token').length === tokens) {
        assert.ok(Date.now() < deadline, 'the page reconnected and sent its token');
        await sleep(20);
      }
      for (let i = from; i < from + 3; i++) await sendFrom(a, srv.id, general, `missed ${i}`);
      server.controls.setSilentAuth(false);
      await page.waitForFunction((n) => window.__received.filter(([e]) => e === 'auth-success').length > n, successes);
    };

    // At the bottom: the missed messages show and the view stays at the bottom.
    assert.ok((await scrollState(page)).fromBottom <= 2);
    await missThree(1);
    await page.waitForFunction(() => [...document.querySelectorAll('#messages-list .message-row')].some((r) => r.textContent.includes('missed 3')));
    const bottom = await scrollState(page);
    assert.equal(bottom.rows, 83);
    assert.ok(bottom.fromBottom <= 2, `at the bottom (${bottom.fromBottom} px above it)`);
    assert.equal(await page.textContent('#active-channel-name'), 'general', 'no channel switch');

    // Reading older messages: the same message stays where it was.
    await page.evaluate(() => {
      document.getElementById('messages-container').scrollTop = 600;
    });
    await settle(page);
    const before = await scrollState(page);
    assert.ok(before.fromBottom > 200, 'scrolled up');
    await missThree(4);
    await page.waitForFunction(() => [...document.querySelectorAll('#messages-list .message-row')].some((r) => r.textContent.includes('missed 6')));
    // The rows near the viewport take their real height over a few frames.
    for (let i = 0; i < 10; i++) await settle(page);
    const after = await scrollState(page);
    assert.equal(after.rows, 86);
    assert.equal(after.firstId, before.firstId);
    assert.ok(Math.abs(after.firstOffset - before.firstOffset) <= 2, `offset ${before.firstOffset} -> ${after.firstOffset}`);
    assert.ok(after.fromBottom > 200, 'not moved to the bottom');
    assert.deepEqual(browser.errors, []);
  } finally {
    a.close();
    await page.close();
  }
});

test('the server ending the connection: offline shown, then back by itself', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'kicked');
  const me = server.controls.accountByName('kicked');
  const successes = (await receivedEvents(page, 'auth-success')).length;
  server.controls.disconnectUser(me.id);
  await page.waitForFunction((n) => window.__received.filter(([e]) => e === 'auth-success').length > n, successes, { timeout: 15000 });
  await page.waitForFunction(() => /Online/.test(document.getElementById('auth-server-status-label').textContent));
  assert.deepEqual(await connSteps(page), [
    'connect', 'disconnect:io server disconnect', 'banner:shown', 'connect', 'banner:hidden',
  ]);
  assert.deepEqual(server.controls.online(), [me.id]);
  assert.equal(await isShown(page, 'connection-banner'), false);
  assert.equal(await isShown(page, 'auth-modal'), false);
  await page.close();
});

test('sign-out ends the session on the server too', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'leaver');
  const { token } = await stored(page);
  await Promise.all([page.waitForEvent('load'), page.evaluate(() => document.getElementById('logout-btn').click())]);
  await waitShown(page, 'auth-modal');
  assert.equal((await stored(page)).token, null);
  assert.deepEqual(server.controls.online(), []);
  const c = connect(server.url, { transports: ['websocket'], reconnection: false });
  try {
    const answer = new Promise((resolve) => {
      c.once('auth-success', () => resolve('auth-success'));
      c.once('auth-required', () => resolve('auth-required'));
    });
    c.emit('auth-token', { token });
    assert.equal(await answer, 'auth-required', 'the old token signs in nowhere');
  } finally {
    c.close();
    await page.close();
  }
});

test('a token issued by another origin is never sent', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'erin');
  const { token } = await stored(page);
  await page.evaluate(() => localStorage.setItem('chorvia_token_origin', 'http://127.0.0.1:1'));
  server.controls.clearEmitted();
  await page.reload();
  await waitShown(page, 'auth-modal');
  await sleep(300);
  assert.equal(server.controls.emitted('auth-token').length, 0);
  assert.ok(!JSON.stringify(server.controls.emitted()).includes(token));
  await page.close();
});

test('binders bind once per socket', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'frank');
  await sleep(3500); // the binders' timers run several times
  const counts = await page.evaluate(() =>
    ['poll-updated', 'member-level-up', 'cobrowse-started', 'spotify-party-synced', 'auth-success', 'user-connected'].map(
      (e) => [e, window.__listenerCounts(e)],
    ),
  );
  for (const [event, perSocket] of counts) assert.deepEqual(perSocket, [1], event);
  await page.close();
});

test('presence: another user coming and going shows in the member list', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'gina');
  const me = server.controls.accountByName('gina');
  const srv = seedServer(me.id);
  const other = await server.controls.createUser({ username: 'hank', password: 'secret12' });
  server.controls.addMember(srv.id, other.id);
  await page.reload();
  await waitShown(page, 'app-container');
  await page.click(`.server-icon[data-server-id="${srv.id}"]`);
  const status = () => page.evaluate((id) => {
    const row = document.querySelector(`.member-item[data-user-id="${id}"]`);
    return row && row.querySelector('.status-dot').className;
  }, other.id);
  assert.equal(await status(), 'status-dot offline');
  const second = await browser.page(null);
  await second.goto(`${server.url}/`);
  await second.evaluate(() => localStorage.clear());
  await second.reload();
  await waitShown(second, 'auth-modal');
  await second.fill('#login-username', 'hank');
  await second.fill('#login-password', 'secret12');
  await second.click('#login-form button[type=submit]');
  await waitShown(second, 'app-container');
  await page.waitForFunction((id) => {
    const row = document.querySelector(`.member-item[data-user-id="${id}"] .status-dot`);
    return row && row.classList.contains('online');
  }, other.id);
  await second.close();
  await page.waitForFunction((id) => {
    const row = document.querySelector(`.member-item[data-user-id="${id}"] .status-dot`);
    return row && row.classList.contains('offline');
  }, other.id);
  await page.close();
});

test('shell stand-in: the page counts as the shell and talks to its stored server', async () => {
  const keepServer = `if (!localStorage.getItem('chorvia_server_url')) localStorage.setItem('chorvia_server_url', ${JSON.stringify(server.url)});`;
  const shell = await openBrowser(server, { initScripts: [shellBridgeScript({ get_native_shell_version: 3 }), keepServer] });
  try {
    const page = await shell.page('/');
    await registerViaUi(page, 'ivan');
    assert.deepEqual(
      await page.evaluate(() => [window.isShellApp, window.isStandaloneApp, window.isNativeAndroid, window.serverHost]),
      [true, true, false, server.url],
    );
    assert.equal((await stored(page)).origin, server.url);
    assert.deepEqual(shell.errors, []);
    assert.deepEqual(shell.blocked, []);
  } finally {
    await shell.close();
  }
});

after(() => {
  assert.deepEqual(browser.blocked, [], 'no request left the test server');
});
