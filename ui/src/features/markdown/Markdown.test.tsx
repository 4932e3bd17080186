import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { Markdown, wordsOnly } from './Markdown';
import { registerMentionComponent } from './mentionSlot';
import { collapseEstimate, shouldClip } from './collapse';
import { fillCode, highlightedNodes, NodeEmitter } from './tree';

// A code block that throws while `broken` is set stands for a renderer fault.
const fault = vi.hoisted(() => ({ broken: false }));
vi.mock('./CodeBlock', async (importOriginal) => {
  const real = await importOriginal<typeof import('./CodeBlock')>();
  return {
    ...real,
    CodeBlock: (props: Parameters<typeof real.CodeBlock>[0]) => {
      if (fault.broken) throw new Error('boom');
      return real.CodeBlock(props);
    },
  };
});

const ID = '01JABCDEFGHJKMNPQRSTVWXYZ0';

function html(source: string, onLinkClick = vi.fn()) {
  const { container, unmount } = render(<Markdown source={source} onLinkClick={onLinkClick} />);
  const out = container.innerHTML;
  unmount();
  return out;
}

function dom(source: string, onLinkClick = vi.fn()) {
  return render(<Markdown source={source} onLinkClick={onLinkClick} />).container;
}

// Every element and attribute the renderer may leave in the page.
const ELEMENTS = new Set(['div', 'p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'a', 'ul', 'ol', 'li', 'input', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'span', 'sup', 'section', 'button']);
const ATTRS = new Set(['class', 'href', 'title', 'rel', 'data-ctx', 'data-ctx-href', 'type', 'checked', 'disabled', 'readonly', 'id', 'start', 'data-testid', 'aria-label', 'aria-expanded']);

export function findings(root: Element): string[] {
  const out: string[] = [];
  for (const el of root.querySelectorAll('*')) {
    const tag = el.tagName.toLowerCase();
    if (!ELEMENTS.has(tag)) out.push(`element ${tag}`);
    for (const a of el.attributes) {
      if (!ATTRS.has(a.name)) out.push(`attribute ${a.name} on ${tag}`);
      if (a.name === 'href' && !/^(https?|mailto):/.test(a.value)) out.push(`href ${a.value}`);
    }
  }
  return out;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('texts of words alone', () => {
  // the library's own render of the text, in the same container
  const library = (source: string) => {
    const { container, unmount } = render(
      <div className="markdown selectable" data-testid="markdown">
        <ReactMarkdown remarkPlugins={[remarkGfm]}>{source}</ReactMarkdown>
      </div>,
    );
    const out = container.innerHTML;
    unmount();
    return out;
  };

  it.each([
    ['hello world', true],
    ['ça marche, merci !', true],
    ['日本語のテキスト', true],
    ['it\'s 100% "done"; ok?', true],
    ['trailing spaces  ', true],
    ['x  y', true],
    ['7 days', true],
    // what a markdown rule reads
    ['1. first', false],
    ['1) first', false],
    ['    indented code', false],
    [' leading space', false],
    ['two\nlines', false],
    ['see www.example.com', false],
    ['mail a@b.co', false],
    ['https://example.com', false],
    ['*em*', false],
    ['a_b_c', false],
    ['~~gone~~', false],
    ['# title', false],
    ['a | b', false],
    ['&amp; sign', false],
    ['back\\slash', false],
    ['<@01JABCDEFGHJKMNPQRSTVWXYZ0> hi', false],
    ['![alt', false],
    ['', false],
  ])('%j drawn without the parser: %s', (source, fast) => {
    expect(wordsOnly(source)).toBe(fast);
    // whichever way it goes, the page shows what the library makes of it
    if (fast) expect(html(source)).toBe(library(source));
  });
});

describe('markdown tree rules', () => {
  it('turns a mention token into the registered pill, in text only', () => {
    const off = registerMentionComponent(({ userId }) => <b data-user={userId}>pill</b>);
    const c = dom(`hi <@${ID}> and \`<@${ID}>\`\n\n\`\`\`\n<@${ID}>\n\`\`\``);
    expect([...c.querySelectorAll('b')].map((b) => b.dataset.user)).toEqual([ID]);
    expect(c.querySelector('p code')!.textContent).toBe(`<@${ID}>`);
    expect(c.querySelector('pre code')!.textContent).toBe(`<@${ID}>\n`);
    off();
  });

  it('shows a placeholder before the pill is registered', () => {
    expect(dom(`<@${ID}>`).textContent).toContain('@…');
  });

  const notMentions = [`<@8${ID.slice(1)}>`, `<@${ID.slice(1)}>`, `<@${ID}0>`];
  it.each(notMentions)('leaves %s as typed', (token) => {
    const c = dom(token);
    expect(c.querySelector('.mention')).toBeNull();
    expect(c.textContent).toBe(token);
  });

  it('keeps single newlines as line breaks', () => {
    const c = dom('one\ntwo\nthree');
    const p = c.querySelector('p')!;
    expect(p.querySelectorAll('br')).toHaveLength(2);
    expect(p.textContent!.split('\n')).toEqual(['one', 'two', 'three']);
  });

  const fences: [string, string, boolean][] = [
    ['py is Python', '```py\ndef f(): return 1\n```', true],
    ['rust by its name', '```rust\nfn main() {}\n```', true],
    ['golang stays plain', '```golang\nfunc main() {}\n```', false],
    ['c++ stays plain', '```c++\nint main() {}\n```', false],
    ['no-highlight stays plain', '```no-highlight\ndef f(): return 1\n```', false],
    ['no tag: no detection', '```\ndef f(): return 1\n```', false],
    ['a 1,001-character line drops the language', '```py\ndef f(): return 1\n' + '#'.repeat(1001) + '\n```', false],
    ['a 1,000-character line keeps it', '```py\ndef f(): return 1\n' + '#'.repeat(1000) + '\n```', true],
  ];
  it.each(fences)('%s', (_, source, highlighted) => {
    const c = dom(source);
    expect(c.querySelector('pre code span[class^="hljs-"]') !== null).toBe(highlighted);
  });
});

describe('what a message cannot put into the page', () => {
  const hostile: [string, string][] = [
    ['a script element', '<script>alert(1)</script>'],
    ['an image with a handler', '<img src=x onerror=alert(1)>'],
    ['inline html', 'a <b onclick="x()">b</b> <span style="color:red">c</span>'],
    ['a javascript link', '[x](javascript:alert(1))'],
    ['a javascript link with an entity', '[x](jav&#x09;ascript:alert(1))'],
    ['a javascript autolink', '<javascript:alert(1)>'],
    ['a data link', '[x](data:text/html;base64,PHNjcmlwdD4=)'],
    ['a link with a user name', '[x](https://ann@example.com/)'],
    ['an image', '![the alt](https://example.com/a.png)'],
    ['a reference image', '![alt][r]\n\n[r]: https://example.com/a.png'],
    ['an html block', '<div style="position:fixed">\n\ncover\n\n</div>'],
    ['an iframe', '<iframe src="https://example.com"></iframe>'],
    ['a footnote', 'a[^1]\n\n[^1]: note'],
    ['a table with alignment', '| a | b |\n|:-|-:|\n| 1 | 2 |'],
    ['a task list', '- [x] done\n- [ ] open'],
  ];
  it.each(hostile)('%s', (_, source) => {
    const c = dom(source);
    expect(findings(c)).toEqual([]);
  });

  it('drops raw html, its text included', () => {
    expect(dom('<script>alert(1)</script>').textContent).not.toContain('alert');
  });

  it('shows an image as its alternative text and never requests it', () => {
    const c = dom('![the alt](https://example.com/a.png)');
    expect(c.querySelector('img')).toBeNull();
    expect(c.textContent).toBe('the alt');
  });

  it('shows a refused link as its text', () => {
    const c = dom('[click](javascript:alert(1))');
    expect(c.querySelector('a')).toBeNull();
    expect(c.textContent).toBe('click');
  });

  it('draws a task box disabled and read-only', () => {
    const boxes = [...dom('- [x] done\n- [ ] open').querySelectorAll('input')];
    expect(boxes.map((b) => [b.type, b.checked, b.disabled])).toEqual([
      ['checkbox', true, true],
      ['checkbox', false, true],
    ]);
  });

  it('keeps table alignment as a class, not a style', () => {
    const c = dom('| a | b | c |\n|:-|-:|:-:|\n| 1 | 2 | 3 |');
    expect([...c.querySelectorAll('th, td')].map((cell) => cell.className)).toEqual(['align-left', 'align-right', 'align-center', 'align-left', 'align-right', 'align-center']);
  });
});

describe('links', () => {
  it('opens through the handler on a click and a middle click, never by navigation', () => {
    const onLink = vi.fn();
    const c = dom('[site](https://example.com/a)', onLink);
    const a = c.querySelector('a')!;
    expect(a.getAttribute('rel')).toBe('noopener noreferrer nofollow');
    expect(a.title).toBe('https://example.com/a');
    expect(a.dataset.ctx).toBe('link');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    fireEvent(a, new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 }));
    expect(onLink.mock.calls).toEqual([['https://example.com/a'], ['https://example.com/a']]);
  });

  it('links a bare address', () => {
    expect(dom('see www.example.com now').querySelector('a')!.getAttribute('href')).toBe('http://www.example.com/');
  });

  it('shows a mail address as text with its address as tooltip', () => {
    const c = dom('[write](mailto:ann@example.com)');
    expect(c.querySelector('a')).toBeNull();
    expect(c.querySelector('.md-mailto')!.getAttribute('title')).toBe('ann@example.com');
  });
});

describe('guard', () => {
  it('shows 50 nested quotes as plain text', () => {
    const c = dom('>'.repeat(50) + ' deep **not bold**');
    expect(c.querySelector('[data-testid="markdown-plain"]')!.textContent).toBe('>'.repeat(50) + ' deep **not bold**');
    expect(c.querySelector('blockquote, strong')).toBeNull();
  });

  it('shows 8,001 characters plain until "Show formatting" is pressed', () => {
    const source = '**b** ' + 'a'.repeat(7995);
    expect(source.length).toBe(8001);
    const c = dom(source);
    expect(c.querySelector('strong')).toBeNull();
    act(() => screen.getByRole('button', { name: 'Afficher la mise en forme' }).click());
    expect(c.querySelector('strong')!.textContent).toBe('b');
  });

  it('formats 8,000 characters at once', () => {
    expect(dom('**b** ' + 'a'.repeat(7994)).querySelector('strong')).not.toBeNull();
  });

  it('falls back to the plain form when the renderer throws, and tries a new text again', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    fault.broken = true;
    const { container, rerender } = render(<Markdown source={'**x**\n\n```\ncode\n```'} />);
    expect(container.querySelector('strong')).toBeNull();
    expect(container.querySelector('[data-testid="markdown-plain"]')!.textContent).toBe('**x**\n\n```\ncode\n```');
    fault.broken = false;
    rerender(<Markdown source={'**y**\n\n```\ncode\n```'} />);
    expect(container.querySelector('strong')!.textContent).toBe('y');
    expect(warn).toHaveBeenCalled();
    error.mockRestore();
  });
});

