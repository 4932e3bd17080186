// Checks what the pages' build produced before the shell embeds it: one
// document with nothing inline, one entry module and one style sheet, the
// seven font files, and no lazily loaded part inside the first load.
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(ui, 'dist');
const problems = [];
const fail = (m) => problems.push(m);

export function checkDocument(html) {
  const out = [];
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  const styles = [...html.matchAll(/<link\b([^>]*rel="stylesheet"[^>]*)>/g)];
  if (scripts.length !== 1) out.push(`${scripts.length} scripts in index.html, expected 1`);
  for (const [, attrs, body] of scripts) {
    if (body.trim() !== '') out.push('inline script in index.html');
    if (!/type="module"/.test(attrs) || !/\bcrossorigin\b/.test(attrs) || !/src="\/assets\/index-[\w-]{8}\.js"/.test(attrs)) out.push(`unexpected script tag: ${attrs.trim()}`);
  }
  if (styles.length !== 1) out.push(`${styles.length} style sheets in index.html, expected 1`);
  for (const [, attrs] of styles) if (!/\bcrossorigin\b/.test(attrs) || !/href="\/assets\/index-[\w-]{8}\.css"/.test(attrs)) out.push(`unexpected style sheet: ${attrs.trim()}`);
  if (/<style\b/.test(html) || /\sstyle=/.test(html) || /\son[a-z]+=/.test(html)) out.push('inline style or handler in index.html');
  if (!/<html lang="fr" data-theme="indigo">/.test(html)) out.push('root element attributes changed');
  if (!/<div id="root"><\/div>/.test(html)) out.push('no empty #root');
  if (!/<title>Brindle<\/title>/.test(html)) out.push('title changed');
  return out;
}

// Files the entry loads at once, following static imports only.
export function firstLoad(manifest) {
  const entries = Object.entries(manifest).filter(([, c]) => c.isEntry);
  if (entries.length !== 1) throw new Error(`${entries.length} entries in the build`);
  const seen = new Set();
  const walk = (key) => {
    if (seen.has(key)) return;
    seen.add(key);
    for (const k of manifest[key]?.imports ?? []) walk(k);
  };
  walk(entries[0][0]);
  const lazy = new Set();
  for (const c of Object.values(manifest)) for (const k of c.dynamicImports ?? []) lazy.add(k);
  return { first: [...seen], lazyInFirst: [...seen].filter((k) => lazy.has(k) && !manifest[k].isEntry) };
}

function main() {
  const html = readFileSync(path.join(dist, 'index.html'), 'utf8');
  checkDocument(html).forEach(fail);
  const metaDir = path.join(ui, 'build-meta');
  const viteManifest = path.join(dist, '.vite', 'manifest.json');
  if (existsSync(viteManifest)) {
    mkdirSync(metaDir, { recursive: true });
    renameSync(viteManifest, path.join(metaDir, 'manifest.json'));
    rmSync(path.join(dist, '.vite'), { recursive: true, force: true });
  }
  const manifest = JSON.parse(readFileSync(path.join(metaDir, 'manifest.json'), 'utf8'));
  const { lazyInFirst } = firstLoad(manifest);
  for (const k of lazyInFirst) fail(`lazily loaded ${k} is part of the first load`);
  const assets = readdirSync(path.join(dist, 'assets'));
  const fonts = assets.filter((f) => /^inter-[a-z-]+-wght-normal-[\w-]{8}\.woff2$/.test(f));
  const ranges = ['cyrillic-ext', 'cyrillic', 'greek-ext', 'greek', 'vietnamese', 'latin-ext', 'latin'];
  for (const r of ranges) if (!fonts.some((f) => f.startsWith(`inter-${r}-wght-normal-`))) fail(`font range ${r} missing`);
  if (fonts.length !== 7) fail(`${fonts.length} font files, expected 7`);
  const css = assets.filter((f) => f.endsWith('.css'));
  if (css.length !== 1) fail(`${css.length} style sheets, expected 1`);
  if (problems.length) {
    for (const p of problems) console.error(`check-build: ${p}`);
    process.exit(1);
  }
  console.log(`check-build: ${assets.length + 1} files, first load and document as expected`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
