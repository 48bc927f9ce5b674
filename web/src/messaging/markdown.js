// Message text to markup: escaping first, then fenced code blocks, inline
// code, bold, italic and line breaks. No links, mentions, headings or lists.
// Pure functions; importable without a document.

const TEXT_ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The five markup characters as references; line breaks stay as they are.
export function escapeText(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => TEXT_ENTITIES[c]);
}

// The reverse of escapeText (used to recover a code block's source).
export function unescapeText(value) {
  return String(value)
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

// A value for a quoted attribute: the references, and line breaks and tabs as
// character references so that nothing can leave the value.
export function escapeAttrValue(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/[&<>"']/g, (c) => TEXT_ENTITIES[c])
    .replace(/\r/g, '&#13;')
    .replace(/\n/g, '&#10;')
    .replace(/\t/g, '&#9;');
}

const FENCE = /```([A-Za-z0-9_-]*)\n?([\s\S]*?)```/g;

// Bold and italic may hold whole elements made by the earlier rules, never a
// part of one, so their pairs cannot cut through a tag and the markup stays
// well nested.
const CODE_EL = '<code class="chat-inline-code">[^<]*</code>';
const STRONG_EL = `<strong>(?:[^<]|${CODE_EL})*</strong>`;
const BOLD = new RegExp(`\\*\\*((?:[^*<]|${CODE_EL})+)\\*\\*`, 'g');
const ITALIC = new RegExp(`(^|[^*])\\*((?:[^*<]|${CODE_EL}|${STRONG_EL})+)\\*(?!\\*)`, 'g');

// Rules 2 to 5 over text that is already escaped and holds no fenced block.
function formatInline(s) {
  return s
    .replace(/`([^`]+)`/g, '<code class="chat-inline-code">$1</code>')
    .replace(BOLD, '<strong>$1</strong>')
    .replace(ITALIC, '$1<em>$2</em>')
    .replace(/\r?\n/g, '<br>');
}

function codeBlock(lang, escapedContent) {
  const content = escapedContent.trim();
  const label = lang ? lang.toUpperCase() : 'CODE';
  // The source goes into an attribute so that the copy button copies what was
  // written, not the formatted text the block shows.
  const source = escapeAttrValue(unescapeText(content));
  return (
    '<div class="chat-code-block"><div class="code-block-header">' +
    `<span class="code-block-lang">${label}</span>` +
    '<button type="button" class="code-copy-btn" data-action="copy-code">Copy</button></div>' +
    `<pre><code data-code-source="${source}">${formatInline(content)}</code></pre></div>`
  );
}

// Message text as markup. Every character of the text is escaped exactly once;
// each fenced block and each stretch of text between blocks is formatted on
// its own, so a pair of markers never spans a block's boundary and the result
// is always well nested.
const SPECIAL = /[&<>"'`*\n\r]/;

export function formatChatMarkdown(text) {
  if (text === null || text === undefined || text === '') return '';
  const raw = String(text);
  // Nothing to escape or format: the text stands as it is.
  if (!SPECIAL.test(raw)) return raw;
  const escaped = escapeText(raw);
  let out = '';
  let last = 0;
  FENCE.lastIndex = 0;
  for (let m = FENCE.exec(escaped); m; m = FENCE.exec(escaped)) {
    out += formatInline(escaped.slice(last, m.index));
    out += codeBlock(m[1], m[2]);
    last = m.index + m[0].length;
  }
  out += formatInline(escaped.slice(last));
  return out;
}

// The source texts of the fenced blocks of a message text, in order.
export function fencedBlockSources(text) {
  const out = [];
  if (!text) return out;
  const re = new RegExp(FENCE.source, 'g');
  for (let m = re.exec(String(text)); m; m = re.exec(String(text))) out.push(m[2].trim());
  return out;
}

function chorbotPass(text) {
  let s = text.trim();
  s = s.replace(/^["'`\s;,]+/, '').replace(/["'`\s;,]+$/, '');
  s = s.trim();
  s = s.replace(/\s+/g, ' ');
  s = s.replace(/;+/g, ';').replace(/,+/g, ',').replace(/\.{2,}/g, '.');
  s = s.replace(/[.?!]+$/, '');
  return s.trim();
}

// Tidies the text of a message from the built-in bot: trimmed, without
// wrapping quotes or separators, single blanks and separators, and one final
// full stop. One pass can expose new trailing marks ("! ?" loses the "?" and
// then ends in "!"), so the pass repeats until nothing changes; that makes
// cleaning a cleaned text a no-op.
export function cleanChorbotDisplay(raw) {
  if (raw === null || raw === undefined || raw === '') return '';
  let s = String(raw);
  for (let prev = null; prev !== s; ) {
    prev = s;
    s = chorbotPass(s);
  }
  return s ? `${s}.` : '';
}
