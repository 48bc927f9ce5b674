import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHTML, escapeAttr } from '../../web/src/core/escape.js';
import { extractBase64Text, isCodeFile } from '../../web/src/core/files.js';
import { safeCssColor, safeImageUrl, safeLinkUrl, cssUrlValue } from '../../web/src/core/sanitize.js';

test('escapeHTML for element content', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    [0, '0'],
    ['a & b', 'a &amp; b'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    [`"quoted" 'single'`, '&quot;quoted&quot; &#39;single&#39;'],
    ['a\u00a0b', 'a&nbsp;b'],
    ['one\ntwo\r\nthree\rfour', 'one<br>two<br>three<br>four'],
    ['&amp;', '&amp;amp;'],
  ];
  for (const [input, want] of cases) assert.equal(escapeHTML(input), want, String(input));
});

test('escapeAttr keeps line breaks out of markup', () => {
  const cases = [
    [null, ''],
    ['x" onmouseover="y', 'x&quot; onmouseover=&quot;y'],
    ["x' onfocus='y", 'x&#39; onfocus=&#39;y'],
    ['a\nb', 'a&#10;b'],
    ['a\r\nb', 'a&#13;&#10;b'],
    ['<br>', '&lt;br&gt;'],
  ];
  for (const [input, want] of cases) assert.equal(escapeAttr(input), want, String(input));
  // Whatever the input, nothing can close the quoted value or open a tag.
  const alphabet = `<>&"'\n\r\t= /a`;
  for (let i = 0; i < 500; i++) {
    let s = '';
    for (let j = 0; j < 12; j++) s += alphabet[Math.floor(Math.random() * alphabet.length)];
    const out = escapeAttr(s);
    assert.ok(!/[<>"'\n\r]/.test(out), JSON.stringify(s));
  }
});

test('extractBase64Text', () => {
  const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
  const cases = [
    [`data:text/plain;base64,${b64('hello')}`, 'hello'],
    [`data:text/plain;base64,${b64('grüße ✓')}`, 'grüße ✓'],
    [`data:;base64,${b64('a,b,c')}`, 'a,b,c'],
    ['no comma here', undefined],
    ['data:text/plain;base64,@@@', undefined],
    [`data:text/plain;base64,${Buffer.from([0xff, 0xfe, 0xfd]).toString('base64')}`, undefined],
    [null, undefined],
    ['data:text/plain;base64,', ''],
  ];
  for (const [input, want] of cases) assert.equal(extractBase64Text(input), want, String(input));
});

test('isCodeFile', () => {
  const cases = [
    ['main.js', '', true],
    ['SCRIPT.PY', 'application/octet-stream', true],
    ['archive.tar.gz', 'application/gzip', false],
    ['notes.md', '', true],
    ['style.min.css', '', true],
    ['photo.png', 'image/png', false],
    ['data.bin', 'application/json', true],
    ['thing', 'text/csv', true],
    ['app', 'application/x-javascript', true],
    ['', 'text/plain', false],
    [null, 'text/plain', false],
    ['Makefile', '', false],
    ['.bashrc', '', false],
  ];
  for (const [name, mime, want] of cases) assert.equal(isCodeFile(name, mime), want, `${name} ${mime}`);
});

test('colour and URL checks', () => {
  const colours = [
    ['#5865F2', '#5865F2'],
    ['#abc', '#abc'],
    ['rgb(1, 2, 3)', 'rgb(1, 2, 3)'],
    ['red', 'red'],
    ['red; background: url(x)', '#5865F2'],
    ['expression(alert(1))', '#5865F2'],
    [null, '#5865F2'],
  ];
  for (const [input, want] of colours) assert.equal(safeCssColor(input), want, String(input));
  const base = 'http://127.0.0.1:3000/';
  const images = [
    ['https://a.example/x.png', 'https://a.example/x.png'],
    ['/uploads/a.png', 'http://127.0.0.1:3000/uploads/a.png'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['data:text/html;base64,AAAA', ''],
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    ['java\tscript:alert(1)', ''],
    ['', ''],
  ];
  for (const [input, want] of images) assert.equal(safeImageUrl(input, base), want, input);
  assert.equal(safeLinkUrl('javascript:alert(1)'), '');
  assert.equal(safeLinkUrl('https://a.example/'), 'https://a.example/');
  assert.equal(cssUrlValue('https://a.example/a")b'), 'url("https://a.example/a\\22 \\29 b")');
});
