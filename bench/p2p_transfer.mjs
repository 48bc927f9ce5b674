// Benchmark: a peer-to-peer file transfer of 256 MiB between two headless
// Chromium pages of the client on loopback (the receiver with neither a save
// dialog nor the origin-private file system, so the file is gathered in
// memory), beside a bare data-channel loop between the same two pages that
// sends as many bytes in 32 KiB slices with the same watermarks (pause above
// 512 KiB buffered, go on at 256 KiB or after 80 ms). Prints both rates,
// their ratio, and the receiving page's peak heap (JavaScript and DOM
// objects) during the transfer beside the file size.
//   node bench/p2p_transfer.mjs [--mib 256] [--runs 1]
// Never run in CI.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { start } from '../tests/server/index.mjs';
import { openBrowser } from '../tests/browser/helpers.mjs';
import { freshUser, createServerViaUi, joinViaUi, waitToast } from '../tests/browser/chat-helpers.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const MIB = Number(opt('--mib', 256));
const RUNS = Number(opt('--runs', 1));
const SIZE = MIB * 1024 * 1024;
const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const BROWSER_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream'];
const LONG = 600000;

// The bare loop, page side: two peer connections signalled through node.
const BARE = `
window.benchBare = {
  async open(role) {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.__bare = { pc, candidates: [], received: 0, done: null };
    pc.onicecandidate = (e) => { if (e.candidate) window.__bare.candidates.push(e.candidate.toJSON()); };
    if (role === 'sender') {
      const ch = pc.createDataChannel('bare', { ordered: true });
      ch.binaryType = 'arraybuffer';
      window.__bare.ch = ch;
      await pc.setLocalDescription(await pc.createOffer());
      return { type: 'offer', sdp: pc.localDescription.sdp };
    }
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.binaryType = 'arraybuffer';
      window.__bare.ch = ch;
      ch.onmessage = (m) => {
        window.__bare.received += m.data.byteLength;
        if (window.__bare.received >= window.__bare.expect && window.__bare.done) window.__bare.done();
      };
    };
    return null;
  },
  async answer(offer) {
    await window.__bare.pc.setRemoteDescription(offer);
    await window.__bare.pc.setLocalDescription(await window.__bare.pc.createAnswer());
    return { type: 'answer', sdp: window.__bare.pc.localDescription.sdp };
  },
  async accept(answer) { await window.__bare.pc.setRemoteDescription(answer); },
  async add(cands) { for (const c of cands) await window.__bare.pc.addIceCandidate(c); },
  opened() {
    const ch = window.__bare.ch;
    return !!ch && ch.readyState === 'open';
  },
  expect(size) {
    window.__bare.expect = size;
    window.__bare.received = 0;
    return new Promise((r) => { window.__bare.done = r; });
  },
  async send(size) {
    const ch = window.__bare.ch;
    ch.bufferedAmountLowThreshold = 262144;
    const chunk = new Uint8Array(32768);
    for (let at = 0; at < size; at += 32768) {
      if (ch.bufferedAmount > 524288) {
        await new Promise((r) => {
          const t = setTimeout(done, 80);
          function done() { clearTimeout(t); ch.removeEventListener('bufferedamountlow', done); r(); }
          ch.addEventListener('bufferedamountlow', done);
        });
      }
      ch.send(chunk.subarray(0, Math.min(32768, size - at)).slice().buffer);
    }
  },
  close() { window.__bare.pc.close(); },
};
`;

async function bareLoop(a, b) {
  for (const p of [a, b]) await p.evaluate(BARE);
  const offer = await a.evaluate(() => window.benchBare.open('sender'));
  await b.evaluate(() => window.benchBare.open('receiver'));
  const answer = await b.evaluate((o) => window.benchBare.answer(o), offer);
  await a.evaluate((x) => window.benchBare.accept(x), answer);
  await a.waitForFunction(() => window.__bare.pc.iceGatheringState === 'complete', null, { timeout: LONG });
  await b.waitForFunction(() => window.__bare.pc.iceGatheringState === 'complete', null, { timeout: LONG });
  await b.evaluate((c) => window.benchBare.add(c), await a.evaluate(() => window.__bare.candidates));
  await a.evaluate((c) => window.benchBare.add(c), await b.evaluate(() => window.__bare.candidates));
  await a.waitForFunction(() => window.benchBare.opened(), null, { timeout: LONG });
  await b.waitForFunction(() => window.benchBare.opened(), null, { timeout: LONG });
  await b.evaluate((s) => { window.__bareDone = window.benchBare.expect(s); }, SIZE);
  const t0 = Date.now();
  await a.evaluate((s) => window.benchBare.send(s), SIZE);
  await b.evaluate(() => window.__bareDone);
  const seconds = (Date.now() - t0) / 1000;
  for (const p of [a, b]) await p.evaluate(() => window.benchBare.close());
  return seconds;
}

