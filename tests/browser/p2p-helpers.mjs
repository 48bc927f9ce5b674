// The setting of the peer-to-peer transfer tests: a test server and three
// headless Chromium browsers whose pages reach each other over loopback
// data channels (host candidates only, not hidden behind mDNS names; the
// client is built without STUN servers).
// Alice owns a server; Bob, and when asked Carol, are members.
import { before, after } from 'node:test';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { openBrowser } from './helpers.mjs';
import { startCallServer } from './call-helpers.mjs';
import { freshUser, createServerViaUi, joinViaUi, EMIT_SPY_SCRIPT } from './chat-helpers.mjs';

export const WAIT = 120000;
export const MiB = 1024 * 1024;
export const waitFor = (page, fn, arg, timeout = WAIT) => page.waitForFunction(fn, arg, { timeout });

// Chromium lists a page's network interfaces (here only loopback, with no
// default route) only when the page may use camera and microphone; the fake
// prompt grants that.
const ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream'];
const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
// Headless Chromium's save dialog never answers: pages start without one, and
// a test that wants the dialog puts in a stand-in it controls.
const NO_SAVE_DIALOG = 'window.showSaveFilePicker = undefined;';
// Keeps the page's peer connections that are not closed yet.
const PC_COUNTER = `(() => {
  const Real = window.RTCPeerConnection;
  window.__pcs = new Set();
  window.RTCPeerConnection = class extends Real {
    constructor(...a) {
      super(...a);
      const pc = this;
      window.__pcs.add(pc);
      const close = this.close.bind(this);
      this.close = () => { window.__pcs.delete(pc); close(); };
    }
  };
})();`;

// Registers the hooks; answers the suite, whose trio() gives fresh users.
export function p2pSuite(title) {
  const suite = { server: null, A: null, B: null, C: null, n: 0 };
  before(async () => {
    // The client built without STUN servers: transfers stay on loopback.
    suite.server = await startCallServer();
    const init = { initScripts: [TEST_HOOKS, NO_SAVE_DIALOG, PC_COUNTER, EMIT_SPY_SCRIPT], args: ARGS };
    suite.A = await openBrowser(suite.server, init);
    suite.B = await openBrowser(suite.server, init);
    suite.C = await openBrowser(suite.server, init);
    for (const x of [suite.A, suite.B, suite.C]) x.serverUrl = suite.server.url;
  });
  after(async () => {
    for (const x of [suite.A, suite.B, suite.C]) await x.close();
    await suite.server.close();
  });

  suite.trio = async ({ carolJoins = false } = {}) => {
    const { server, A, B, C } = suite;
    suite.n += 1;
    const n = suite.n;
    for (const x of [A, B, C]) x.errors.length = 0;
    const a = await freshUser(A, `pam${n}`);
    const serverId = await createServerViaUi(a, `${title} ${n}`);
    const srv = server.controls.server(serverId);
    const joined = async (p) => {
      await joinViaUi(p, srv.inviteCode);
      await waitFor(p, (name) => document.getElementById('sidebar-title').textContent === name, `${title} ${n}`);
    };
    const b = await freshUser(B, `pete${n}`);
    await joined(b);
    const c = await freshUser(C, `cleo${n}`);
    if (carolJoins) await joined(c);
    const id = (name) => server.controls.accountByName(name).id;
    const members = carolJoins ? [id(`pete${n}`), id(`cleo${n}`)] : [id(`pete${n}`)];
    // Alice's page knows her members before it is asked for a file.
    await waitFor(a, ([sid, ids]) => {
      const rec = window.__chorviaTestHooks.state.serversMap.get(sid);
      return !!rec && ids.every((u) => Object.prototype.hasOwnProperty.call(rec.memberRoles || {}, u));
    }, [serverId, members]);
    return {
      a, b, c, n, serverId, general: srv.categories[0].channels[0].id,
      aId: id(`pam${n}`), bId: id(`pete${n}`), cId: id(`cleo${n}`),
    };
  };

  suite.errors = () => [suite.A, suite.B, suite.C].flatMap((x) => x.errors);
  return suite;
}

// The bytes of a generated file: a seeded xorshift pattern, the same in the
// page and here.
export function patternBytes(size) {
  const data = new Uint8Array(size);
  let x = 2463534242;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    data[i] = x & 0xff;
  }
  return data;
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const expectedHash = (size) => sha256(patternBytes(size));
export const fileHash = (path) => sha256(readFileSync(path));

