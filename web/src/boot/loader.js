// Boot loader of the page (built to boot.js, a small classic script): loads
// the socket.io client, then either the compiled-in scripts or, in an
// embedding shell, a stored web bundle that is newer than the compiled-in
// build and whose publisher's signature verifies. It never reads its own
// origin with fetch: only script elements, IndexedDB, Web Crypto and blob: URLs.
import {
  BAKED_BUILD_TIME, BUNDLE_VERSION_TAG, OLD_OTA_DB_NAME, ACTIVE_BUILD_HASH_KEY,
  bundleProblem, verifyBundle, readStoredBundle, hasShellMarkers, utf8Bytes,
} from '../core/ota-bundle.js';

const w = window;

function addScript(src, done) {
  const s = document.createElement('script');
  s.src = src;
  s.async = false;
  s.onload = () => done(true);
  s.onerror = () => {
    s.remove();
    done(false);
  };
  document.body.appendChild(s);
  return s;
}

function versionTag() {
  let t = null;
  try {
    t = w.localStorage.getItem(ACTIVE_BUILD_HASH_KEY);
  } catch {
    /* no storage */
  }
  return encodeURIComponent(t || BUNDLE_VERSION_TAG);
}

function loadDefaultScripts() {
  const tag = versionTag();
  addScript(`sfu-client.js?v=${tag}`, () => addScript(`app.js?v=${tag}`, () => {}));
}

function runBlob(text, done) {
  const url = URL.createObjectURL(new Blob([utf8Bytes(text)], { type: 'text/javascript' }));
  addScript(url, (ok) => {
    URL.revokeObjectURL(url);
    done(ok);
  });
}

function setRunningBuild(active, hash, time) {
  w.__CHORVIA_OTA_ACTIVE__ = active;
  w.__CHORVIA_RUNNING_HASH__ = hash;
  w.__CHORVIA_RUNNING_TIME__ = time;
}

// The compiled-in scripts after a stored bundle's script failed to load: what
// runs is the compiled-in build again.
function fallBackToDefaultScripts() {
  setRunningBuild(false, null, BAKED_BUILD_TIME);
  loadDefaultScripts();
}

function runStoredBundle(bundle) {
  setRunningBuild(true, bundle.buildHash, bundle.buildTime);
  if (typeof bundle.bodyHtml === 'string') {
    try {
      const root = document.getElementById('chorvia-dom-root');
      if (root) root.innerHTML = bundle.bodyHtml;
    } catch {
      /* the compiled-in body stays */
    }
  }
  if (typeof bundle.styleCss === 'string') {
    try {
      const style = document.createElement('style');
      style.id = 'chorvia-ota-stylesheet';
      style.textContent = bundle.styleCss;
      document.head.appendChild(style);
      const baked = document.getElementById('chorvia-baked-stylesheet');
      if (baked) baked.disabled = true;
    } catch {
      /* the compiled-in stylesheet stays */
    }
  }
  const runApp = () => runBlob(bundle.appJs, (ok) => {
    if (!ok) fallBackToDefaultScripts();
  });
  if (typeof bundle.sfuClientJs === 'string') {
    runBlob(bundle.sfuClientJs, (ok) => {
      if (ok) runApp();
      else fallBackToDefaultScripts();
    });
  } else {
    runApp();
  }
}

// The stored bundle when it may run, else null; never rejects.
async function usableStoredBundle() {
  try {
    if (!hasShellMarkers(w) || !w.indexedDB) return null;
    const bundle = await readStoredBundle(w.indexedDB);
    if (!bundle || bundleProblem(bundle)) return null;
    if (!(bundle.buildTime > BAKED_BUILD_TIME)) return null;
    return (await verifyBundle(bundle)) ? bundle : null;
  } catch {
    return null;
  }
}

function loadSocketClient() {
  return new Promise((resolve) => {
    addScript('socket.io.min.js', () => {
      if (typeof w.io === 'function') resolve();
      else addScript('/socket.io/socket.io.js', () => resolve());
    });
  });
}

w.__CHORVIA_BAKED_TIME__ = BAKED_BUILD_TIME;
setRunningBuild(false, null, BAKED_BUILD_TIME);

const socketClient = loadSocketClient();
addScript(`mediasoup-client.bundle.js?v=${BUNDLE_VERSION_TAG}`, () => {});
try {
  if (w.indexedDB) w.indexedDB.deleteDatabase(OLD_OTA_DB_NAME);
} catch {
  /* nothing to delete */
}

Promise.all([usableStoredBundle(), socketClient]).then(([bundle]) => {
  if (bundle) runStoredBundle(bundle);
  else loadDefaultScripts();
});
