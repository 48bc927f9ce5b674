// The co-browse bridge script as the shell compiles it in: the files of
// bridge/ joined in the order of their names (as CMakeLists.txt does).
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = join(dirname(fileURLToPath(import.meta.url)), 'bridge');

export function bridgeScript() {
  return readdirSync(dir)
    .filter((f) => f.endsWith('.js'))
    .sort()
    .map((f) => readFileSync(join(dir, f), 'utf8'))
    .join('');
}
