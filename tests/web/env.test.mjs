import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  computeEnvironmentFlags, getAppServerBaseUrl, resolveMediaUrl, cleanStoredOrigin, normaliseServerAddress, originOf,
} from '../../web/src/core/env.js';
import { isShellDesktop, shellInvoke } from '../../web/src/core/shell.js';
import { PUBLIC_ORIGIN, LOCAL_DEV_ORIGIN } from '../../web/src/core/config.js';

function fakeWindow(href, { stored, globals = {} } = {}) {
  const u = new URL(href);
  const data = new Map(stored ? [['chorvia_server_url', stored]] : []);
  return {
    location: { href, protocol: u.protocol, hostname: u.hostname, host: u.host, port: u.port, origin: u.origin },
    localStorage: { getItem: (k) => (data.has(k) ? data.get(k) : null) },
    ...globals,
  };
}

const bridge = { core: { invoke: async (name, args) => ({ name, args }) } };

test('environment flags', () => {
  const cases = [
    ['plain browser', 'http://127.0.0.1:3000/', {}, [false, false, false]],
    ['public site', 'https://chorvia.app/', {}, [false, false, false]],
    ['localhost 3000', 'http://localhost:3000/', {}, [false, false, false]],
    ['localhost other port', 'http://localhost:8080/', {}, [true, false, true]],
    ['localhost without port', 'http://localhost/', {}, [true, false, true]],
    ['desktop shell page', 'chorvia://app/index.html', {}, [true, true, false]],
    // A web host named "app" is not the shell: only the shell's scheme is.
    ['web host named app', 'http://app:3000/', {}, [false, false, false]],
    ['secure web host named app', 'https://app/', {}, [false, false, false]],
    ['bridge object', 'http://127.0.0.1:5000/', { __CHORVIA__: bridge }, [true, true, false]],
    ['bridge on localhost other port', 'http://localhost:8080/', { __CHORVIA__: bridge }, [true, true, false]],
    ['mobile bridge', 'http://127.0.0.1:5000/', { AndroidNative: {} }, [true, false, true]],
    ['mobile framework', 'https://127.0.0.1/', { Capacitor: {} }, [true, false, false]],
  ];
  for (const [name, href, globals, [standalone, shell, android]] of cases) {
    const f = computeEnvironmentFlags(fakeWindow(href, { globals }));
    assert.deepEqual([f.isStandaloneApp, f.isShellApp, f.isNativeAndroid], [standalone, shell, android], name);
  }
});

test('getAppServerBaseUrl from location, flags and storage', () => {
  const cases = [
    ['plain browser uses its own origin even with a stored origin', 'http://127.0.0.1:3000/index.html', { stored: 'http://10.0.0.2:3000' }, 'http://127.0.0.1:3000'],
    ['shell: stored origin wins over the page', 'chorvia://app/index.html', { stored: 'http://10.0.0.2:3000/' }, 'http://10.0.0.2:3000'],
    ['shell: serverHost first', 'chorvia://app/index.html', { stored: 'http://10.0.0.2:3000', globals: { serverHost: ' http://host:1/ ' } }, 'http://host:1'],
    ['shell without anything stored', 'chorvia://app/index.html', {}, PUBLIC_ORIGIN],
    ['mobile shell on localhost with nothing stored', 'http://localhost/', {}, 'http://localhost'],
    ['a browser page on a host named app keeps its own origin', 'http://app:3000/', { stored: 'http://10.0.0.2:3000' }, 'http://app:3000'],
  ];
  for (const [name, href, opts, want] of cases) assert.equal(getAppServerBaseUrl(fakeWindow(href, opts)), want, name);
  // Flags published by the boot take precedence over a fresh computation.
  const w = fakeWindow('http://127.0.0.1:3000/', { stored: 'http://10.0.0.2:3000', globals: { isShellApp: true, isStandaloneApp: true } });
  assert.equal(getAppServerBaseUrl(w), 'http://10.0.0.2:3000');
});