// Alice offers a generated .zip of `size` bytes in the open channel through
// the composer; answers its transfer id once each of `viewers` shows its card.
export async function offerFile(a, viewers, name, size) {
  await a.evaluate(([fileName, bytes, gen]) => {
    // eslint-disable-next-line no-new-func
    const data = new Function(`return ${gen}`)()(bytes);
    const file = new File([data], fileName, { type: 'application/zip' });
    const dt = new DataTransfer();
    dt.items.add(file);
    const input = document.getElementById('file-input');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, [name, size, patternBytes.toString()]);
  await waitFor(a, () => document.getElementById('attachment-preview-bar').classList.contains('is-p2p-file'));
  await a.press('#chat-input', 'Enter');
  let id = null;
  for (const v of viewers) {
    id = await waitFor(v, (nm) => {
      const card = [...document.querySelectorAll('#messages-list .p2p-file-card')].find((c) => c.querySelector('.p2p-file-name')?.textContent === nm);
      return card && card.id ? card.id.slice('p2p-card-'.length) : false;
    }, name).then((h) => h.jsonValue());
  }
  return id;
}

// Names of temporary transfer files left in the page's origin-private file system.
export const tmpFiles = (page) => page.evaluate(async () => {
  const root = await navigator.storage.getDirectory();
  const names = [];
  for await (const [name] of root.entries()) names.push(name);
  return names.filter((nm) => /^p2p_.*\.tmp$/.test(nm));
});

export const buttonText = (page, id) => page.textContent(`#p2p-btn-${id}`);
export const trayShown = (page, id) => page.evaluate((tid) => getComputedStyle(document.getElementById(`p2p-tray-${tid}`)).display !== 'none', id);

// Waits until every peer connection of the page is closed; on a timeout
// names the ones left (their state and signalling state).
export async function connectionsClosed(page) {
  try {
    await waitFor(page, () => window.__pcs.size === 0);
  } catch (err) {
    const left = await page.evaluate(() => [...window.__pcs].map((pc) => `${pc.connectionState}/${pc.signalingState}`));
    throw new Error(`peer connections left open: ${left.join(', ')}`, { cause: err });
  }
}

// Bob's card goes back to its download button with the tray hidden.
export async function cardReset(page, id) {
  await waitFor(page, (tid) => {
    const btn = document.getElementById(`p2p-btn-${tid}`);
    const tray = document.getElementById(`p2p-tray-${tid}`);
    return btn && btn.textContent === '⬇️ Download' && !btn.disabled && !btn.classList.contains('downloading') && tray && tray.style.display === 'none';
  }, id);
}

// A scripted sender in Alice's page, with a socket and peer connections of
// its own: it offers files through that socket and, when asked for one,
// plays the messages its script holds (a number is that many zero bytes, an
// object is sent as JSON text; a "silent" script never answers the offer).
// Answers the transfer ids, in the order of `files`.
export async function scriptedSender(a, serverId, channelId, files) {
  return a.evaluate(async ([sid, cid, list]) => {
    const sock = window.io(location.origin, { transports: ['websocket'], forceNew: true });
    await new Promise((resolve) => sock.once('connect', resolve));
    const signedIn = new Promise((resolve) => sock.once('auth-success', resolve));
    sock.emit('auth-token', { token: localStorage.getItem('chorvia_token') });
    await signedIn;
    const scripts = new Map();
    const peers = new Map();
    window.__scripted = { sock, peers };
    const send = (to, transferId, type, data) => sock.emit('p2p-file-signal', { targetId: to.senderId, targetSocketId: to.senderSocketId, transferId, type, data });
    sock.on('p2p-file-signal', async (p) => {
      const script = scripts.get(p.transferId);
      if (!script || script === 'silent') return;
      if (p.type === 'ice') {
        const peer = peers.get(p.transferId);
        if (peer && peer.pc.remoteDescription) peer.pc.addIceCandidate(p.data).catch(() => {});
        else if (peer) peer.queue.push(p.data);
        return;
      }
      if (p.type !== 'offer') return;
      const pc = new RTCPeerConnection({ iceServers: [] });
      const peer = { pc, queue: [] };
      peers.set(p.transferId, peer);
      pc.onicecandidate = (e) => { if (e.candidate) send(p, p.transferId, 'ice', e.candidate.toJSON()); };
      pc.ondatachannel = (e) => {
        const ch = e.channel;
        ch.binaryType = 'arraybuffer';
        ch.onmessage = () => {
          for (const step of script) ch.send(typeof step === 'number' ? new Uint8Array(step).buffer : JSON.stringify(step));
        };
      };
      await pc.setRemoteDescription(p.data);
      for (const c of peer.queue.splice(0)) pc.addIceCandidate(c).catch(() => {});
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      send(p, p.transferId, 'answer', { type: answer.type, sdp: answer.sdp });
    });
    const ids = [];
    for (const f of list) {
      const transferId = `p2p_${Date.now()}_${Math.random().toString(36).slice(2, 9).padEnd(7, '0')}`;
      scripts.set(transferId, f.script);
      ids.push(transferId);
      sock.emit('send-message', { serverId: sid, channelId: cid, text: '', p2pFile: { transferId, name: f.name, size: f.size, type: 'application/zip' } });
    }
    return ids;
  }, [serverId, channelId, files]);
}

// Closes the scripted sender's connections and socket.
export const stopScriptedSender = (a) => a.evaluate(() => {
  for (const peer of window.__scripted.peers.values()) peer.pc.close();
  window.__scripted.sock.close();
});
