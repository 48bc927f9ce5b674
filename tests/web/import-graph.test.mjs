// The web client's modules import one way: no module reaches itself again
// through its static imports. The graph is esbuild's own (the bundler that
// builds the page), taken with every module under web/src as an entry, so a
// module the page reaches only lazily is checked too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const SRC = join(ROOT, 'web/src');

function modulesUnder(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...modulesUnder(path));
    else if (entry.name.endsWith('.js')) out.push(path);
  }
  return out;
}

// Static imports of each module under web/src (paths relative to the repository).
async function importGraph() {
  const { metafile } = await build({
    absWorkingDir: ROOT,
    entryPoints: modulesUnder(SRC).map((p) => relative(ROOT, p)),
    bundle: true,
    write: false,
    metafile: true,
    outdir: 'out',
    format: 'esm',
    logLevel: 'silent',
    external: ['socket.io-client', 'mediasoup-client'],
  });
  const graph = new Map();
  for (const [path, input] of Object.entries(metafile.inputs)) {
    if (!path.startsWith('web/src/')) continue;
    graph.set(path, input.imports.filter((i) => i.kind === 'import-statement' && i.path.startsWith('web/src/')).map((i) => i.path));
  }
  return graph;
}

// Every strongly connected set of more than one module (or a module that
// imports itself), each as a list of module paths (Tarjan).
export function importCycles(graph) {
  let index = 0;
  const idx = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const cycles = [];
  const visit = (v) => {
    idx.set(v, index);
    low.set(v, index);
    index += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) || []) {
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) !== idx.get(v)) return;
    const set = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      set.push(w);
    } while (w !== v);
    if (set.length > 1 || (graph.get(v) || []).includes(v)) cycles.push(set.sort());
  };
  for (const v of graph.keys()) if (!idx.has(v)) visit(v);
  return cycles;
}

test('the cycle finder: a pair, a longer ring, a self-import; none in a one-way graph', () => {
  const g = (edges) => new Map(Object.entries(edges));
  assert.deepEqual(importCycles(g({ a: ['b'], b: ['a'], c: ['a'] })), [['a', 'b']]);
  assert.deepEqual(importCycles(g({ a: ['b'], b: ['c'], c: ['a'], d: [] })), [['a', 'b', 'c']]);
  assert.deepEqual(importCycles(g({ a: ['a'] })), [['a']]);
  assert.deepEqual(importCycles(g({ a: ['b', 'c'], b: ['c'], c: [] })), []);
});

test('no import cycle among the modules under web/src', async () => {
  const graph = await importGraph();
  assert.ok(graph.has('web/src/main.js') && graph.size > 50, `the graph holds the client's modules (${graph.size})`);
  const cycles = importCycles(graph);
  assert.deepEqual(cycles, [], `import cycles:\n${cycles.map((c) => `  ${c.join(' ↔ ')}`).join('\n')}`);
});
