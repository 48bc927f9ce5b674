import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatChatMarkdown, cleanChorbotDisplay, fencedBlockSources } from '../../web/src/messaging/markdown.js';

const block = (label, codeHtml, source) =>
  '<div class="chat-code-block"><div class="code-block-header">' +
  `<span class="code-block-lang">${label}</span>` +
  '<button type="button" class="code-copy-btn" data-action="copy-code">Copy</button></div>' +
  `<pre><code data-code-source="${source}">${codeHtml}</code></pre></div>`;

test('formatChatMarkdown: formatting rules', () => {
  const cases = [
    ['', ''],
    [null, ''],
    [undefined, ''],
    ['plain', 'plain'],
    ['**bold** *it* `code`', '<strong>bold</strong> <em>it</em> <code class="chat-inline-code">code</code>'],
    ['*start*', '<em>start</em>'],
    ['a*b*c', 'a<em>b</em>c'],
    ['**open*', '**open*'],
    ['***x***', '<em><strong>x</strong></em>'],
    ['**a `b` c**', '<strong>a <code class="chat-inline-code">b</code> c</strong>'],
    ['*a **b** c*', '<em>a <strong>b</strong> c</em>'],
    ['`**a**`', '<code class="chat-inline-code"><strong>a</strong></code>'],
    ['** `x** y`', '** <code class="chat-inline-code">x** y</code>'],
    ['a\nb\r\nc', 'a<br>b<br>c'],
    ['<b>not bold</b>', '&lt;b&gt;not bold&lt;/b&gt;'],
    [`& " ' < >`, '&amp; &quot; &#39; &lt; &gt;'],
    ['&amp;', '&amp;amp;'],
    ['`<i>`', '<code class="chat-inline-code">&lt;i&gt;</code>'],
    ['``', '``'],
    ['```js\nconst a = 1;\n```', block('JS', 'const a = 1;', 'const a = 1;')],
    ['```\n  x  \n```', block('CODE', 'x', 'x')],
    ['```py print(1)```', block('PY', 'print(1)', 'print(1)')],
    ['```c-sharp_2\nx```', block('C-SHARP_2', 'x', 'x')],
    // Markers inside a fenced block are formatted too; the copy source keeps them.
    ['```\n*a* and `b`\n```', block('CODE', '<em>a</em> and <code class="chat-inline-code">b</code>', '*a* and `b`')],
    // Escaped once: the entity text appears once in markup and once (as the character) in the source.
    ['```html\n<p class="x">&</p>\n```', block('HTML', '&lt;p class=&quot;x&quot;&gt;&amp;&lt;/p&gt;', '&lt;p class=&quot;x&quot;&gt;&amp;&lt;/p&gt;')],
    ['```\nline1\nline2\n```', block('CODE', 'line1<br>line2', 'line1&#10;line2')],
    ['before ``` x ``` after', `before ${block('CODE', 'x', 'x')} after`],
    ['unclosed ```js code', 'unclosed ```js code'],
  ];
  for (const [input, want] of cases) assert.equal(formatChatMarkdown(input), want, JSON.stringify(input));
});

test('fenced block sources are the written text', () => {
  assert.deepEqual(fencedBlockSources('a ```js\n *x* <y>\n``` b ```\nz```'), ['*x* <y>', 'z']);
  assert.deepEqual(fencedBlockSources('none'), []);
});

