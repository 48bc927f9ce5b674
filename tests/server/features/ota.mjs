// The web bundle the server publishes at /api/ota-bundle, signed with the
// test fixture key unless a test asks for an unsigned or tampered one.
import { readFileSync } from 'node:fs';
import { signBundle } from '../../../tools/sign-ota-bundle.mjs';

const FIXTURE_KEY = new URL('../../fixtures/ota/private-key.pem', import.meta.url);

let privateKey = null;
const fixtureKey = () => (privateKey ??= readFileSync(FIXTURE_KEY, 'utf8'));

/**
 * The bundle to publish for `parts` (buildHash, buildTime, appJs and the
 * optional fields; null publishes none):
 *   sign 'valid'  signed with the fixture key
 *   sign 'none'   without a signature
 *   sign 'tamper' signed, then appJs altered
 */
export function makeOtaBundle(parts, { sign = 'valid' } = {}) {
  if (!parts) return null;
  if (sign === 'none') return { ...parts };
  const bundle = signBundle(parts, fixtureKey());
  if (sign === 'tamper') bundle.appJs = `${bundle.appJs}\n;window.__tampered = true;`;
  return bundle;
}

export function otaControls(ctx) {
  return {
    setOtaBundle(parts, options) {
      ctx.settings.otaBundle = makeOtaBundle(parts, options);
    },
  };
}

/**
 * Stores a bundle as the active one in the page's bundle database, as the
 * client does; run inside the page (page.evaluate(storeBundleInPage, bundle),
 * or as text: `(${storeBundleInPage})(${JSON.stringify(bundle)})`).
 */
export function storeBundleInPage(bundle) {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open('chorvia_ota_v2', 1);
    req.onupgradeneeded = () => req.result.createObjectStore('bundles');
    req.onerror = () => reject(String(req.error));
    req.onsuccess = () => {
      const tx = req.result.transaction('bundles', 'readwrite');
      tx.objectStore('bundles').put(bundle, 'active');
      tx.oncomplete = () => {
        req.result.close();
        resolve(true);
      };
      tx.onerror = () => reject(String(tx.error));
    };
  });
}
