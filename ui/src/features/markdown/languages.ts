// The grammars code blocks may use, and the only names that select them: a
// fence's tag is looked up here and nowhere else, so a grammar's own aliases
// and automatic detection never pick a language.
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import csharp from 'highlight.js/lib/languages/csharp';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import ini from 'highlight.js/lib/languages/ini';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import kotlin from 'highlight.js/lib/languages/kotlin';
import lua from 'highlight.js/lib/languages/lua';
import markdown from 'highlight.js/lib/languages/markdown';
import plaintext from 'highlight.js/lib/languages/plaintext';
import powershell from 'highlight.js/lib/languages/powershell';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

export const GRAMMARS = { bash, c, cpp, csharp, css, diff, go, ini, java, javascript, json, kotlin, lua, markdown, plaintext, powershell, python, rust, sql, typescript, xml, yaml };

export type LanguageName = keyof typeof GRAMMARS;

const ALIASES: Record<string, LanguageName> = {
  sh: 'bash',
  shell: 'bash',
  zsh: 'bash',
  cs: 'csharp',
  toml: 'ini',
  js: 'javascript',
  jsx: 'javascript',
  md: 'markdown',
  text: 'plaintext',
  txt: 'plaintext',
  ps: 'powershell',
  ps1: 'powershell',
  py: 'python',
  rs: 'rust',
  ts: 'typescript',
  tsx: 'typescript',
  html: 'xml',
  svg: 'xml',
  yml: 'yaml',
};

// The fence's tag as typed (case-insensitive) to the grammar it selects, or
// null for a block that stays plain.
export function resolveLanguage(tag: string | null | undefined): LanguageName | null {
  if (!tag) return null;
  const t = tag.toLowerCase();
  if (Object.hasOwn(GRAMMARS, t)) return t as LanguageName;
  return Object.hasOwn(ALIASES, t) ? ALIASES[t]! : null;
}