// The file offered through the composer: SIZE bytes of a simple pattern.
async function offer(a, b, name) {
  await a.evaluate(([fileName, bytes]) => {
    const data = new Uint8Array(bytes);
    for (let i = 0; i < bytes; i += 4096) data[i] = i & 0xff;
    const dt = new DataTransfer();
    dt.items.add(new File([data], fileName, { type: 'application/zip' }));
    const input = document.getElementById('file-input');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, [name, SIZE]);
  await a.waitForFunction(() => document.getElementById('attachment-preview-bar').classList.contains('is-p2p-file'));
  await a.press('#chat-input', 'Enter');
  const h = await b.waitForFunction((nm) => {
    const card = [...document.querySelectorAll('#messages-list .p2p-file-card')].find((c) => c.querySelector('.p2p-file-name')?.textContent === nm);
    return card && card.id ? card.id.slice('p2p-card-'.length) : false;
  }, name, { timeout: LONG });
  return h.jsonValue();
}

async function clientTransfer(a, b, run) {
  const id = await offer(a, b, `bench${run}.zip`);
  const cdp = await b.context().newCDPSession(b);
  const heap = async () => {
    const { usedSize, embedderHeapUsedSize = 0 } = await cdp.send('Runtime.getHeapUsage');
    return usedSize + embedderHeapUsedSize;
  };
  await cdp.send('HeapProfiler.collectGarbage');
  const base = await heap();
  let peak = base;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, await heap());
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  const download = b.waitForEvent('download', { timeout: LONG });
  const t0 = Date.now();
  await b.click(`#p2p-btn-${id}`);
  await waitToast(b, 'success', /^P2P file transfer completed: /, LONG);
  const seconds = (Date.now() - t0) / 1000;
  sampling = false;
  await sampler;
  await (await download).cancel().catch(() => {});
  await cdp.detach();
  return { seconds, peak, base };
}

async function main() {
  const web = mkdtempSync(join(tmpdir(), 'chorvia-p2p-bench-'));
  execFileSync(process.execPath, [join(root, 'web', 'build.mjs'), '--out', web], { stdio: 'inherit', env: { ...process.env, CHORVIA_STUN_SERVERS: 'none' } });
  const server = await start({ port: 0, host: '127.0.0.1', webDir: web });
  const init = { initScripts: ['window.__chorviaTestHooks = {};', 'window.showSaveFilePicker = undefined;'], args: BROWSER_ARGS };
  const A = await openBrowser(server, init);
  const B = await openBrowser(server, { ...init, args: [...BROWSER_ARGS, '--enable-precise-memory-info'] });
  try {
    for (const x of [A, B]) x.serverUrl = server.url;
    const a = await freshUser(A, 'benchsender');
    const serverId = await createServerViaUi(a, 'Bench P2P');
    const b = await freshUser(B, 'benchreceiver');
    await joinViaUi(b, server.controls.server(serverId).inviteCode);
    await b.waitForFunction(() => document.getElementById('sidebar-title').textContent === 'Bench P2P');
    const receiverId = server.controls.accountByName('benchreceiver').id;
    await a.waitForFunction(([sid, uid]) => Object.prototype.hasOwnProperty.call(window.__chorviaTestHooks.state.serversMap.get(sid)?.memberRoles || {}, uid), [serverId, receiverId]);
    // Gathered in memory: no origin-private file system either.
    await b.evaluate(() => Object.defineProperty(navigator.storage, 'getDirectory', { value: undefined, configurable: true }));

    const client = [];
    const bare = [];
    for (let run = 0; run < RUNS; run++) {
      bare.push(await bareLoop(a, b));
      client.push(await clientTransfer(a, b, run));
    }
    const best = (xs) => Math.min(...xs);
    const rate = (s) => MIB / s;
    const c = best(client.map((r) => r.seconds));
    const l = best(bare);
    const peak = Math.max(...client.map((r) => r.peak - r.base));
    const mb = (x) => (x / 1048576).toFixed(1);
    console.log(`p2p_transfer: ${MIB} MiB, ${RUNS} run(s), best; Chromium on loopback`);
    console.log(`  client transfer (memory sink)  ${rate(c).toFixed(1).padStart(8)} MiB/s  (${c.toFixed(2)} s)`);
    console.log(`  bare data-channel loop         ${rate(l).toFixed(1).padStart(8)} MiB/s  (${l.toFixed(2)} s)`);
    console.log(`  ratio                          ${(rate(c) / rate(l)).toFixed(2)}x (target >= 0.6x)`);
    console.log(`  receiver peak heap growth      ${mb(peak).padStart(8)} MiB  (target <= file ${MIB} MiB + 32 MiB)`);
  } finally {
    await A.close();
    await B.close();
    await server.close();
    rmSync(web, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
