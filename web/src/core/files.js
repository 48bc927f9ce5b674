// Small helpers about files and data URLs.

const CODE_EXTENSIONS = new Set([
  'js', 'ts', 'jsx', 'tsx', 'py', 'html', 'htm', 'css', 'scss', 'json', 'c', 'cpp', 'h', 'hpp',
  'cs', 'java', 'rs', 'go', 'php', 'rb', 'sh', 'bat', 'ps1', 'sql', 'xml', 'yaml', 'yml', 'md',
  'txt', 'lua', 'swift',
]);

// Whether a file is shown as text: a known source extension, or a text-like MIME type.
export function isCodeFile(name, mimeType) {
  if (!name) return false;
  const base = String(name);
  const dot = base.lastIndexOf('.');
  if (dot >= 0 && CODE_EXTENSIONS.has(base.slice(dot + 1).toLowerCase())) return true;
  const mime = String(mimeType || '').toLowerCase();
  return mime.startsWith('text/') || mime.includes('javascript') || mime.includes('json');
}

// The text inside a base64 data URL, decoded as UTF-8; undefined on bad input.
export function extractBase64Text(dataUrl) {
  if (typeof dataUrl !== 'string') return undefined;
  const comma = dataUrl.indexOf(',');
  if (comma < 0) return undefined;
  try {
    const bin = atob(dataUrl.slice(comma + 1));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return undefined;
  }
}
