// Three users: the owner gives a role from the member menu, kicks one member
// and bans another through the prompt, unbans from the settings, edits roles
// and leaves the invite code alone when "🎲 New" is not saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, waitShown, isShown, pollUntil } from './helpers.mjs';
import { freshUser, createServerViaUi, joinViaUi, domTraces } from './chat-helpers.mjs';

let server;
const browsers = [];
before(async () => {
  server = await startServer();
  for (let i = 0; i < 3; i++) {
    const b = await openBrowser(server);
    b.serverUrl = server.url;
    browsers.push(b);
  }
});
after(async () => {
  for (const b of browsers) await b.close();
  await server.close();
});

const waitFor = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout });
const toastSeen = (page, kind, re) =>
  waitFor(page, ([k, src]) => [...document.querySelectorAll(`.toast-item.${k}`)].some((t) => new RegExp(src).test(t.textContent)), [kind, re.source]);

async function memberMenu(page, userId) {
  await page.click(`#members-list .member-item[data-user-id="${userId}"]`, { button: 'right' });
  await waitShown(page, 'user-context-menu');
}

test('member menu and server settings: roles, kick, ban with the prompt, unban, role editor, invite code', async () => {
  const [A, B, C] = browsers;
  const a = await freshUser(A, 'boss');
  const serverId = await createServerViaUi(a, 'Hall');
  const srv = server.controls.server(serverId);
  srv.roles.push({ id: 'role-crew', name: 'Crew', color: '#ff0000', badge: '🛠️', permissions: ['SEND_MESSAGES'], position: 3, isEveryone: false });
  const b = await freshUser(B, 'bee');
  await joinViaUi(b, srv.inviteCode);
  const c = await freshUser(C, 'cee');
  await joinViaUi(c, srv.inviteCode);
  const bId = server.controls.accountByName('bee').id;
  const cId = server.controls.accountByName('cee').id;
  await waitFor(a, () => document.querySelectorAll('#members-list .member-item').length === 3);

  // Roles from the menu: a click sends, the menu stays open and its boxes
  // follow the server's state (on the row or on the box itself).
  await memberMenu(a, bId);
  assert.equal(await isShown(a, 'ctx-transfer-owner'), true, 'the owner may transfer to a member');
  assert.equal(await isShown(a, 'ctx-toggle-dev'), false, 'only platform owners see the badge item');
  const crewBox = '#ctx-roles-list .ctx-role-row[data-role-id="role-crew"] input';
  const holdsCrew = () => (server.controls.server(serverId).memberRoles[bId] || []).includes('role-crew');
  const boxIs = (want) => waitFor(a, ([sel, w]) => document.querySelector(sel).checked === w, [crewBox, want]);
  assert.equal(await a.isChecked(crewBox), false);
  for (const [target, want] of [['#ctx-roles-list .ctx-role-row[data-role-id="role-crew"] span', true], [crewBox, false], [crewBox, true]]) {
    await a.click(target);
    await boxIs(want);
    assert.equal(holdsCrew(), want, target);
    assert.equal(await isShown(a, 'user-context-menu'), true);
  }
  await waitFor(a, () => [...document.querySelectorAll('.member-role-group-header')].some((h) => /Crew — 1/.test(h.textContent)));
  assert.deepEqual(server.controls.server(serverId).memberRoles[bId].slice(-1), ['role-crew']);
  // The owner's own entry offers no transfer.
  await a.evaluate(() => document.body.click());
  const aId = server.controls.accountByName('boss').id;
  await memberMenu(a, aId);
  assert.equal(await isShown(a, 'ctx-transfer-owner'), false);
  await a.evaluate(() => document.body.click());

  // Kick C after the confirmation.
  await memberMenu(a, cId);
  await a.click('#ctx-kick');
  await waitShown(a, 'confirm-warning-modal');
  assert.match(await a.textContent('#confirm-modal-desc'), /kick @cee from the server/);
  await a.click('#confirm-modal-action-btn');
  await toastSeen(c, 'warning', /You have been kicked from Hall\. Reason: Kicked by staff/);
  await waitFor(c, (id) => !document.querySelector(`.server-icon[data-server-id="${id}"]`), serverId);

  // Ban B with an empty reason through the prompt.
  a.once('dialog', (d) => {
    assert.equal(d.message(), 'Enter ban reason for bee:');
    assert.equal(d.defaultValue(), 'Violating server rules');
    d.accept('');
  });
  await memberMenu(a, bId);
  await a.click('#ctx-ban');
  await toastSeen(b, 'error', /You have been banned from Hall\. Reason: Banned by staff/);
  await joinViaUi(b, srv.inviteCode);
  await toastSeen(b, 'warning', /banned/);

  // Settings: the ban is listed and lifted.
  await a.click('#server-header-btn');
  await a.click('#menu-server-settings');
  await waitShown(a, 'server-settings-modal');
  assert.equal(await isShown(a, 'transfer-ownership-card'), true);
  const code = server.controls.server(serverId).inviteCode;
  assert.equal(await a.inputValue('#settings-invite-code-input'), code);
  await a.click('#btn-settings-regen-invite');
  await a.click('#btn-settings-regen-invite');
  assert.match(await a.inputValue('#settings-invite-code-input'), /^CHV-[0-9A-Z]{5}$/);
  await a.click('#server-settings-modal .settings-tab-item[data-tab="tab-bans"]');
  assert.equal(await a.textContent('#settings-tab-heading'), 'Server Bans');
  await waitFor(a, () => /bee/.test(document.getElementById('bans-list-container').textContent));
  await a.click('#bans-list-container .ban-row-card button');
  await waitFor(a, () => /No banned members on this server\./.test(document.getElementById('bans-list-container').textContent));

  // Roles: the highest opens first; Admin (ALL) shows every box checked and disabled.
  await a.click('#server-settings-modal .settings-tab-item[data-tab="tab-roles"]');
  await waitFor(a, () => document.querySelectorAll('#roles-items-list .role-sidebar-item').length === 3);
  assert.equal(await a.inputValue('#edit-role-name'), 'Admin');
  const boxes = await a.$$eval('#permissions-checklist .perm-checkbox', (els) => els.map((e) => e.checked && e.disabled));
  assert.ok(boxes.length > 0 && boxes.every(Boolean));
  // Saving Admin keeps ALL.
  await a.fill('#edit-role-name', 'Admins');
  await a.click('#role-editor-form button[type=submit]');
  await waitFor(a, () => [...document.querySelectorAll('#roles-items-list .role-sidebar-item')].some((r) => /Admins/.test(r.textContent)));
  assert.deepEqual(server.controls.server(serverId).roles.find((r) => r.name === 'Admins').permissions, ['ALL']);
  // Crew gets a permission.
  await a.click('#roles-items-list .role-sidebar-item[data-role-id="role-crew"]');
  await a.check('#permissions-checklist .perm-checkbox[value="KICK_MEMBERS"]');
  // An unsaved edit survives a server update that arrives meanwhile.
  await a.fill('#edit-role-name', 'Crew draft');
  await a.fill('#edit-role-badge', '⚓');
  server.controls.server(serverId).roles.find((r) => r.id === `role-admin-${serverId}`).color = '#00ff00';
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(a, () => [...document.querySelectorAll('#roles-items-list .role-color-dot')].some((d) => d.style.background === 'rgb(0, 255, 0)'));
  assert.deepEqual(await a.evaluate(() => ({
    id: document.getElementById('edit-role-id').value,
    name: document.getElementById('edit-role-name').value,
    badge: document.getElementById('edit-role-badge').value,
    kick: document.querySelector('#permissions-checklist .perm-checkbox[value="KICK_MEMBERS"]').checked,
    active: document.querySelector('#roles-items-list .role-sidebar-item.active').dataset.roleId,
  })), { id: 'role-crew', name: 'Crew draft', badge: '⚓', kick: true, active: 'role-crew' });
  await a.fill('#edit-role-name', 'Crew');
  await a.fill('#edit-role-badge', '🛠️');
  await a.click('#role-editor-form button[type=submit]');
  await pollUntil(() => server.controls.server(serverId).roles.find((r) => r.id === 'role-crew').permissions.includes('KICK_MEMBERS'),
    { what: 'the Crew role saved with KICK_MEMBERS' });

  // Closing without saving keeps the invite code.
  await a.click('#server-settings-modal .close-modal-btn');
  assert.equal(server.controls.server(serverId).inviteCode, code);

  // B may join again once unbanned.
  await joinViaUi(b, code);
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Hall');

  // A transfer from the settings card moves the card to B.
  await a.click('#server-header-btn');
  await a.click('#menu-server-settings');
  await waitShown(a, 'server-settings-modal');
  await a.click('#server-settings-modal .settings-tab-item[data-tab="tab-overview"]');
  await waitFor(a, (id) => [...document.querySelectorAll('#transfer-owner-member-select option')].some((o) => o.value === id), bId);
  await a.selectOption('#transfer-owner-member-select', bId);
  await a.click('#btn-confirm-transfer-owner');
  await waitShown(a, 'confirm-warning-modal');
  assert.match(await a.textContent('#confirm-modal-desc'), /transfer ownership of \*\*Hall\*\* to \*\*@bee\*\*/);
  await a.click('#confirm-modal-action-btn');
  await toastSeen(a, 'success', /Server ownership transferred to @bee\./);
  assert.equal(server.controls.server(serverId).ownerId, bId);
  await b.click('#server-header-btn');
  await b.click('#menu-server-settings');
  await waitShown(b, 'server-settings-modal');
  await waitFor(b, () => document.getElementById('transfer-ownership-card').style.display !== 'none');
  await b.click('#server-settings-modal .close-modal-btn');
  await a.click('#server-header-btn');
  await a.click('#menu-server-settings');
  await waitShown(a, 'server-settings-modal');
  assert.equal(await isShown(a, 'transfer-ownership-card'), false);
  await a.click('#server-settings-modal .close-modal-btn');
  assert.deepEqual(await domTraces(a), { found: [], pwned: undefined });
  assert.deepEqual(browsers.flatMap((x) => x.errors), []);
});

