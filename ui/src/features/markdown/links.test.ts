import { URL as NodeURL } from 'node:url';
import { describe, expect, it } from 'vitest';
import { checkHref, MAX_HREF_CHARS } from './links';

const longUrl = (n: number) => 'https://example.com/' + 'a'.repeat(n - 'https://example.com/'.length);

describe('link policy', () => {
  // kept: the value Node's URL normalises it to
  const kept = [
    'https://example.com',
    'http://example.com/a b'.replace(' ', '%20'),
    'HTTPS://EXAMPLE.com/Path?q=1#f',
    'https://bücher.example/straße',
    'https://[::1]:8443/x',
    'mailto:ann@example.com',
    'mailto:ann@example.com?subject=hi',
    longUrl(MAX_HREF_CHARS),
  ];
  it.each(kept)('keeps %s as Node normalises it', (href) => {
    expect(checkHref(href)).toBe(new NodeURL(href).href);
  });

  it('writes IDN hosts in their ASCII form', () => {
    expect(checkHref('https://bücher.example/')).toBe('https://xn--bcher-kva.example/');
  });

  const refused: [string, unknown][] = [
    ['javascript', 'javascript:alert(1)'],
    ['javascript in mixed case', 'JaVaScRiPt:alert(1)'],
    ['javascript with a tab', 'java\tscript:alert(1)'],
    ['javascript with its entity left in', 'jav&#x09;ascript:alert(1)'],
    ['data', 'data:text/html,<script>alert(1)</script>'],
    ['vbscript', 'vbscript:msgbox(1)'],
    ['file', 'file:///etc/passwd'],
    ['ftp', 'ftp://example.com/'],
    ['a user name', 'https://ann@example.com/'],
    ['a password', 'https://:pw@example.com/'],
    ['user and password', 'https://ann:pw@example.com/'],
    ['2,049 characters', longUrl(MAX_HREF_CHARS + 1)],
    ['empty', ''],
    ['not a string', 42],
    ['a relative address', '/settings'],
    ['a fragment', '#user-content-fn-1'],
    ['a leading space', ' https://example.com/'],
    ['a space inside', 'https://example.com/a b'],
    ['a line separator', 'https://example.com/\u2028'],
    ['a paragraph separator', 'https://example.com/\u2029'],
    ['a C1 control', 'https://example.com/\u0085'],
    ['the last C1 control', 'https://example.com/\u009f'],
    ['DEL', 'https://example.com/\u007f'],
    ['a NUL', 'https://example.com/\u0000'],
    ['http without a host', 'http:'],
    ['mailto with two at signs', 'mailto:a@b@example.com'],
    ['mailto with an encoded second at sign', 'mailto:a%40b@example.com'],
    ['mailto with an encoded space', 'mailto:a%20b@example.com'],
    ['mailto without a local part', 'mailto:@example.com'],
    ['mailto without a domain', 'mailto:ann@'],
    ['mailto without an at sign', 'mailto:ann'],
    ['mailto with a broken escape', 'mailto:a%ZZ@example.com'],
  ];
  it.each(refused)('refuses %s', (_, href) => {
    expect(checkHref(href)).toBeNull();
  });
});
