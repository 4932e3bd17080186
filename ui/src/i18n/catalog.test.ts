// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { catalogs, shellTextsPresent } from './catalog';
import fixed from './fixtures/keys.json';
import { loadShellTexts, isShellKey } from '../../scripts/shell-texts.mjs';

const placeholders = (text: string) => [...text.matchAll(/\{([a-z_]+)\}/g)].map((m) => m[1]).sort();

describe('catalogs', () => {
  it('hold the fixed key list in its order, in both languages', () => {
    expect(fixed.keys).toHaveLength(1227);
    expect(Object.keys(catalogs.fr)).toEqual(fixed.keys);
    expect(Object.keys(catalogs.en)).toEqual(fixed.keys);
  });

  it('have the fixed number of keys in each group', () => {
    const counts: Record<string, number> = {};
    for (const k of Object.keys(catalogs.fr)) {
      const g = k.split('.')[0]!;
      counts[g] = (counts[g] ?? 0) + 1;
    }
    expect(counts).toEqual(fixed.groups);
    expect(counts).toMatchObject({ accounts: 179, app: 47, chat: 145, errors: 60, guilds: 234, voice: 171, webview2: 2 });
  });

  it('use the same placeholders in both languages, and no empty text', () => {
    const bad = fixed.keys.filter((k) => placeholders(catalogs.fr[k]!).join() !== placeholders(catalogs.en[k]!).join());
    expect(bad).toEqual([]);
    expect(fixed.keys.filter((k) => catalogs.fr[k] === '' || catalogs.en[k] === '')).toEqual([]);
  });

  it('place no ordinary space before French high punctuation', () => {
    const bad = fixed.keys.filter((k) => !isShellKey(k) && / [?!;]|« | »/.test(catalogs.fr[k]!));
    expect(bad).toEqual([]);
  });

  it('quote the shared error texts as written', () => {
    expect(catalogs.en['errors.generic']).toBe('Something unexpected went wrong. Try again.');
    expect(catalogs.fr['errors.tls_untrusted']).toBe('Le certificat de l’instance n’est pas reconnu\u00a0: connexion refusée.');
    expect(catalogs.en['errors.server.unknown']).toBe('The server answered with an error this version of Brindle does not know. Try again, or update Brindle.');
  });

  it.skipIf(!shellTextsPresent)("carry the shell's own texts unchanged", () => {
    const shell = loadShellTexts();
    for (const k of fixed.keys.filter(isShellKey)) {
      expect(catalogs.en[k], k).toBe(shell.en[k]);
      expect(catalogs.fr[k], k).toBe(shell.fr[k]);
    }
  });

  it('have every key the sources use', () => {
    const root = path.resolve(__dirname, '..');
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = path.join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && !p.includes(`${path.sep}test${path.sep}`) && name !== 'texts.ts') files.push(p);
      }
    };
    walk(root);
    const uses = [
      /\b(?:t|translate|translateOr|translateParts|showToast|recordErrorKey)\(\s*'([^'$]+)'/g,
      /\b[a-zA-Z]*[kK]ey\s*[:=]\s*\{?\s*'([^'$]+)'/g,
      /\b[a-zA-Z]*[kK]ey="([^"]+)"/g,
    ];
    const missing: string[] = [];
    let seen = 0;
    for (const f of files) {
      const src = readFileSync(f, 'utf8');
      for (const re of uses) {
        for (const m of src.matchAll(re)) {
          const key = m[1]!;
          if (!/^[a-z][a-zA-Z0-9]*\.[a-zA-Z0-9_.-]+$/.test(key)) continue;
          seen += 1;
          if (!Object.hasOwn(catalogs.fr, key)) missing.push(`${path.relative(root, f)}: ${key}`);
        }
      }
    }
    expect(missing).toEqual([]);
    expect(seen).toBeGreaterThan(0);
  });
});
