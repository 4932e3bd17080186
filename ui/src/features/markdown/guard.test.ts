// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { guardVerdict, nestingEstimate, plainParts, MAX_PLAIN_PILLS } from './guard';
import { resolveLanguage } from './languages';

const ID = '01JABCDEFGHJKMNPQRSTVWXYZ0';

describe('nesting estimate', () => {
  const cases: [string, string, number][] = [
    ['49 quotes', '>'.repeat(49) + ' x', 49],
    ['50 quotes', '>'.repeat(50) + ' x', 50],
    ['quotes with spaces between', '> '.repeat(50), 50],
    ['dashes without their space are a rule, not markers', '-'.repeat(80), 0],
    ['dashes with their space', '- '.repeat(50), 50],
    ['a dash at the line end is a marker', '- - -', 3],
    ['stars and pluses glued to text', '*a +b', 0],
    ['a tab after the marker', '-\t-\tx', 2],
    ['nine digits', '123456789. '.repeat(50), 50],
    ['ten digits', '1234567890. '.repeat(50), 0],
    ['a digit run without its space', '1.x', 0],
    ['a closing parenthesis at the line end', '1)', 1],
    ['indentation counts half', ' '.repeat(98) + 'x', 49],
    ['indentation of 100 columns', ' '.repeat(100) + 'x', 50],
    ['a tab counts four columns', '\t'.repeat(25) + 'x', 50],
    ['markers after indentation', ' '.repeat(40) + '> '.repeat(30), 50],
    ['the deepest line wins', 'plain\n' + '> '.repeat(7) + '\n>', 7],
    ['carriage returns end lines too', '> > \r\n- x', 2],
  ];
  it.each(cases)('%s', (_, source, depth) => {
    expect(nestingEstimate(source)).toBe(depth);
  });

  it('stops early on a huge text', () => {
    expect(nestingEstimate('>'.repeat(10_000))).toBe(50);
  });
});

describe('guard verdict', () => {
  const cases: [string, string, string][] = [
    ['8,000 characters are formatted', 'a'.repeat(8000), 'markdown'],
    ['8,001 characters wait for the reader', 'a'.repeat(8001), 'long'],
    ['deep nesting is plain whatever the length', '>'.repeat(50), 'plain'],
    ['deep and long is plain', '>'.repeat(50) + 'a'.repeat(9000), 'plain'],
    ['49 levels are formatted', '>'.repeat(49), 'markdown'],
  ];
  it.each(cases)('%s', (_, source, verdict) => {
    expect(guardVerdict(source)).toBe(verdict);
  });
});

describe('plain parts', () => {
  const cases: [string, string, unknown[]][] = [
    ['a token between runs', `hi <@${ID}>!`, ['hi ', { mention: ID }, '!']],
    ['first character 8 is no id', `<@8${ID.slice(1)}>`, [`<@8${ID.slice(1)}>`]],
    ['25 characters', `<@${ID.slice(1)}>`, [`<@${ID.slice(1)}>`]],
    ['27 characters', `<@${ID}0>`, [`<@${ID}0>`]],
    ['I, L, O and U are not Crockford', `<@${ID.slice(0, 25)}U>`, [`<@${ID.slice(0, 25)}U>`]],
    ['lower case is not an id', `<@${ID.toLowerCase()}>`, [`<@${ID.toLowerCase()}>`]],
    ['two tokens back to back', `<@${ID}><@${ID}>`, [{ mention: ID }, { mention: ID }]],
  ];
  it.each(cases)('%s', (_, source, parts) => {
    expect(plainParts(source)).toEqual(parts);
  });

  it('turns at most 50 tokens into pills and leaves the rest as typed', () => {
    const parts = plainParts(`<@${ID}> `.repeat(60));
    expect(parts.filter((p) => typeof p !== 'string')).toHaveLength(MAX_PLAIN_PILLS);
    expect(parts.at(-1)).toBe(` <@${ID}>`.repeat(10) + " ");
  });
});

describe('fence languages', () => {
  const cases: [string | null, string | null][] = [
    ['py', 'python'],
    ['Python', 'python'],
    ['sh', 'bash'],
    ['zsh', 'bash'],
    ['cs', 'csharp'],
    ['toml', 'ini'],
    ['jsx', 'javascript'],
    ['tsx', 'typescript'],
    ['svg', 'xml'],
    ['html', 'xml'],
    ['yml', 'yaml'],
    ['ps1', 'powershell'],
    ['txt', 'plaintext'],
    ['rs', 'rust'],
    ['md', 'markdown'],
    ['sql', 'sql'],
    // the grammars' own aliases select nothing
    ['golang', null],
    ['kt', null],
    ['mjs', null],
    ['patch', null],
    ['c++', null],
    ['h', null],
    ['no-highlight', null],
    ['nohighlight', null],
    ['haskell', null],
    ['__proto__', null],
    ['constructor', null],
    ['', null],
    [null, null],
  ];
  it.each(cases)('%s → %s', (tag, lang) => {
    expect(resolveLanguage(tag)).toBe(lang);
  });
});