test('resolveMediaUrl', () => {
  const w = fakeWindow('chorvia://app/index.html', { stored: 'http://10.0.0.2:3000' });
  const cases = [
    ['', ''],
    [null, null],
    [42, 42],
    ['data:image/png;base64,AA', 'data:image/png;base64,AA'],
    ['blob:chorvia://app/1', 'blob:chorvia://app/1'],
    ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['/uploads/a.png', 'http://10.0.0.2:3000/uploads/a.png'],
    ['uploads/a.png', 'http://10.0.0.2:3000/uploads/a.png'],
  ];
  for (const [input, want] of cases) assert.equal(resolveMediaUrl(input, w), want, String(input));
});

test('stored-origin clean-up', () => {
  const cases = [
    ['', { origin: '', changed: false }],
    ['http://chorvia.ddns.net:3000', { origin: PUBLIC_ORIGIN, changed: true }],
    ['https://chorvia.ddns.net/', { origin: PUBLIC_ORIGIN, changed: true }],
    ['http://chorvia.app', { origin: 'https://chorvia.app', changed: true }],
    ['http://eu.chorvia.app:8443/', { origin: 'https://eu.chorvia.app:8443', changed: true }],
    ['https://chorvia.app/', { origin: 'https://chorvia.app', changed: false }],
    ['http://192.168.1.10:3000', { origin: 'http://192.168.1.10:3000', changed: false }],
    ['http://notchorvia.app', { origin: 'http://notchorvia.app', changed: false }],
  ];
  for (const [input, want] of cases) assert.deepEqual(cleanStoredOrigin(input), want, input);
});

test('server-switcher normalisation', () => {
  const cases = [
    ['192.168.1.5:3000/', { origin: 'http://192.168.1.5:3000' }],
    ['  https://chat.example.org//  ', { origin: 'https://chat.example.org' }],
    ['HTTP://Host:3000', { origin: 'HTTP://Host:3000' }],
    ['localhost:3000', { origin: 'http://localhost:3000' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(normaliseServerAddress(input), want, input);
  for (const bad of ['', '   ', 'http://', 'javascript:alert(1)//x', 'http://exa mple.com']) {
    assert.ok(normaliseServerAddress(bad).error, `refused: ${bad}`);
  }
});

test('originOf compares servers by origin', () => {
  assert.equal(originOf('http://localhost:3000/'), 'http://localhost:3000');
  assert.equal(originOf(LOCAL_DEV_ORIGIN), 'http://localhost:3000');
  assert.notEqual(originOf('http://127.0.0.1:3000'), originOf('http://localhost:3000'));
  assert.equal(originOf(''), '');
});

test('isShellDesktop and shellInvoke', async () => {
  const cases = [
    ['shell page', fakeWindow('chorvia://app/index.html'), true],
    ['web host named app', fakeWindow('http://app:3000/'), false],
    ['secure web host named app', fakeWindow('https://app/'), false],
    ['bridge object', fakeWindow('http://127.0.0.1:1/', { globals: { __CHORVIA__: bridge } }), true],
    ['framework transport', fakeWindow('http://127.0.0.1:1/', { globals: { qt: { webChannelTransport: {} } } }), true],
    ['plain browser', fakeWindow('http://127.0.0.1:3000/'), false],
    ['localhost 3000', fakeWindow('http://localhost:3000/'), false],
    ['localhost other port', fakeWindow('http://localhost:5173/'), true],
    ['localhost other port with the mobile bridge', fakeWindow('http://localhost:5173/', { globals: { AndroidNative: {} } }), false],
  ];
  for (const [name, w, want] of cases) assert.equal(isShellDesktop(w), want, name);

  const inShell = fakeWindow('chorvia://app/', { globals: { __CHORVIA__: bridge } });
  assert.deepEqual(await shellInvoke('get_native_shell_version', { a: 1 }, inShell), { name: 'get_native_shell_version', args: { a: 1 } });
  const direct = fakeWindow('chorvia://app/', { globals: { __CHORVIA__: { invoke: async (n) => `direct ${n}` } } });
  assert.equal(await shellInvoke('x', {}, direct), 'direct x');
  await assert.rejects(shellInvoke('x', {}, fakeWindow('http://127.0.0.1:3000/')), /not available/);
  const failing = fakeWindow('chorvia://app/', { globals: { __CHORVIA__: { core: { invoke: () => Promise.reject('no such command') } } } });
  await assert.rejects(shellInvoke('x', {}, failing), (e) => e === 'no such command');
});
