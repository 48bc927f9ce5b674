import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseVoiceLimit, parseSlowmode, voiceLimitLabel, slowmodeLabel, collectMatrix, matrixChecked,
  channelFieldsPayload, roleColour, isEveryoneRole, PRIVATE_WITHOUT_ROLE,
} from '../../web/src/community/channel-settings.js';

test('voice limit and slowmode: parsing, clamps and labels', () => {
  const slow = [
    [0, 0, 'Off'], [45, 45, '45 Seconds'], [60, 60, '1 Minute'], [119, 119, '1 Minute'], [120, 120, '2 Minutes'],
    [600, 600, '10 Minutes'], [3601, 3600, '60 Minutes'], ['abc', 0, 'Off'], ['', 0, 'Off'], [-5, 0, 'Off'], ['30', 30, '30 Seconds'],
    ['2.5', 0, 'Off'], [null, 0, 'Off'],
  ];
  for (const [input, value, text] of slow) {
    assert.equal(parseSlowmode(input), value, `slowmode ${input}`);
    assert.equal(slowmodeLabel(parseSlowmode(input)).text, text, `slowmode label ${input}`);
  }
  assert.equal(slowmodeLabel(0).color, '#949BA4');
  assert.equal(slowmodeLabel(5).color, '#FAA61A');
  const limits = [[0, 0, 'No Limit'], [1, 1, '1 User'], [2, 2, '2 Users'], [99, 99, '99 Users'], [100, 99, '99 Users'], ['abc', 0, 'No Limit'], ['7x', 0, 'No Limit']];
  for (const [input, value, text] of limits) {
    assert.equal(parseVoiceLimit(input), value, `limit ${input}`);
    assert.equal(voiceLimitLabel(parseVoiceLimit(input)).text, text);
  }
  assert.equal(voiceLimitLabel(0).color, '#949BA4');
  assert.equal(voiceLimitLabel(4).color, '#5865F2');
});

test('payloads by type: only voice carries a limit, only text a slowmode; the refusals', () => {
  const base = { name: ' room ', topic: ' t ', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 8, slowmode: 600 };
  const cases = [
    ['text', { userLimit: 0, slowmode: 600 }],
    ['voice', { userLimit: 8, slowmode: 0 }],
    ['stage', { userLimit: 0, slowmode: 0 }],
  ];
  for (const [type, want] of cases) {
    const r = channelFieldsPayload({ ...base, type });
    assert.equal(r.payload.userLimit, want.userLimit, type);
    assert.equal(r.payload.slowmode, want.slowmode, type);
    assert.equal(r.payload.name, 'room');
    assert.equal(r.payload.topic, 't');
  }
  assert.deepEqual(channelFieldsPayload({ ...base, type: 'text', name: '   ' }), { error: '' });
  assert.deepEqual(channelFieldsPayload({ ...base, type: 'text', isPrivate: true }), { error: PRIVATE_WITHOUT_ROLE });
  const priv = channelFieldsPayload({ ...base, type: 'text', isPrivate: true, allowedRoles: ['r1'] });
  assert.deepEqual(priv.payload.allowedRoles, ['r1']);
  // Roles chosen for a public channel are sent as they stand.
  assert.deepEqual(channelFieldsPayload({ ...base, type: 'text', allowedRoles: ['r2'] }).payload.allowedRoles, ['r2']);
});

test('matrix: no entry means both granted; collecting gives one entry per role row', () => {
  const map = { r1: { canRead: true, canWrite: false }, r2: { canRead: false } };
  const cells = [['r1', 'canRead', true], ['r1', 'canWrite', false], ['r2', 'canRead', false], ['r2', 'canWrite', true], ['r3', 'canRead', true], ['r3', 'canWrite', true], ['__proto__', 'canRead', true]];
  for (const [role, flag, want] of cells) assert.equal(matrixChecked(map, role, flag), want, `${role} ${flag}`);
  assert.equal(matrixChecked(null, 'r1', 'canWrite'), true);
  const rows = [
    { roleId: 'everyone', flag: 'canRead', checked: true }, { roleId: 'everyone', flag: 'canWrite', checked: false },
    { roleId: 'r1', flag: 'canRead', checked: true }, { roleId: 'r1', flag: 'canWrite', checked: true },
    { roleId: 'r1', flag: 'canFly', checked: false }, { roleId: undefined, flag: 'canRead', checked: false },
  ];
  assert.deepEqual(collectMatrix(rows), { everyone: { canRead: true, canWrite: false }, r1: { canRead: true, canWrite: true } });
});

test('role colours pass only as #RRGGBB; "@everyone" by name or flag', () => {
  const colours = [['#00ff00', '#00ff00'], ['#ABCDEF', '#ABCDEF'], ['red', '#949BA4'], ['#fff', '#949BA4'],
    ['red;background:url(javascript:alert(1))', '#949BA4'], ['#00ff00;x', '#949BA4'], [undefined, '#949BA4']];
  for (const [input, want] of colours) assert.equal(roleColour(input), want, String(input));
  assert.equal(isEveryoneRole({ name: '@everyone' }), true);
  assert.equal(isEveryoneRole({ name: 'Members', isEveryone: true }), true);
  assert.equal(isEveryoneRole({ name: 'everyone' }), false);
});
