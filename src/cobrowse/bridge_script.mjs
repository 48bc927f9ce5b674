// The co-browse bridge script as the shell compiles it in: the files of
// bridge/ joined in the order of their names, with the shared tables put in
// (as CMakeLists.txt does).
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dir = join(here, 'bridge');
const TABLES_FILE = join(here, '..', '..', 'web', 'src', 'activities', 'cobrowse-tables.json');

export function bridgeScript() {
  return readdirSync(dir)
    .filter((f) => f.endsWith('.js'))
    .sort()
    .map((f) => readFileSync(join(dir, f), 'utf8'))
    .join('')
    .replace('__CHORVIA_COBROWSE_TABLES__', () => readFileSync(TABLES_FILE, 'utf8').trim());
}
