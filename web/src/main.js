import { isShellDesktop, shellInvoke } from './core/shell.js';

function show(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}

async function boot() {
  if (!isShellDesktop()) {
    show('shell-status', 'Running in a web browser.');
    return;
  }
  show('shell-status', 'Running in the Chorvia desktop shell.');
  try {
    const version = await shellInvoke('get_native_shell_version');
    show('shell-version', `Native shell version ${version}`);
  } catch (err) {
    show('shell-version', `Native shell version unavailable: ${err}`);
  }
}

boot();
