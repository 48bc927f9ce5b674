// Direct and group conversations, friends and profiles: wired once the page
// skeleton is there. Each module binds its socket listeners itself.
import { wireDms } from './dms.js';
import { wireGroups } from './groups.js';
import { wireFriends } from './friends.js';
import { wireProfiles } from './profiles.js';

export function wireConversations() {
  wireDms();
  wireGroups();
  wireFriends();
  wireProfiles();
}
