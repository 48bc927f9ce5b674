// Server events and call records end to end: an event scheduled in one time
// zone shows the same instant in another, and is joined from its card and
// from the notification of its start (from another server, which the join
// switches away from); hostile names, avatars, colours and event texts in
// the call view, the ring prompt and the events list execute nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { waitShown } from './helpers.mjs';
import { domTraces } from './chat-helpers.mjs';
import { callSuite } from './call-helpers.mjs';

let server;

// Desktop notifications as records the test can click: window.__notes.
const NOTIFICATIONS = `(() => {
  window.__notes = [];
  window.Notification = class {
    static get permission() { return 'granted'; }
    static requestPermission() { return Promise.resolve('granted'); }
    constructor(title, options = {}) { this.title = title; this.body = options.body; this.onclick = null; window.__notes.push(this); }
    close() { this.closed = true; }
  };
})();`;

const STAGE = { id: 'ch-stage', name: 'Main Stage', type: 'stage', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0 };

const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: [NOTIFICATIONS] });

const pageIn = (name, timezoneId) => pageFor(name, null, { timezoneId, locale: 'en-US' });

async function openServer(page, serverId) {
  await page.click(`.server-icon[data-server-id="${serverId}"]`);
  await page.waitForFunction((id) => document.querySelector(`.server-icon[data-server-id="${id}"]`)?.classList.contains('active'), serverId);
}

const eventCards = (page) => page.$$eval('#server-events-list .server-event-card', (cards) => cards.map((c) => ({
  title: c.querySelector('.server-event-title').textContent,
  time: c.querySelector('.server-event-time').textContent,
  channel: c.querySelector('.server-event-channel').textContent,
  desc: c.querySelector('.server-event-desc')?.textContent ?? null,
})));