test('hostile roles, badges, colours, permission labels and ban reasons render as text in the dialogs and the member menu', async () => {
  const [A] = browsers;
  const X = (n) => `<img src=x onerror="window.__pwned=${n}">`;
  // The permission labels come from the server with the sign-in.
  const { PERMISSIONS } = await import('../server/features/auth.mjs');
  const label = PERMISSIONS[0].label;
  PERMISSIONS[0].label = X(1);
  try {
    const a = await freshUser(A, 'victim2');
    const serverId = await createServerViaUi(a, 'Hostile');
    const srv = server.controls.server(serverId);
    const evil = await server.controls.createUser({ username: 'evil2', password: 'secret12' });
    srv.roles.push({ id: 'role-evil', name: X(2), badge: X(3), color: 'red;background:url(javascript:alert(4))', permissions: ['SEND_MESSAGES'], position: 4, isEveryone: false });
    server.controls.addMember(serverId, evil.id, [srv.roles.find((r) => r.isEveryone).id, 'role-evil']);
    srv.bans.push({ userId: 'usr_x', username: X(5), reason: `"><script>window.__pwned=6</script>` });
    server.controls.broadcastServerUpdate(serverId);
    await waitFor(a, () => document.querySelectorAll('#members-list .member-item').length === 2);

    await memberMenu(a, evil.id);
    assert.match(await a.textContent('#ctx-roles-list'), /<img src=x onerror="window.__pwned=2">/);
    await a.evaluate(() => document.body.click());
    await a.click('#server-header-btn');
    await a.click('#menu-server-settings');
    await waitShown(a, 'server-settings-modal');
    await a.click('#server-settings-modal .settings-tab-item[data-tab="tab-roles"]');
    await a.click('#roles-items-list .role-sidebar-item[data-role-id="role-evil"]');
    assert.equal(await a.inputValue('#edit-role-name'), X(2));
    assert.equal(await a.inputValue('#edit-role-color'), '#949ba4');
    assert.match(await a.textContent('#permissions-checklist'), /window\.__pwned=1/);
    await a.click('#server-settings-modal .settings-tab-item[data-tab="tab-bans"]');
    assert.match(await a.textContent('#bans-list-container'), /<script>window\.__pwned=6<\/script>/);
    assert.deepEqual(await domTraces(a), { found: [], pwned: undefined });
    await a.click('#server-settings-modal .close-modal-btn');
  } finally {
    PERMISSIONS[0].label = label;
  }
  assert.deepEqual(browsers.flatMap((x) => x.errors), []);
});
