import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createInitialState } from '../../web/src/core/state.js';
import {
  getDmKey, getCurrentConversationContextKey, doesMessageMatchActiveContext,
} from '../../web/src/core/keys.js';

test('getDmKey sorts the two ids as texts', () => {
  const cases = [
    ['a', 'b', 'a::b'],
    ['b', 'a', 'a::b'],
    ['9', '10', '10::9'],
    [10, 9, '10::9'],
    ['usr_2', undefined, '::usr_2'],
    [null, null, '::'],
    ['x', 'x', 'x::x'],
  ];
  for (const [a, b, want] of cases) assert.equal(getDmKey(a, b), want, `${a} ${b}`);
});

function view(over) {
  const s = createInitialState(undefined);
  s.currentUser = { id: 'me' };
  return Object.assign(s, over);
}

test('context key of the open view', () => {
  const cases = [
    [{ currentView: 'dms' }, 'dms:friends-stage'],
    [{ currentView: 'dms', activeDmPeerId: 'you' }, 'dm:me::you'],
    [{ currentView: 'dms', activeDmPeerId: 'you', currentUser: null }, 'dm:you'],
    [{ currentView: 'dms', activeDmPeerId: 'grp_1', activeDmIsGroup: true }, 'group:grp_1'],
    [{ currentView: 'dms', activeDmPeerId: 'grp_2' }, 'group:grp_2'],
    [{ currentView: 'server', currentServerId: 's1', activeTextChannel: 'c1' }, 'server:s1:c1'],
    [{ currentView: 'server' }, 'server:none:none'],
    [{ currentView: 'discovery', currentServerId: 's1' }, 'server:s1:none'],
  ];
  for (const [over, want] of cases) assert.equal(getCurrentConversationContextKey(view(over)), want, JSON.stringify(over));
});

test('doesMessageMatchActiveContext', () => {
  const server = { currentView: 'server', currentServerId: 's1', activeTextChannel: 'c1' };
  const dm = { currentView: 'dms', activeDmPeerId: 'you' };
  const group = { currentView: 'dms', activeDmPeerId: 'grp_1', activeDmIsGroup: true };
  const cases = [
    ['no message', server, null, false],
    ['same channel', server, { serverId: 's1', channelId: 'c1' }, true],
    ['other channel', server, { serverId: 's1', channelId: 'c2' }, false],
    ['other server', server, { serverId: 's2', channelId: 'c1' }, false],
    ['group message in server view', server, { serverId: 's1', channelId: 'c1', groupId: 'grp_1' }, false],
    ['dm id in server view', server, { id: 'dm_1', serverId: 's1', channelId: 'c1' }, false],
    ['server view without channel', { currentView: 'server', currentServerId: 's1' }, { serverId: 's1' }, false],
    ['nothing open in dms', { currentView: 'dms' }, { senderId: 'you', targetId: 'me' }, false],
    ['dm with a server id', dm, { serverId: 's1', senderId: 'you', targetId: 'me' }, false],
    ['matching convKey', dm, { convKey: 'dm:me::you', senderId: 'x', targetId: 'y' }, true],
    ['other convKey though the users match', dm, { convKey: 'dm:me::them', senderId: 'you', targetId: 'me' }, false],
    ['dmKey of the pair', dm, { dmKey: 'me::you' }, true],
    ['dmKey of another pair', dm, { dmKey: 'me::them', senderId: 'you', targetId: 'me' }, false],
    ['from the peer', dm, { senderId: 'you', targetId: 'me' }, true],
    ['to the peer', dm, { senderId: 'me', targetId: 'you' }, true],
    ['third person', dm, { senderId: 'them', targetId: 'me' }, false],
    ['bot to the peer', dm, { senderId: 'chorbot', targetId: 'you' }, true],
    ['group message in a one-to-one view', dm, { groupId: 'grp_1', senderId: 'you' }, false],
    ['group by groupId', group, { groupId: 'grp_1', isGroup: true }, true],
    ['group by targetId', group, { targetId: 'grp_1' }, true],
    ['group by dmKey', group, { dmKey: 'group_grp_1' }, true],
    ['other group', group, { groupId: 'grp_2' }, false],
    ['one-to-one message in a group view', group, { senderId: 'you', targetId: 'me' }, false],
    ['discovery view', { currentView: 'discovery' }, { serverId: 's1', channelId: 'c1' }, false],
  ];
  for (const [name, over, msg, want] of cases) {
    assert.equal(doesMessageMatchActiveContext(msg, view(over)), want, name);
  }
});