describe('collapse estimate', () => {
  const block = (lines: number) => '```\n' + Array.from({ length: lines }, (_, i) => `line ${i}`).join('\n') + '\n```';
  const cases: [string, string, boolean][] = [
    ['a 24-line block counts its lines and two more', block(24), true],
    ['a 25-line block is collapsed itself and counts 18', block(25), false],
    ['25 lines of text', Array(25).fill('x').join('\n'), false],
    ['26 lines of text', Array(26).fill('x').join('\n'), true],
    ['2,000 characters', 'a'.repeat(2000), false],
    ['2,001 characters', 'a'.repeat(2001), true],
    ['an unclosed fence runs to the end', '```\n' + Array(30).fill('x').join('\n'), false],
    ['a tilde fence', '~~~\n' + Array(23).fill('x').join('\n') + '\n~~~\ntext', true],
  ];
  it.each(cases)('%s', (_, source, clip) => {
    expect(shouldClip(collapseEstimate(source))).toBe(clip);
  });
});

describe('highlighted tokens drawn into the page', () => {
  it('keep their text and classes, and the block copies its text', () => {
    const c = dom('```py\ndef f(x):\n    return "<b>" & x\n```');
    const code = c.querySelector('pre code')!;
    expect(code.textContent).toBe('def f(x):\n    return "<b>" & x\n');
    expect([...code.querySelectorAll('*')].every((e) => e.tagName === 'SPAN' && e.className.split(' ').every((k) => /^(hljs-[a-z_-]+|[a-z]+_+)$/.test(k)) && e.attributes.length === 1)).toBe(true);
    expect(code.querySelector('.hljs-keyword')?.textContent).toBe('def');
  });

  // What a grammar could hand the page's emitter, as the highlighter calls it.
  it.each([
    ['a scope outside the list gives way to its text', (e: NodeEmitter) => (e.openNode('evil" onclick="x'), e.addText('a'), e.closeNode()), '', 'a'],
    ['a tiered scope gets the tier classes', (e: NodeEmitter) => (e.openNode('title.function'), e.addText('f'), e.closeNode()), '<span class="hljs-title function_">f</span>', 'f'],
    [
      'an embedded language is wrapped in its class, an unnamed one is not',
      (e: NodeEmitter) => {
        const inner = new NodeEmitter();
        inner.openNode('string');
        inner.addText('b');
        inner.closeNode();
        e.__addSublanguage(inner, 'css');
        const bare = new NodeEmitter();
        bare.addText('c');
        e.__addSublanguage(bare);
      },
      '<span class="language-css"><span class="hljs-string">b</span></span>c',
      'bc',
    ],
    ['markup in a text stays text', (e: NodeEmitter) => e.addText('<script>x</script>'), '&lt;script&gt;x&lt;/script&gt;', '<script>x</script>'],
    ['an extra close keeps the root', (e: NodeEmitter) => (e.closeNode(), e.addText('d')), 'd', 'd'],
    ['a scope left open is closed', (e: NodeEmitter) => (e.openNode('string'), e.addText('"s')), '<span class="hljs-string">"s</span>', '"s'],
    ['line ends and entities stay as typed', (e: NodeEmitter) => (e.openNode('comment'), e.addText('a\r\nb &amp; &lt;/span&gt;'), e.closeNode()), '<span class="hljs-comment">a\r\nb &amp;amp; &amp;lt;/span&amp;gt;</span>', 'a\r\nb &amp; &lt;/span&gt;'],
  ] as const)('%s', (_, emit, markup, text) => {
    const e = new NodeEmitter();
    emit(e);
    e.finalize();
    const box = document.createElement('code');
    box.append(e.root);
    expect(box.textContent).toBe(text);
    if (markup) expect(box.innerHTML).toBe(markup);
    else expect(box.children).toHaveLength(0);
  });

  it('copies the tokens into a second element, leaving the first its own', () => {
    const first = document.createElement('code');
    const second = document.createElement('code');
    const stash = { dom: highlightedNodes('python', 'def f(): pass\n')!, text: 'def f(): pass\n' };
    fillCode(first, stash);
    fillCode(second, stash);
    fillCode(first, stash);
    expect(first.innerHTML).toBe(second.innerHTML);
    expect(first.querySelector('.hljs-keyword')?.textContent).toBe('def');
  });
});
