// The desktop shell's command bridge, as seen from the page.

const SHELL_SCHEME = 'chorvia:';
const SHELL_HOST = 'app';

export function isShellDesktop(loc = window.location) {
  return loc.protocol === SHELL_SCHEME && loc.host === SHELL_HOST;
}

function bridge() {
  const b = window.__CHORVIA__;
  return b && b.core && typeof b.core.invoke === 'function' ? b : null;
}

export function shellInvoke(command, args = {}) {
  const b = bridge();
  if (!b) return Promise.reject(new Error('Not running in the Chorvia desktop shell'));
  return b.core.invoke(command, args);
}
