// The activities launcher of the call stage, end to end in Chromium against
// the test server: shown only in a call, opened and closed by its button, its
// close button and a click outside.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown } from './helpers.mjs';
import { openMediaBrowser, startCallServer, signedInPage } from './call-helpers.mjs';

let server;
const browsers = [];

before(async () => {
  server = await startCallServer();
});
after(async () => {
  await server?.close();
});
beforeEach(() => server.controls.reset());
afterEach(async () => {
  for (const b of browsers.splice(0)) await b.close();
});

async function seed(names) {
  const c = server.controls;
  const users = [];
  for (const n of names) users.push(await c.createUser({ username: n, password: 'secret12' }));
  const srv = c.createServer(users[0].id, { name: 'Activities' });
  for (const u of users.slice(1)) c.addMember(srv.id, u.id);
  return { users, srv, voice: srv.categories[1].channels[0] };
}

async function pageFor(name) {
  const b = await openMediaBrowser(server);
  browsers.push(b);
  return signedInPage(b, server, name);
}

async function joinByClick(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen', 30000);
}

const popoverShown = (page) => isShown(page, 'activities-launcher-popover');

test('the launcher opens and closes by its button, its close button and a click outside, and goes away with the call', async () => {
  const { voice } = await seed(['ann']);
  const a = await pageFor('ann');
  assert.equal(await a.evaluate(() => document.getElementById('activities-popover')), null);
  assert.equal(await isShown(a, 'stage-activities-btn'), false);

  await joinByClick(a, voice.id);
  await waitShown(a, 'stage-activities-btn');
  assert.equal(await popoverShown(a), false);

  // Opening hides the soundboard popover first.
  await a.evaluate(() => { document.getElementById('soundboard-popover').style.display = 'flex'; });
  await a.click('#stage-activities-btn');
  assert.equal(await popoverShown(a), true);
  assert.equal(await isShown(a, 'soundboard-popover'), false);
  await a.click('#stage-activities-btn');
  assert.equal(await popoverShown(a), false, 'the button toggles');

  await a.click('#stage-activities-btn');
  await a.click('#close-activities-popover-btn');
  assert.equal(await popoverShown(a), false, 'the close button closes');

  await a.click('#stage-activities-btn');
  await a.click('.activities-launcher-popover .popover-header span');
  assert.equal(await popoverShown(a), true, 'a click inside keeps it open');
  await a.click('#call-video-grid-wrapper', { position: { x: 5, y: 5 } });
  assert.equal(await popoverShown(a), false, 'a click outside closes');

  // Leaving the call closes the popover and hides the button.
  await a.click('#stage-activities-btn');
  assert.equal(await popoverShown(a), true);
  await a.click('#stage-disconnect-btn');
  await a.waitForFunction(() => getComputedStyle(document.getElementById('call-stage-screen')).display === 'none');
  assert.equal(await popoverShown(a), false);
  assert.equal(await a.evaluate(() => document.getElementById('stage-activities-btn').style.display), 'none');
});
