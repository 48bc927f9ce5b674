// The page boots in a plain browser: skeleton, style, layouts and the
// interface infrastructure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HANDLE_IDS } from '../../web/src/core/dom.js';
import { startServer, openBrowser, isShown, waitShown } from './helpers.mjs';

// Regions of the page, in page order, besides the element handles.
const REGION_IDS = [
  'chorvia-dom-root', 'app-update-banner', 'auth-modal', 'tos-modal', 'server-switcher-modal', 'google-auth-modal',
  'create-server-modal', 'server-invite-modal', 'add-friend-modal', 'incoming-dm-call-modal',
  'incoming-friend-request-modal', 'create-dm-group-modal', 'dm-group-settings-modal', 'create-category-modal',
  'edit-category-modal', 'create-channel-modal', 'edit-channel-modal', 'server-settings-modal',
  'profile-settings-modal', 'user-profile-panel-modal', 'image-lightbox-modal', 'confirm-warning-modal',
  'screenshare-modal', 'stage-requests-modal', 'server-events-modal', 'create-event-modal', 'toast-container',
  'server-dropdown-menu', 'category-context-menu', 'user-context-menu', 'mobile-drawer-backdrop', 'app-container',
  'create-poll-modal', 'server-leaderboard-modal', 'e2ee-security-modal', 'members-backdrop', 'remote-audio-container',
];

// Handles whose names do not follow their ids.
const HANDLE_NAME_EXCEPTIONS = {
  activeChannelNameEl: 'active-channel-name',
  activeChannelTopicEl: 'active-channel-topic',
  welcomeIconEl: 'welcome-icon',
  welcomeTitleEl: 'welcome-title',
  welcomeDescEl: 'welcome-desc',
  previewP2PPill: 'preview-p2p-pill',
  previewGenericIcon: 'attachment-preview-file-icon',
  previewImg: 'attachment-preview-img',
  previewCodeBox: 'attachment-preview-code-box',
  previewCodeText: 'attachment-preview-code-text',
  previewCodeBadge: 'attachment-preview-code-badge',
};

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await openBrowser(server);
});
after(async () => {
  await browser.close();
  await server.close();
});

test('boot: no page error, every handle and region present, only the dialog visible', async () => {
  const page = await browser.page('/');
  await waitShown(page, 'auth-modal');
  const ids = [...HANDLE_IDS.map(([, id]) => id), ...REGION_IDS];
  const missing = await page.evaluate((list) => list.filter((id) => !document.getElementById(id)), ids);
  assert.deepEqual(missing, []);
  // Each handle is named after its id in lower camel case, but for the named exceptions.
  const camel = (id) => id.replace(/-([a-z0-9])/g, (_, c) => c.toUpperCase());
  const misnamed = HANDLE_IDS.filter(([name, id]) => name !== camel(id) && HANDLE_NAME_EXCEPTIONS[name] !== id);
  assert.deepEqual(misnamed, []);
  assert.equal(new Set(HANDLE_IDS.map(([, id]) => id)).size, HANDLE_IDS.length, 'no element is kept twice');
  const order = await page.evaluate((list) => {
    const all = [...document.querySelectorAll('[id]')].map((e) => e.id);
    return list.map((id) => all.indexOf(id));
  }, REGION_IDS);
  assert.deepEqual(order, [...order].sort((a, b) => a - b), 'regions stand in page order');
  assert.equal(await isShown(page, 'app-container'), false);
  assert.equal(await page.title(), 'Chorvia - Self-Hosted Voice, Video & Community');
  // The fonts and the socket.io client come from the page's own server.
  await page.evaluate(() => document.fonts.ready);
  const fontsLoaded = await page.evaluate(() => document.fonts.check('600 14px Inter'));
  assert.ok(fontsLoaded, 'Inter is loaded');
  assert.equal(await page.evaluate(() => typeof window.io), 'function');
  const label = await page.textContent('#auth-server-status-label');
  assert.match(label, /Online/);
  assert.deepEqual(browser.errors, []);
  assert.deepEqual(browser.blocked, [], 'no request left the test server');
  await page.close();
});

test('narrow layout: the drawer at 850 px, side by side at 851 px', async () => {
  const page = await browser.page(null);
  await page.setViewportSize({ width: 851, height: 700 });
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-modal')).display !== 'none');
  // The layout as a signed-in user sees it.
  await page.evaluate(() => {
    document.getElementById('auth-modal').style.display = 'none';
    document.getElementById('app-container').style.display = 'flex';
  });
  const railRight = () => page.evaluate(() => document.getElementById('server-rail').getBoundingClientRect().right);
  const waitRail = (onScreen) =>
    page.waitForFunction(
      (want) => (document.getElementById('server-rail').getBoundingClientRect().right > 0) === want,
      onScreen,
      { timeout: 5000 },
    );
  assert.ok((await railRight()) > 0, 'rail on screen at 851');
  await page.setViewportSize({ width: 850, height: 700 });
  await waitRail(false);
  await page.click('#mobile-menu-toggle');
  await waitRail(true);
  assert.equal(await page.evaluate(() => document.getElementById('mobile-drawer-backdrop').classList.contains('active')), true);
  await page.click('#mobile-drawer-backdrop', { position: { x: 600, y: 300 } });
  await waitRail(false);
  await page.setViewportSize({ width: 851, height: 700 });
  await waitRail(true);
  await page.close();
});

