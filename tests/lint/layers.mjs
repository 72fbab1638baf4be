// Checks that the client's lower folders include nothing from the folders built on top of them.
// Usage: node layers.mjs SOURCE_ROOT; prints each offending include and exits with 1 when there is one.
import fs from 'node:fs';
import path from 'node:path';

// folder -> the folders its headers and sources must not include.
const RULES = [
  {folder: 'app/src/device', above: ['app/src/connection/', 'app/src/page/', 'app/src/shell/']},
  {folder: 'app/src/http',
   above: ['app/src/connection/', 'app/src/device/', 'app/src/page/', 'app/src/shell/', 'app/src/update/']},
];

function* sources(dir) {
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(p);
    else if (/\.(cpp|h|hpp|cc)$/.test(entry.name)) yield p;
  }
}

export function offendingIncludes(code, above) {
  const found = [];
  code.split('\n').forEach((text, i) => {
    const m = /^\s*#\s*include\s*"([^"]+)"/.exec(text);
    if (m && above.some((a) => m[1].startsWith(a))) found.push({line: i + 1, header: m[1]});
  });
  return found;
}

if (process.argv[1] === new URL(import.meta.url).pathname) {
  const root = process.argv[2];
  let bad = 0;
  for (const rule of RULES) {
    for (const file of sources(path.join(root, rule.folder))) {
      for (const f of offendingIncludes(fs.readFileSync(file, 'utf8'), rule.above)) {
        console.log(`${path.relative(root, file)}:${f.line}: includes ${f.header}, which is built on ${rule.folder}/`);
        bad++;
      }
    }
  }
  process.exit(bad === 0 ? 0 : 1);
}
