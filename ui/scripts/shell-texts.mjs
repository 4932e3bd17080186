// The shell's native dialogs and the pages share one text source: the shell's
// own catalog. The pages carry its `shell`, `webview2` and `app.shell` entries,
// read from that file when the pages are built, so the two cannot drift.
import { readFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const shellTextsPath = path.resolve(here, '../../src/app/texts/shell_texts.json');

const id = 'virtual:shell-texts';
const resolved = '\0' + id;

export function isShellKey(key) {
  return key.startsWith('shell.') || key.startsWith('webview2.') || key.startsWith('app.shell.');
}

export function loadShellTexts(file = shellTextsPath) {
  if (!existsSync(file)) return { present: false, en: {}, fr: {} };
  const all = JSON.parse(readFileSync(file, 'utf8'));
  const pick = (lang) => {
    const src = all[lang];
    if (!src || typeof src !== 'object') throw new Error(`${file}: no "${lang}" texts`);
    const out = {};
    for (const [k, v] of Object.entries(src)) {
      if (!isShellKey(k)) continue;
      if (typeof v !== 'string') throw new Error(`${file}: ${lang}.${k} is not a text`);
      out[k] = v;
    }
    return out;
  };
  return { present: true, en: pick('en'), fr: pick('fr') };
}

export function shellTexts() {
  return {
    name: 'brindle-shell-texts',
    resolveId(source) {
      return source === id ? resolved : null;
    },
    load(loaded) {
      if (loaded !== resolved) return null;
      if (existsSync(shellTextsPath)) this.addWatchFile(shellTextsPath);
      const texts = loadShellTexts();
      if (!texts.present) this.warn(`${shellTextsPath} is missing: the shell's texts are left as their keys`);
      return `export default ${JSON.stringify(texts)};`;
    },
  };
}
