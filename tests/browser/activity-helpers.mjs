// Helpers of the shared-activity tests: browsers whose YouTube player API and
// music embed are the offline stand-ins of stubs/, users seeded into one
// voice channel, and the embed frame of a page.
import { readFileSync } from 'node:fs';
import { waitShown, pollUntil } from './helpers.mjs';
import { openMediaBrowser, signedInPage } from './call-helpers.mjs';
import { domTraces } from './chat-helpers.mjs';

const stub = (name) => readFileSync(new URL(`./stubs/${name}`, import.meta.url), 'utf8');
export const YT_API_URL = 'https://www.youtube.com/iframe_api';
export const EMBED_ORIGIN = 'https://open.spotify.com';

/**
 * A browser whose player API and embed pages are the stand-ins. With
 * `holdYouTube`, the API script is answered only when the returned
 * releaseYouTube() is called.
 */
export async function openActivityBrowser(server, { initScripts = [], holdYouTube = false, viewport } = {}) {
  const b = await openMediaBrowser(server, { initScripts, viewport });
  // The pages' timers run on a clock that flows as usual, which a test may
  // move ahead (context.clock.fastForward) to pass a suppression window.
  await b.context.clock.install();
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  if (!holdYouTube) release();
  b.youTubeRequests = 0;
  await b.context.route(YT_API_URL, async (route) => {
    b.youTubeRequests += 1;
    await held;
    await route.fulfill({ status: 200, contentType: 'text/javascript', body: stub('yt-iframe-api.js') }).catch(() => {});
  });
  await b.context.route(/^https:\/\/(open\.spotify\.com|evil\.example)\/embed\//, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: stub('spotify-embed.html') }));
  b.releaseYouTube = release;
  return b;
}

// Users, a server they all belong to, and its voice channel.
export async function seedCall(server, names) {
  const c = server.controls;
  const users = [];
  for (const n of names) users.push(await c.createUser({ username: n, password: 'secret12' }));
  const srv = c.createServer(users[0].id, { name: 'Activities' });
  for (const u of users.slice(1)) c.addMember(srv.id, u.id);
  return { users, srv, voice: srv.categories[1].channels[0] };
}

export async function joinCall(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
  await page.waitForFunction(() => !!document.getElementById('stage-activities-btn') && document.getElementById('stage-activities-btn').style.display !== 'none');
}

// A signed-in page in the call, in its own browser (kept in `browsers` for closing).
export async function pageInCall(server, browsers, name, channelId, opts = {}) {
  const b = await openActivityBrowser(server, opts);
  browsers.push(b);
  const page = await signedInPage(b, server, name);
  page.browser = b;
  if (channelId) await joinCall(page, channelId);
  return page;
}

// The page's embed frame of listen-together (its stand-in), once loaded with a `what` of type and id.
export async function embedFrame(page, { type, id } = {}, timeout = 15000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const handle = await page.$('#spotify-party-iframe');
    const frame = handle && (await handle.contentFrame());
    if (frame && frame.url().startsWith(`${EMBED_ORIGIN}/embed/`)) {
      const ok = await frame.evaluate(([t, i]) => !!window.__embed && (!t || window.__embed.st.type === t) && (!i || window.__embed.st.id === i), [type, id]).catch(() => false);
      if (ok) return frame;
    }
    await page.waitForTimeout(100);
  }
  throw new Error(`no embed frame of ${type} ${id}`);
}

// Opens the launcher and clicks an activity card.
export async function openActivity(page, cardId) {
  await page.click('#stage-activities-btn');
  await page.click(`#${cardId}`);
}

// What the page's socket sent, of one event, from the server's record.
export const sent = (server, event, userId) =>
  server.controls.emitted(event).filter((e) => !userId || e.userId === userId).map((e) => e.args[0]);

// Traces of hostile markup (chat-helpers' list).
export const activityTraces = domTraces;

// Polls fn until it answers a truthy value; answers it.
export const until = (fn, what, timeout = 15000) => pollUntil(fn, { what, timeout });