// A small reader of the formatter's output: tags, attributes and text, with
// nesting checked. Throws on anything it does not understand.
const ALLOWED = {
  div: { class: ['chat-code-block', 'code-block-header'] },
  span: { class: ['code-block-lang'] },
  button: { type: ['button'], class: ['code-copy-btn'], 'data-action': ['copy-code'] },
  pre: {},
  code: { class: ['chat-inline-code'], 'data-code-source': null },
  strong: {},
  em: {},
  br: {},
};
const VOID = new Set(['br']);
const ENTITY = /^&(amp|lt|gt|quot|#39|#10|#13|#9);/;

function parseMarkup(html) {
  const stack = [];
  let i = 0;
  const text = (s) => {
    for (let j = 0; j < s.length; j++) {
      if (s[j] === '>' || s[j] === '"') throw new Error(`raw ${s[j]} in text: ${JSON.stringify(s)}`);
      if (s[j] === '&' && !ENTITY.test(s.slice(j))) throw new Error(`bare & in text: ${JSON.stringify(s)}`);
    }
  };
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      text(html.slice(i));
      break;
    }
    text(html.slice(i, lt));
    const gt = html.indexOf('>', lt);
    if (gt < 0) throw new Error('unterminated tag');
    const tag = html.slice(lt + 1, gt);
    i = gt + 1;
    if (tag.startsWith('/')) {
      const name = tag.slice(1);
      if (stack.pop() !== name) throw new Error(`misnested </${name}>`);
      continue;
    }
    const m = /^([a-z]+)((?: [a-z-]+="[^"<>]*")*)$/.exec(tag);
    if (!m) throw new Error(`unexpected tag <${tag}>`);
    const [, name, attrs] = m;
    if (!ALLOWED[name]) throw new Error(`element ${name} not allowed`);
    for (const a of attrs.matchAll(/ ([a-z-]+)="([^"]*)"/g)) {
      const allowed = ALLOWED[name][a[1]];
      if (allowed === undefined) throw new Error(`attribute ${a[1]} not allowed on ${name}`);
      if (allowed && !allowed.includes(a[2])) throw new Error(`value ${a[2]} not allowed for ${name} ${a[1]}`);
      text(a[2]);
    }
    if (!VOID.has(name)) stack.push(name);
  }
  if (stack.length) throw new Error(`unclosed ${stack.join(',')}`);
}

test('formatChatMarkdown: any mix of markup characters gives only the allowed elements', () => {
  const alphabet = ['<', '>', '&', '"', "'", '`', '*', '\n', 'a', ' ', '```', '```js\n', '**'];
  let seed = 12345;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let run = 0; run < 4000; run++) {
    let s = '';
    const len = 1 + rand(24);
    for (let k = 0; k < len; k++) s += alphabet[rand(alphabet.length)];
    const out = formatChatMarkdown(s);
    assert.doesNotThrow(() => parseMarkup(out), `${JSON.stringify(s)} -> ${out}`);
    // Every character of the input is still there once the markup is taken away.
    const visible = out
      .replace(/<span class="code-block-lang">[^<]*<\/span><button[^>]*>Copy<\/button>/g, '')
      .replace(/<br>/g, '\n')
      .replace(/<[^>]+>/g, '')
      .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
    for (const ch of ['<', '>', '&', '"', "'"]) {
      assert.equal(visible.split(ch).length, s.split(ch).length, `${JSON.stringify(s)}: count of ${ch}`);
    }
  }
});

test('cleanChorbotDisplay', () => {
  const cases = [
    ['', ''],
    [null, ''],
    ['   ', ''],
    ['hello', 'hello.'],
    ['"Hello there"', 'Hello there.'],
    ['hello..;;', 'hello.'],
    ['  `quoted`;, ', 'quoted.'],
    ['a   b\n\tc', 'a b c.'],
    ['x;;;y,,,z....w', 'x;y,z.w.'],
    ['Really?!', 'Really.'],
    ['! ?', ''],
    ['...', ''],
  ];
  for (const [input, want] of cases) assert.equal(cleanChorbotDisplay(input), want, JSON.stringify(input));

  const alphabet = `"'\` ;,.?!ab\n\t`;
  let seed = 7;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let run = 0; run < 20000; run++) {
    let s = '';
    for (let k = rand(12); k > 0; k--) s += alphabet[rand(alphabet.length)];
    const once = cleanChorbotDisplay(s);
    assert.equal(cleanChorbotDisplay(once), once, `not idempotent on ${JSON.stringify(s)}`);
  }
});