test('confirmation dialog: a second one answers the first with false', async () => {
  const page = await browser.page('/');
  const result = page.evaluate(async () => {
    const first = window.showConfirmDialog({ title: 'First' });
    const second = window.showConfirmDialog({
      title: '<b>Second</b>', description: 'Desc', previewText: 'line1\nline2', confirmText: 'Do it', isDanger: false, icon: '🗑️',
    });
    const firstAnswer = await first;
    const shown = {
      title: document.getElementById('confirm-modal-title').textContent,
      preview: document.getElementById('confirm-modal-preview').style.display,
      btn: document.getElementById('confirm-modal-action-btn').className,
      label: document.getElementById('confirm-modal-action-btn').textContent,
    };
    document.getElementById('confirm-modal-action-btn').click();
    return { firstAnswer, secondAnswer: await second, shown };
  });
  const r = await result;
  assert.equal(r.firstAnswer, false);
  assert.equal(r.secondAnswer, true);
  assert.deepEqual(r.shown, { title: '<b>Second</b>', preview: 'block', btn: 'btn-primary', label: 'Do it' });
  assert.equal(await isShown(page, 'confirm-warning-modal'), false);
  const cancelled = await page.evaluate(async () => {
    const p = window.showConfirmDialog({});
    document.getElementById('confirm-modal-cancel-btn').click();
    return [await p, document.getElementById('confirm-modal-title').textContent];
  });
  assert.deepEqual(cancelled, [false, 'Are you sure?']);
  await page.close();
});

test('toasts: kinds, escaping and lifetime', async (t) => {
  // A browser of its own: the fake clock belongs to the whole browser context.
  const own = await openBrowser(server);
  t.after(() => own.close());
  const page = await own.page('/');
  // The page's timers run on a fake clock, so the lifetime is checked exactly
  // however slow the machine is.
  // Paused an hour ahead: however slow the machine, never a time already past.
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 3600000);
  await page.evaluate(() => {
    window.showToast('plain warning', 'warning');
    window.showToast('<img src=x onerror="window.__pwned=1">\nsecond line', 'error');
    window.showToast('done', 'success');
  });
  const items = await page.evaluate(() =>
    [...document.querySelectorAll('#toast-container .toast-item')].map((t) => ({
      cls: t.className, icon: t.querySelector('.toast-icon').textContent, text: t.querySelector('.toast-text').textContent,
      imgs: t.querySelectorAll('img').length, brs: t.querySelectorAll('br').length,
    })),
  );
  assert.deepEqual(items.map((i) => [i.cls, i.icon]), [
    ['toast-item warning', 'ℹ️'], ['toast-item error', '❌'], ['toast-item success', '✅'],
  ]);
  assert.equal(items[1].text, '<img src=x onerror="window.__pwned=1">second line');
  assert.equal(items[1].imgs, 0);
  assert.equal(items[1].brs, 1);
  await page.clock.runFor(2900);
  assert.equal(await page.locator('.toast-item').count(), 3, 'still there at 2.9 s');
  await page.clock.runFor(700);
  assert.equal(await page.locator('.toast-item').count(), 0, 'gone by 3.6 s');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(own.errors, []);
});

test('terms dialog, lightbox and the server switcher', async () => {
  const page = await browser.page('/');
  await waitShown(page, 'auth-modal');
  await page.click('#register-form [data-open-tos="privacy"]', { force: true }).catch(async () => {
    await page.click('#tab-register-btn');
    await page.click('#register-form [data-open-tos="privacy"]');
  });
  await waitShown(page, 'tos-modal');
  assert.match(await page.textContent('#tos-modal-body'), /2\. Cryptographic Privacy/);
  await page.click('#modal-tab-safety-btn');
  assert.match(await page.textContent('#tos-modal-body'), /P2P File Transfer Safety/);
  assert.equal(await page.evaluate(() => document.getElementById('modal-tab-safety-btn').classList.contains('active')), true);
  await page.click('#tos-modal .modal-actions .btn-primary');
  assert.equal(await isShown(page, 'tos-modal'), false);

  // A script URL never reaches the lightbox; an image does.
  await page.evaluate(() => window.openImageLightbox('javascript:alert(1)', 'x'));
  assert.equal(await isShown(page, 'image-lightbox-modal'), false);
  await page.evaluate(() => window.openImageLightbox('/icons/icon-192.png'));
  await waitShown(page, 'image-lightbox-modal');
  assert.equal(await page.textContent('#lightbox-filename'), 'Photo Preview');
  assert.equal(await page.getAttribute('#lightbox-download-link', 'download'), 'chorvia-image.png');
  await page.click('#lightbox-image');
  assert.equal(await isShown(page, 'image-lightbox-modal'), true, 'a click on the picture keeps it open');
  await page.mouse.click(5, 5);
  assert.equal(await isShown(page, 'image-lightbox-modal'), false, 'a click on the dark area closes it');

  // Server switcher: a typed address is stored normalised and the page reloads.
  await page.click('#btn-change-server-url');
  await waitShown(page, 'server-switcher-modal');
  assert.equal(await page.inputValue('#server-switcher-input'), 'https://chorvia.app', 'nothing stored: the public origin');
  await page.click('#preset-btn-local');
  assert.equal(await page.inputValue('#server-switcher-input'), 'http://localhost:3000');
  await page.fill('#server-switcher-input', 'javascript:alert(1)');
  await page.click('#server-switcher-form button[type=submit]');
  assert.match(await page.textContent('#toast-container'), /not a valid server address/);
  await page.fill('#server-switcher-input', `${new URL(server.url).host}/`);
  await Promise.all([page.waitForEvent('load'), page.click('#server-switcher-form button[type=submit]')]);
  assert.equal(await page.evaluate(() => localStorage.getItem('chorvia_server_url')), server.url);
  await page.evaluate(() => localStorage.clear());
  assert.deepEqual(browser.errors, []);
  assert.deepEqual(browser.blocked, []);
  await page.close();
});
