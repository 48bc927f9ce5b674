// Service worker of the browser version: precaches the client's files and
// answers from that cache when the network fails. Never used inside the
// desktop shell.
const CACHE_NAME = 'chorvia-cache-v5.4';
// The boot loader and the scripts it names are cached too: without them an
// offline page would show and never start.
const PRECACHE = [
  '/',
  '/index.html',
  '/boot.js',
  '/mediasoup-client.bundle.js',
  '/style.css',
  '/app.js',
  '/sfu-client.js',
  '/socket.io.min.js',
  '/manifest.json',
  '/icons/icon-192.png',
  '/icons/icon-512.png',
];

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE_NAME)
      .then((cache) => cache.addAll(PRECACHE))
      .catch(() => {})
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE_NAME).map((n) => caches.delete(n))))
      .catch(() => {})
      .then(() => self.clients.claim()),
  );
});

// The page asks for its scripts with a version query ("app.js?v=5.4"), so
// cached copies are matched without the query.
const fromCache = (request) =>
  caches.match(request, { ignoreSearch: true }).then((hit) => hit || Response.error());

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  let url;
  try {
    url = new URL(request.url);
  } catch {
    return;
  }
  if (url.origin !== self.location.origin) return;
  if (request.url.includes('/socket.io/')) return;
  const fresh =
    request.mode === 'navigate' ||
    url.pathname.includes('/api/') ||
    /\.(html|js|css)$/.test(url.pathname);
  const network = fresh ? fetch(request, { cache: 'no-store' }) : fetch(request);
  event.respondWith(network.catch(() => fromCache(request)));
});
