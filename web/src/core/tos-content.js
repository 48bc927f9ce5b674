// The three tabs of the terms dialog, built as elements (no markup strings).

function section(heading, paragraphs, callout) {
  const block = document.createElement('div');
  block.className = 'tos-section-block';
  const h = document.createElement('h3');
  h.textContent = heading;
  block.appendChild(h);
  for (const text of paragraphs) {
    const p = document.createElement('p');
    p.textContent = text;
    block.appendChild(p);
  }
  if (callout) {
    const card = document.createElement('div');
    card.className = 'tos-callout-card';
    card.textContent = callout;
    block.appendChild(card);
  }
  return block;
}

function tab(sections) {
  return {
    render() {
      const frag = document.createDocumentFragment();
      for (const s of sections) frag.appendChild(section(...s));
      return frag;
    },
  };
}

export const TOS_TABS = {
  tos: tab([
    ['1. Acceptance of Terms', [
      'By creating an account or using Chorvia you agree to these terms. If you do not agree, do not use the service.',
    ]],
    ['2. Eligibility & Account Security', [
      'You must be old enough to use online services in your country. You are responsible for keeping your password and your devices secure.',
    ], 'Never share your password or session with anyone, including people claiming to be staff.'],
    ['3. Direct Messages & End-to-End Encryption', [
      'Direct and group conversations can be encrypted end to end. Encrypted messages cannot be read by the server operator.',
    ]],
    ['4. Peer-to-Peer (P2P) File Streaming', [
      'Large files are streamed directly between the participants\u2019 devices and are never stored on the server. A transfer ends when the sender closes the page.',
    ]],
    ['5. Voice, Video & Desktop Screensharing', [
      'Calls and screen shares are sent to the other participants while you take part. Only share what you are allowed to share.',
    ]],
    ['6. Software Modifications & Hot Updates', [
      'The client may update itself with signed bundles published by the service. Updates that fail verification are never run.',
    ]],
  ]),
  privacy: tab([
    ['1. Information We Collect', [
      'Your account name, profile details, the servers you join and the messages you send are stored so that the service can deliver them.',
    ]],
    ['2. Cryptographic Privacy', [
      'Passwords are stored only as salted hashes. Encrypted conversations are stored only in their encrypted form.',
    ], 'Session tokens stay on your device and are sent only to the server that issued them.'],
  ]),
  safety: tab([
    ['1. Community Guidelines', [
      'Treat others with respect. Harassment, threats and illegal content are not allowed and lead to removal.',
    ]],
    ['2. P2P File Transfer Safety', [
      'Only open files from people you trust. Files received peer to peer are not scanned by the service.',
    ]],
  ]),
};
