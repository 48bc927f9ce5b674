// The activities launcher of the call stage, end to end in Chromium against
// the test server: shown only in a call, opened and closed by its button, its
// close button and a click outside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown } from './helpers.mjs';
import { openMediaBrowser, callSuite, signedInPage } from './call-helpers.mjs';
import { seedCall } from './activity-helpers.mjs';

let server;
const browsers = [];
callSuite((s) => {
  server = s;
}, { browsers });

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
  const { voice } = await seedCall(server, ['ann']);
  const a = await pageFor('ann');
  // Outside a call the launcher is in the page but neither it nor its button shows.
  assert.equal(await a.evaluate(() => !!document.getElementById('activities-launcher-popover')), true);
  assert.equal(await popoverShown(a), false);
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
