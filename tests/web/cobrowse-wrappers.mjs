// The search-engine redirect wrappers of the Browse Together tests.
const b64url = (s) => Buffer.from(s, 'utf8').toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

// The search-engine wrappers a peer may nest around an address.
export const WRAPPERS = {
  bing: (u) => `https://www.bing.com/ck/a?!&&p=1&u=a1${b64url(u)}&ntb=1`,
  googleQ: (u) => `https://www.google.com/url?q=${encodeURIComponent(u)}&sa=D`,
  googleUrl: (u) => `https://google.com/url?url=${encodeURIComponent(u)}`,
  ddg: (u) => `https://duckduckgo.com/l/?uddg=${encodeURIComponent(u)}`,
};

// Every way of wrapping an address one to three times: each kind alone, and mixed.
export function wrappedForms(url) {
  const kinds = Object.values(WRAPPERS);
  const out = [];
  for (const wrap of kinds) for (let depth = 1; depth <= 3; depth++) {
    let w = url;
    for (let i = 0; i < depth; i++) w = wrap(w);
    out.push(w);
  }
  for (let i = 0; i < kinds.length; i++) out.push(kinds[i](kinds[(i + 1) % kinds.length](kinds[(i + 2) % kinds.length](url))));
  return out;
}

