// Downloaded web bundles: where they are stored, what a usable one looks like
// and how its publisher's signature is checked. Both the boot loader and the
// client import this module, and it imports nothing, so the loader stays small.
//
// A bundle is signed with ECDSA P-256 over SHA-256. The signed bytes are the
// UTF-8 of JSON.stringify(["chorvia-ota-v1", buildHash, buildTime, appJs,
// sfuClientJs ?? null, styleCss ?? null, bodyHtml ?? null]); `signature` is
// the base64 of the 64-byte r‖s. The public key is a build setting (base64
// SPKI); without one no downloaded bundle is ever stored or run.

/* global __CHORVIA_OTA_PUBLIC_KEY__ */

export const OTA_PUBLIC_KEY =
  typeof __CHORVIA_OTA_PUBLIC_KEY__ !== 'undefined' && typeof __CHORVIA_OTA_PUBLIC_KEY__ === 'string'
    ? __CHORVIA_OTA_PUBLIC_KEY__.trim()
    : '';

// Build time of the compiled-in client, in milliseconds since the epoch.
export const BAKED_BUILD_TIME = 1797189091505;

// Version tag of the compiled-in scripts and the service worker's cache.
export const BUNDLE_VERSION_TAG = '5.4';

export const OTA_DB_NAME = 'chorvia_ota_v2';
export const OTA_DB_VERSION = 1;
export const OTA_STORE = 'bundles';
export const OTA_KEY = 'active';
export const OLD_OTA_DB_NAME = 'chorvia_ota_db';
export const ACTIVE_BUILD_HASH_KEY = 'chorvia_active_build_hash';

export const SIGNATURE_CONTEXT = 'chorvia-ota-v1';
const MAX_HASH_LENGTH = 200;
const OPTIONAL_FIELDS = ['sfuClientJs', 'styleCss', 'bodyHtml'];

const isOptionalText = (v) => v === undefined || v === null || typeof v === 'string';

// Why a bundle is unusable, or '' when its fields are well formed.
export function bundleProblem(bundle) {
  if (!bundle || typeof bundle !== 'object' || Array.isArray(bundle)) return 'not a bundle';
  const { buildHash, buildTime, appJs, signature } = bundle;
  if (typeof buildHash !== 'string' || !buildHash || buildHash.length > MAX_HASH_LENGTH) return 'bad buildHash';
  if (!Number.isSafeInteger(buildTime)) return 'bad buildTime';
  if (typeof appJs !== 'string' || !appJs) return 'no appJs';
  for (const f of OPTIONAL_FIELDS) if (!isOptionalText(bundle[f])) return `bad ${f}`;
  if (typeof signature !== 'string' || base64ToBytes(signature)?.length !== 64) return 'bad signature';
  return '';
}

// The exact text the publisher signs.
export function signedBundleText(bundle) {
  const opt = (v) => (v === undefined ? null : v);
  return JSON.stringify([
    SIGNATURE_CONTEXT,
    bundle.buildHash,
    bundle.buildTime,
    bundle.appJs,
    opt(bundle.sfuClientJs),
    opt(bundle.styleCss),
    opt(bundle.bodyHtml),
  ]);
}

// Strict base64 to bytes; null for anything else.
export function base64ToBytes(text) {
  if (typeof text !== 'string' || !text || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  let bin;
  try {
    bin = atob(text);
  } catch {
    return null;
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

// The UTF-8 of a text. Writing into a buffer of the largest possible size
// is several times faster in the browser engine than TextEncoder.encode for
// the megabytes of a bundle's script, and the boot loader does it at every start.
export function utf8Bytes(text) {
  const buf = new Uint8Array(text.length * 3);
  const { written } = new TextEncoder().encodeInto(text, buf);
  return buf.subarray(0, written);
}

function subtleOf(subtle) {
  if (subtle) return subtle;
  const c = typeof crypto !== 'undefined' ? crypto : null;
  return c && c.subtle ? c.subtle : null;
}

/**
 * Whether a bundle is well formed and its signature verifies against the
 * public key (base64 SPKI). Never throws; any failure answers false.
 */
export async function verifyBundle(bundle, publicKey = OTA_PUBLIC_KEY, subtle = null) {
  try {
    if (bundleProblem(bundle)) return false;
    const keyBytes = base64ToBytes(publicKey);
    const s = subtleOf(subtle);
    if (!keyBytes || !s) return false;
    const key = await s.importKey('spki', keyBytes, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
    const data = utf8Bytes(signedBundleText(bundle));
    return await s.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, base64ToBytes(bundle.signature), data);
  } catch {
    return false;
  }
}

// Whether the page carries a marker of an embedding shell (desktop bridge,
// the shell's or the mobile framework's page scheme, the mobile bridge, or a
// page on localhost at a port other than 3000).
export function hasShellMarkers(win) {
  if (!win) return false;
  const loc = win.location || {};
  const obj = (v) => !!v && typeof v === 'object';
  if (obj(win.__CHORVIA__) || obj(win.__CHORVIA_INTERNALS__)) return true;
  if (obj(win.qt) && win.qt.webChannelTransport) return true;
  if (win.AndroidNative || win.Capacitor) return true;
  if (loc.protocol === 'chorvia:' || loc.protocol === 'capacitor:') return true;
  return loc.hostname === 'localhost' && String(loc.port || '') !== '3000';
}

// The fields a bundle is stored with: exactly those published and signed.
export function storedFields(bundle) {
  const out = { buildHash: bundle.buildHash, buildTime: bundle.buildTime, appJs: bundle.appJs, signature: bundle.signature };
  for (const f of OPTIONAL_FIELDS) if (typeof bundle[f] === 'string') out[f] = bundle[f];
  return out;
}

// Opens the bundle database (creating its store on upgrade).
export function openOtaDb(idb) {
  return new Promise((resolve, reject) => {
    const req = idb.open(OTA_DB_NAME, OTA_DB_VERSION);
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(OTA_STORE)) db.createObjectStore(OTA_STORE);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error || new Error('Could not open the bundle store'));
    req.onblocked = () => reject(new Error('The bundle store is blocked'));
  });
}

// The stored bundle, or null.
export async function readStoredBundle(idb) {
  const db = await openOtaDb(idb);
  try {
    return await new Promise((resolve, reject) => {
      const req = db.transaction(OTA_STORE, 'readonly').objectStore(OTA_STORE).get(OTA_KEY);
      req.onsuccess = () => resolve(req.result || null);
      req.onerror = () => reject(req.error || new Error('Could not read the stored bundle'));
    });
  } finally {
    db.close();
  }
}

// Stores a bundle as the active one; resolves once the transaction has completed.
export async function writeStoredBundle(idb, bundle) {
  const db = await openOtaDb(idb);
  try {
    await new Promise((resolve, reject) => {
      const tx = db.transaction(OTA_STORE, 'readwrite');
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error || new Error('Could not store the bundle'));
      tx.onabort = () => reject(tx.error || new Error('Storing the bundle was aborted'));
      tx.objectStore(OTA_STORE).put(storedFields(bundle), OTA_KEY);
    });
  } finally {
    db.close();
  }
}
