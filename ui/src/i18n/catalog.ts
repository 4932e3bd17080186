// Both catalogs, built from one table so that they hold the same keys in the
// same order. The shell's own texts come from its catalog at build time.
import shell from 'virtual:shell-texts';
import { rows } from './texts';
import type { Language } from '../bridge/types';

export type Catalog = Readonly<Record<string, string>>;

function build(): Record<Language, Catalog> {
  const fr: Record<string, string> = {};
  const en: Record<string, string> = {};
  for (const row of rows) {
    if (typeof row === 'string') {
      // without the shell's file the key stands for its text
      fr[row] = shell.fr[row] ?? shell.en[row] ?? row;
      en[row] = shell.en[row] ?? fr[row];
    } else {
      const [key, f, e] = row;
      fr[key] = f;
      en[key] = e;
    }
  }
  return { fr: Object.freeze(fr), en: Object.freeze(en) };
}

export const catalogs = build();
export const shellTextsPresent = shell.present;
