// Escaping of text for the exact place it goes in markup.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '\u00a0': '&nbsp;' };

// The text of a value, '' for none.
export const str = (v) => (v === undefined || v === null ? '' : String(v));

// Most values hold none of the characters that need a reference.
const HTML_SPECIAL = /[&<>"'\u00a0\r\n]/;
const ATTR_SPECIAL = /[&<>"'\u00a0\r\n\t]/;

// Text for element content: markup characters become references and every
// line break (CR LF, CR or LF) becomes a <br> element.

export function escapeHTML(value) {
  if (value === null || value === undefined) return '';
  const s = String(value);
  if (!HTML_SPECIAL.test(s)) return s;
  return s
    .replace(/[&<>"'\u00a0]/g, (c) => ENTITIES[c])
    .replace(/\r\n|\r|\n/g, '<br>');
}

// Text for a quoted attribute value: the same references, and line breaks
// kept as character references instead of markup.
export function escapeAttr(value) {
  if (value === null || value === undefined) return '';
  const s = String(value);
  if (!ATTR_SPECIAL.test(s)) return s;
  return s
    .replace(/[&<>"'\u00a0]/g, (c) => ENTITIES[c])
    .replace(/\r/g, '&#13;')
    .replace(/\n/g, '&#10;')
    .replace(/\t/g, '&#9;');
}