const WHEN = { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' };

test('an event scheduled in New York shows the same instant in Tokyo; joined from its card and from the start notification', async () => {
  const c = server.controls;
  const host = await c.createUser({ username: 'hana', password: 'secret12' });
  const lev = await c.createUser({ username: 'lev', password: 'secret12' });
  const srv = c.createServer(host.id, { name: 'Talks' });
  srv.categories[1].channels.push({ ...STAGE });
  c.addMember(srv.id, lev.id);
  const other = c.createServer(lev.id, { name: 'Elsewhere' });

  const h = await pageIn('hana', 'America/New_York');
  const l = await pageIn('lev', 'Asia/Tokyo');
  await openServer(h, srv.id);
  await waitShown(h, 'server-events-btn-wrap');
  await h.click('#server-events-btn');
  await waitShown(h, 'server-events-modal');
  await h.click('#btn-open-create-event');
  await waitShown(h, 'create-event-modal');
  await h.fill('#event-title-input', 'Town hall');
  await h.fill('#event-desc-input', 'Questions welcome');
  await h.selectOption('#event-channel-select', STAGE.id);
  // 19:30 on 15 January in New York is 00:30 UTC on the 16th, 09:30 in Tokyo.
  await h.fill('#event-datetime-input', '2027-01-15T19:30');
  await h.click('#create-event-form button[type="submit"]');
  const instant = Date.UTC(2027, 0, 16, 0, 30);
  const waitRecord = async () => {
    for (;;) {
      const ev = srv.events && srv.events[0];
      if (ev) return ev;
      await h.waitForTimeout(50);
    }
  };
  const record = await waitRecord();
  assert.equal(record.startTime, '2027-01-15T19:30');
  assert.equal(record.startsAt, instant);

  const shown = (zone) => `📅 ${new Date(instant).toLocaleString('en-US', { ...WHEN, timeZone: zone })}`;
  await h.click('#server-events-btn');
  await waitShown(h, 'server-events-modal');
  assert.deepEqual((await eventCards(h)).map((e) => e.time), [shown('America/New_York')]);
  await openServer(l, srv.id);
  await waitShown(l, 'server-events-btn-wrap');
  await l.click('#server-events-btn');
  await waitShown(l, 'server-events-modal');
  const seen = await eventCards(l);
  assert.deepEqual(seen, [{ title: 'Town hall', time: shown('Asia/Tokyo'), channel: '📢 Main Stage', desc: 'Questions welcome' }]);
  assert.match(seen[0].time, /Sat, Jan 16, 09:30 AM/);
  // A member sees no host controls.
  assert.equal(await l.$('#server-events-list .server-event-start'), null);

  // Joining from the card enters the stage as a listener.
  await l.click('#server-events-list .server-event-join');
  await waitShown(l, 'call-stage-screen');
  assert.equal(c.callOf(lev.id), STAGE.id);
  await l.click('#disconnect-voice-btn');
  await l.waitForFunction(() => getComputedStyle(document.getElementById('call-stage-screen')).display === 'none');
  assert.equal(c.callOf(lev.id), null);

  // lev looks at another server when the host starts the event.
  await openServer(l, other.id);
  await h.click('#server-events-list .server-event-start');
  await l.waitForFunction(() => window.__notes.some((n) => n.title === '📢 LIVE: Town hall'));
  assert.equal(await l.evaluate(() => window.__notes.find((n) => n.title === '📢 LIVE: Town hall').body), 'Started in Talks #Main Stage. Tap to join!');
  const joinsBefore = c.emitted('join-voice').length;
  await l.evaluate(() => window.__notes.find((n) => n.title === '📢 LIVE: Town hall').onclick());
  await waitShown(l, 'call-stage-screen');
  assert.equal(c.callOf(lev.id), STAGE.id);
  const join = c.emitted('join-voice').slice(joinsBefore).find((e) => e.userId === lev.id);
  assert.equal(join.args[0].serverId, srv.id);
  assert.equal(await l.evaluate(() => document.querySelector('.server-icon.active')?.dataset.serverId), srv.id);
});

const X = (n) => `<img src=x onerror="window.__pwned=${n}">`;
const CSS = 'red;background:url(javascript:window.__pwned=1)';

test('hostile names, avatars, colours and event texts in the call view, the ring prompt and the events list execute nothing', async () => {
  const c = server.controls;
  const vic = await c.createUser({ username: 'vic', password: 'secret12' });
  const evil = await c.createUser({ username: X(1), password: 'secret12', color: CSS, avatarUrl: 'javascript:window.__pwned=2' });
  const srv = c.createServer(evil.id, { name: X(3) });
  c.addMember(srv.id, vic.id);
  const voice = srv.categories[1].channels[0];
  const stage = { ...STAGE, name: X(4) };
  srv.categories[1].channels.push(stage);
  srv.events = [{
    id: 'evt_bad', title: X(5), description: `${X(6)}</div><script>window.__pwned=7</script>`, channelId: stage.id, channelName: X(8),
    startTime: '"><img src=x onerror=window.__pwned=9>', status: 'scheduled', interestedUserIds: ['"><b>'], creatorId: evil.id,
  }, {
    id: 'evt_bad2', title: X(10), channelId: stage.id, channelName: stage.name, startTime: '2027-01-15T19:30', startsAt: 'soon"><b>', status: 'active',
  }];

  const v = await pageIn('vic', 'Europe/Berlin');
  await openServer(v, srv.id);
  await v.click('#server-events-btn');
  await waitShown(v, 'server-events-modal');
  const cards = await eventCards(v);
  assert.deepEqual(cards.map((e) => [e.title, e.channel, e.desc]), [[X(5), `📢 ${X(8)}`, `${X(6)}</div><script>window.__pwned=7</script>`], [X(10), `📢 ${X(4)}`, null]]);
  assert.equal(cards[0].time, '📅 "><img src=x onerror=window.__pwned=9>');
  assert.equal(cards[1].time, '🔴 LIVE NOW');
  await v.click('#server-events-modal [data-close-modal="server-events-modal"]');

  // The hostile owner joins the voice channel through a real client; vic is there.
  await v.click(`[data-channel-id="${voice.id}"]`);
  await waitShown(v, 'call-stage-screen');
  const sock = connect(server.url, { transports: ['websocket'], reconnection: false });
  try {
    await new Promise((resolve) => {
      sock.once('auth-success', resolve);
      sock.emit('auth-login', { username: X(1), password: 'secret12' });
    });
    sock.emit('join-voice', { serverId: srv.id, channelId: voice.id });
    await v.waitForSelector(`#call-card-${evil.id}`);
    const card = await v.evaluate((id) => {
      const el = document.getElementById(`call-card-${id}`);
      const av = el.querySelector('.call-card-avatar');
      return { text: el.textContent, imgs: [...el.querySelectorAll('img')].map((i) => i.getAttribute('src')), bg: av ? av.style.backgroundColor : null };
    }, evil.id);
    assert.ok(card.text.includes(X(1)), card.text);
    // An avatar address is only ever a path on the server, never a script URL.
    assert.deepEqual(card.imgs, [`${server.url}/javascript:window.__pwned=2`]);

    // A ring with hostile caller and group records.
    c.emitToUser(vic.id, 'incoming-dm-call', {
      callChannelId: 'dm_call_grp_bad', isGroup: true, groupId: '"><b>', groupName: X(11),
      caller: { id: evil.id, username: X(12), avatarUrl: 'javascript:window.__pwned=13', color: CSS },
    });
    await waitShown(v, 'incoming-dm-call-modal');
    assert.equal(await v.textContent('#incoming-call-username'), X(11));
    assert.equal(await v.textContent('#incoming-call-type'), `Incoming group voice call from @${X(12)}...`);
    await v.click('#btn-decline-dm-call');
    c.emitToUser(vic.id, 'incoming-dm-call', {
      callChannelId: 'dm_call_bad', caller: { id: evil.id, username: X(14), avatarUrl: 'javascript:window.__pwned=15', color: CSS },
    });
    await v.waitForFunction((t) => document.getElementById('incoming-call-username').textContent === t, X(14));
    assert.equal(await v.evaluate(() => document.getElementById('incoming-call-avatar').style.backgroundColor), 'rgb(88, 101, 242)');
    assert.deepEqual(await v.$$eval('#incoming-call-avatar img', (imgs) => imgs.map((i) => i.getAttribute('src'))), [`${server.url}/javascript:window.__pwned=15`]);
    await v.click('#btn-decline-dm-call');

    // A hostile event start: toast and notification as text.
    c.emitToUser(vic.id, 'server-event-started', { serverId: srv.id, serverName: X(16), event: { id: 'evt_x', title: X(17), channelId: stage.id, channelName: X(18) } });
    await v.waitForFunction((t) => window.__notes.some((n) => n.title === t), `📢 LIVE: ${X(17)}`);
    assert.equal(await v.evaluate((t) => window.__notes.find((n) => n.title === t).body, `📢 LIVE: ${X(17)}`), `Started in ${X(16)} #${X(18)}. Tap to join!`);
    const traces = await domTraces(v);
    assert.deepEqual(traces, { found: [], pwned: undefined });
  } finally {
    sock.close();
  }
});
