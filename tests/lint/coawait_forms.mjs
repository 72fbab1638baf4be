// Finds the two forms GCC 12 miscompiles inside a co_await expression (the temporary is destroyed
// twice): a lambda that owns captures (anything but `this` and references) and a braced temporary.
// Usage: node coawait_forms.mjs DIR...; prints each place and exits with 1 when there is one.
import fs from 'node:fs';
import path from 'node:path';

// Comments, string and character literals become spaces; line breaks stay, so lines still count.
function stripped(text) {
  return text.replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\/|R"([^(\s]*)\([\s\S]*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'/g,
                      (m) => m.replace(/[^\n]/g, ' '));
}

// The co_await expression starting at `from`: up to the `;` or closing bracket that ends it.
function expressionAt(code, from) {
  let depth = 0;
  for (let i = from; i < code.length; i++) {
    const c = code[i];
    if (c === '(' || c === '[' || c === '{') depth++;
    else if (c === ')' || c === ']' || c === '}') {
      if (--depth < 0) return code.slice(from, i);
    } else if (c === ';' && depth === 0) return code.slice(from, i);
  }
  return code.slice(from);
}

function owningCapture(captures) {
  return captures.split(',').map((c) => c.trim()).filter((c) => c !== '')
      .some((c) => c !== 'this' && !c.startsWith('&'));
}

function withoutLambdaBodies(expr) {
  let out = expr;
  for (;;) {
    const m = /\][^{;\]]*\{/.exec(out);
    if (!m) return out;
    let depth = 0;
    let end = m.index + m[0].length - 1;
    for (; end < out.length; end++) {
      if (out[end] === '{') depth++;
      else if (out[end] === '}' && --depth === 0) break;
    }
    out = out.slice(0, m.index) + '] ' + out.slice(end + 1);
  }
}

export function findForms(code) {
  const found = [];
  for (const m of code.matchAll(/\bco_await\b/g)) {
    const expr = expressionAt(code, m.index + m[0].length);
    const line = code.slice(0, m.index).split('\n').length;
    for (const l of expr.matchAll(/\[([^\]\[]*)\]\s*(?:\([^)]*\)\s*)?(?:mutable\s*)?(?:->[^{;]*)?\{/g)) {
      if (owningCapture(l[1])) found.push({line, form: 'lambda with owning captures: [' + l[1].trim() + ']'});
    }
    // A braced temporary: a type (or template) followed by `{`, or `{` opening an argument. What
    // a lambda's body holds runs later, outside the expression.
    for (const b of withoutLambdaBodies(expr).matchAll(/(?:[\w>]|[(,])\s*\{/g)) {
      found.push({line, form: 'braced temporary: ' + b[0].replace(/\s+/g, ' ')});
    }
  }
  return found;
}

function* sources(dir) {
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(p);
    else if (/\.(cpp|h|hpp|cc)$/.test(entry.name)) yield p;
  }
}

if (process.argv[1] === new URL(import.meta.url).pathname) {
  let bad = 0;
  for (const dir of process.argv.slice(2)) {
    for (const file of sources(dir)) {
      for (const f of findForms(stripped(fs.readFileSync(file, 'utf8')))) {
        console.log(`${file}:${f.line}: inside co_await, ${f.form} — build it as a named local first`);
        bad++;
      }
    }
  }
  process.exit(bad ? 1 : 0);
}
