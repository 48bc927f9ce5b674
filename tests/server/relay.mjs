// The media relay of the test server: a real mediasoup worker (built from the
// package's source by scripts/relay-worker) with one router per call channel.
// WebRTC transports listen on 127.0.0.1 over UDP only. The worker starts with
// the first call room that asks for it and stops with the server.
import { existsSync } from 'node:fs';
import { workerBinPath } from '../../scripts/relay-worker/worker.mjs';

// What every room's router speaks: stereo Opus, VP8 and constrained-baseline H.264.
export const MEDIA_CODECS = Object.freeze([
  { kind: 'audio', mimeType: 'audio/opus', clockRate: 48000, channels: 2 },
  { kind: 'video', mimeType: 'video/VP8', clockRate: 90000 },
  {
    kind: 'video',
    mimeType: 'video/H264',
    clockRate: 90000,
    parameters: { 'packetization-mode': 1, 'profile-level-id': '42e01f', 'level-asymmetry-allowed': 1 },
  },
]);

export const RELAY_LISTEN_IP = '127.0.0.1';

let mediasoupModule = null;

// mediasoup reads the worker's path when it is first imported.
async function loadMediasoup() {
  if (mediasoupModule) return mediasoupModule;
  const bin = workerBinPath();
  if (!existsSync(bin)) throw new Error(`The relay worker is not built (${bin}); run scripts/deps.`);
  process.env.MEDIASOUP_WORKER_BIN = bin;
  mediasoupModule = await import('mediasoup');
  return mediasoupModule;
}

export function createRelay() {
  let workerPromise = null;
  const routers = new Map(); // channel id -> Promise<Router>
  let closed = false;

  async function worker() {
    if (closed) throw new Error('The relay is closed.');
    if (!workerPromise) {
      workerPromise = (async () => {
        const ms = await loadMediasoup();
        const w = await ms.createWorker({ logLevel: 'error', rtcMinPort: 40000, rtcMaxPort: 49999 });
        w.on('died', () => {
          workerPromise = null;
          routers.clear();
        });
        return w;
      })();
      workerPromise.catch(() => {
        workerPromise = null;
      });
    }
    return workerPromise;
  }

  // The router of one call channel, made on first use.
  function router(channelId) {
    let p = routers.get(channelId);
    if (!p) {
      p = worker().then((w) => w.createRouter({ mediaCodecs: MEDIA_CODECS.map((c) => ({ ...c })) }));
      routers.set(channelId, p);
      p.catch(() => routers.delete(channelId));
    }
    return p;
  }

  async function closeRoom(channelId) {
    const p = routers.get(channelId);
    if (!p) return;
    routers.delete(channelId);
    try {
      (await p).close();
    } catch {
      /* a router that never came up */
    }
  }

  async function createWebRtcTransport(channelId) {
    const r = await router(channelId);
    return r.createWebRtcTransport({
      listenInfos: [{ protocol: 'udp', ip: RELAY_LISTEN_IP }],
      enableUdp: true,
      enableTcp: false,
      preferUdp: true,
    });
  }

  async function close() {
    closed = true;
    const p = workerPromise;
    workerPromise = null;
    routers.clear();
    if (p) {
      try {
        (await p).close();
      } catch {
        /* never started */
      }
    }
  }

  return {
    router,
    closeRoom,
    createWebRtcTransport,
    close,
    rooms: () => [...routers.keys()],
    get running() {
      return !!workerPromise;
    },
  };
}
