// Checks the documentation's links: every relative Markdown link and every docs/… or bench/… path
// named in the text leads to a file of the tree, and every #anchor to a heading of its page.
// Usage: node doc_links.mjs ROOT; prints each broken link and exits with 1 when there is one.
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] || '.');

function markdownFiles() {
  const files = ['README.md', 'bench/README.md'].filter((f) => fs.existsSync(path.join(root, f)));
  for (const f of fs.readdirSync(path.join(root, 'docs'))) if (f.endsWith('.md')) files.push(`docs/${f}`);
  return files;
}

// Headings as the anchors GitHub gives them: lower case, punctuation dropped, spaces to hyphens,
// a repeated heading numbered.
function anchors(text) {
  const out = new Set();
  const seen = new Map();
  for (const line of text.replace(/```[\s\S]*?```/g, '').split('\n')) {
    const m = line.match(/^#{1,6}\s+(.*?)\s*#*\s*$/);
    if (!m) continue;
    const base = m[1].toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
    const n = seen.get(base) || 0;
    seen.set(base, n + 1);
    out.add(n === 0 ? base : `${base}-${n}`);
  }
  return out;
}

const problems = [];
const anchorCache = new Map();
function anchorsOf(file) {
  if (!anchorCache.has(file)) anchorCache.set(file, anchors(fs.readFileSync(file, 'utf8')));
  return anchorCache.get(file);
}

function check(from, target, line) {
  const [file, anchor] = target.split('#');
  const resolved = file === '' ? path.join(root, from) : path.resolve(path.dirname(path.join(root, from)), file);
  if (!resolved.startsWith(root) || !fs.existsSync(resolved)) {
    problems.push(`${from}:${line}: ${target}: não existe`);
  } else if (anchor !== undefined && resolved.endsWith('.md') && !anchorsOf(resolved).has(anchor)) {
    problems.push(`${from}:${line}: ${target}: âncora inexistente`);
  }
}

for (const from of markdownFiles()) {
  const lines = fs.readFileSync(path.join(root, from), 'utf8').split('\n');
  let fenced = false;
  lines.forEach((text, i) => {
    if (text.startsWith('```')) fenced = !fenced;
    if (fenced) return;
    for (const m of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (!/^[a-z]+:/i.test(m[1])) check(from, m[1], i + 1);
    }
    // Paths named in code spans are read from the repository's root.
    for (const m of text.matchAll(/`((?:docs|bench)\/[\w.\/-]+\.md)(#[\w-]+)?`/g)) {
      check('README.md', m[1] + (m[2] || ''), `${i + 1} (${from})`);
    }
  });
}

for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
