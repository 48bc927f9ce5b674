// Escaping of text for the exact place it goes in markup.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;', '\u00a0': '&nbsp;' };

// Text for element content: markup characters become references and every
// line break (CR LF, CR or LF) becomes a <br> element.
export function escapeHTML(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/[&<>"'\u00a0]/g, (c) => ENTITIES[c])
    .replace(/\r\n|\r|\n/g, '<br>');
}

// Text for a quoted attribute value: the same references, and line breaks
// kept as character references instead of markup.
export function escapeAttr(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/[&<>"'\u00a0]/g, (c) => ENTITIES[c])
    .replace(/\r/g, '&#13;')
    .replace(/\n/g, '&#10;')
    .replace(/\t/g, '&#9;');
}
