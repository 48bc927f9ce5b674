import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callMobile, mobileShellVersion, isMobileNativeApp } from '../../web/src/core/mobile.js';

test('mobile bridge calls only what exists', () => {
  const calls = [];
  const bridge = {
    getNativeShellVersion: () => 7,
    openNativeApkUpdate: (url) => calls.push(url),
    isNativeApp: () => true,
    stopScreenCapture: () => {
      throw new Error('boom');
    },
    notListed: () => 'never',
  };
  const w = { AndroidNative: bridge };
  assert.deepEqual(callMobile('openNativeApkUpdate', ['https://x/app.apk'], w), { called: true, value: 1 });
  assert.deepEqual(calls, ['https://x/app.apk']);
  assert.equal(callMobile('startScreenCapture', [], w).called, false, 'missing function');
  assert.equal(callMobile('notListed', [], w).called, false, 'not a bridge function');
  assert.ok(callMobile('stopScreenCapture', [], w).error, 'a throwing function is reported, not thrown');
  assert.equal(callMobile('isNativeApp', [], {}).called, false, 'no bridge');
  assert.equal(mobileShellVersion(w), 7);
  assert.equal(mobileShellVersion({ AndroidNative: { getNativeShellVersion: () => 0 } }), 1);
  assert.equal(mobileShellVersion({}), 1);
  assert.equal(isMobileNativeApp(w), true);
  assert.equal(isMobileNativeApp({}), false);
});
