// Reading what a page sent: message texts leave the page in the automatic
// encryption mode, whose key any client of the service derives; tests open
// them with the client's own key derivation under node's Web Crypto.
import { webcrypto } from 'node:crypto';
import { createE2eeCore, parseE2eePayload } from '../../web/src/messaging/e2ee-logic.js';

const core = createE2eeCore({ subtle: webcrypto.subtle, randomBytes: (n) => webcrypto.getRandomValues(new Uint8Array(n)) });

export const channelContext = (serverId, channelId) => `ch:${serverId}:${channelId}`;
export const dmContext = (userA, userB) => `dm:${[String(userA), String(userB)].sort().join('::')}`;

// The plain text of an automatic-mode text form written in `context`; any
// other text as it is. A text form that does not open under that context
// rejects.
export async function plainOf(text, context) {
  const payload = parseE2eePayload(text);
  if (!payload || payload.mode !== 'auto') return text;
  return core.open(payload, await core.autoKey(context));
}

// A text in the automatic mode of `context`, as clients send it.
export async function sealAuto(plain, context) {
  return core.seal(plain, await core.autoKey(context), 'auto');
}

// The texts of send-message payloads, opened in their own channel.
export const sentChannelTexts = (payloads) => Promise.all(payloads.map((p) => plainOf(p.text, channelContext(p.serverId, p.channelId))));
