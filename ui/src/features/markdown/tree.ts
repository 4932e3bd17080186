// The two tree steps around the markdown pipeline: the pages' rules on the
// markdown tree, and the allow-list on the HTML tree that leaves nothing from
// a message able to run code, load anything or style the page.
import type { Element, ElementContent, Root as HastRoot, RootContent as HastContent } from 'hast';
import type { Code, Parent as MdParent, Root as MdRoot, RootContent as MdContent, Text } from 'mdast';
import hljs from 'highlight.js/lib/core';
import { GRAMMARS, resolveLanguage, type LanguageName } from './languages';
import { checkHref, isMailto, mailAddress } from './links';
import { MENTION_TOKEN } from './guard';

// A code block with a line this long is not highlighted: highlighting it
// would cost more than it shows.
export const MAX_HIGHLIGHT_LINE = 1000;

// The element a mention token becomes; the renderer draws it as the pill.
export const MENTION_TAG = 'brindle-mention';

function hasLongLine(value: string): boolean {
  let start = 0;
  while (start <= value.length) {
    let end = value.indexOf('\n', start);
    if (end < 0) end = value.length;
    if (end - start > MAX_HIGHLIGHT_LINE) return true;
    start = end + 1;
  }
  return false;
}

function splitText(value: string): MdContent[] {
  const out: MdContent[] = [];
  const pushText = (s: string) => {
    const lines = s.split('\n');
    lines.forEach((line, i) => {
      if (i > 0) out.push({ type: 'break' });
      if (line !== '') out.push({ type: 'text', value: line });
    });
  };
  let last = 0;
  for (const m of value.matchAll(MENTION_TOKEN)) {
    if (m.index > last) pushText(value.slice(last, m.index));
    out.push({ type: 'mention', userId: m[1]! } as unknown as MdContent);
    last = m.index + m[0].length;
  }
  if (last < value.length) pushText(value.slice(last));
  return out;
}

function imageText(node: MdContent): MdContent {
  const alt = (node as { alt?: string | null }).alt ?? '';
  return { type: 'text', value: alt };
}

function rewrite(parent: MdParent): void {
  const next: MdContent[] = [];
  let changed = false;
  for (const child of parent.children as MdContent[]) {
    switch (child.type) {
      case 'html':
        changed = true;
        break;
      case 'text': {
        const v = (child as Text).value;
        if (v.includes('\n') || v.includes('<@')) {
          next.push(...splitText(v));
          changed = true;
        } else next.push(child);
        break;
      }
      case 'image':
      case 'imageReference':
        next.push(imageText(child));
        changed = true;
        break;
      case 'code': {
        const code = child as Code;
        code.lang = hasLongLine(code.value) ? null : resolveLanguage(code.lang);
        code.meta = null;
        next.push(code);
        break;
      }
      default:
        if ('children' in child) rewrite(child as MdParent);
        next.push(child);
    }
  }
  if (changed) parent.children = next as never;
}

// A mention node as its element. (Through `data.hProperties` the markdown
// to HTML step would deep-clone the properties of every mention, which cost
// more than drawing the message.)
export const mentionHandlers = {
  mention: (_state: unknown, node: { userId: string }): Element => ({ type: 'element', tagName: MENTION_TAG, properties: { dataMentionId: node.userId }, children: [] }),
};

// Mentions and hard breaks in text nodes only (code and inline code keep what
// was typed), images as their alternative text, raw HTML dropped, and code
// languages through the pages' own table.
export function remarkPageRules() {
  return (tree: MdRoot) => {
    rewrite(tree);
  };
}

const KEPT = new Set(['p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'a', 'ul', 'ol', 'li', 'input', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'span', 'sup', 'section', 'img']);
// What the highlighter and the list extension write: fixed names, never a
// message's text.
const CLASS = /^(?:hljs(?:-[a-z0-9_]+)*|[a-z]+_+|language-[a-z]+|task-list-item|contains-task-list)$/;
const MENTION_ID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/;
const ALIGN = new Set(['left', 'right', 'center']);
// Footnote ids carry the clobber prefix, so they cannot shadow the page's own.
const FOOTNOTE_ID = /^user-content-[\w-]{1,200}$/;

function classes(v: unknown): string[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const kept = v.filter((c): c is string => typeof c === 'string' && CLASS.test(c));
  return kept.length ? kept : undefined;
}

type Props = Element['properties'];

function keptProps(el: Element, parent: Element | HastRoot): Props | null {
  const p = el.properties ?? {};
  const out: Props = {};
  const id = typeof p.id === 'string' && FOOTNOTE_ID.test(p.id) ? p.id : undefined;
  switch (el.tagName) {
    case 'a': {
      const href = checkHref(p.href);
      if (href === null) return null;
      // a mail address is text with the address as its tooltip
      if (isMailto(href)) {
        el.tagName = 'span';
        return { className: ['md-mailto'], title: mailAddress(href) };
      }
      // clicks reach the renderer's handler, never a navigation
      Object.assign(out, { href, title: href, rel: 'noopener noreferrer nofollow', dataCtx: 'link', dataCtxHref: href });
      if (id) out.id = id;
      return out;
    }
    case 'input': {
      const inTask = parent.type === 'element' && parent.tagName === 'li';
      if (p.type !== 'checkbox' || !inTask) return null;
      return { type: 'checkbox', checked: p.checked === true, disabled: true, readOnly: true };
    }
    case MENTION_TAG:
      return typeof p.dataMentionId === 'string' && MENTION_ID.test(p.dataMentionId) ? { dataMentionId: p.dataMentionId } : null;
    case 'th':
    case 'td':
      // a class, not the attribute, which the page would turn into a style
      if (typeof p.align === 'string' && ALIGN.has(p.align)) out.className = [`align-${p.align}`];
      return out;
    case 'ol':
      if (typeof p.start === 'number' && Number.isSafeInteger(p.start) && p.start >= 0) out.start = p.start;
      return out;
    case 'li':
    case 'sup':
    case 'section':
    case 'h2':
      if (id) out.id = id;
      break;
  }
  const cls = classes(p.className);
  if (cls && (el.tagName === 'code' || el.tagName === 'span' || el.tagName === 'pre' || el.tagName === 'li' || el.tagName === 'ul' || el.tagName === 'ol')) out.className = cls;
  return out;
}

function cleanChildren(parent: Element | HastRoot): void {
  const out: HastContent[] = [];
  for (const child of parent.children) {
    if (child.type === 'text') {
      out.push(child);
      continue;
    }
    if (child.type !== 'element') continue;
    if (child.tagName === 'img') {
      const alt = child.properties?.alt;
      if (typeof alt === 'string' && alt !== '') out.push({ type: 'text', value: alt });
      continue;
    }
    // a block's tokens are checked as they are made, so they skip this walk
    if (child.tagName === 'pre') stashCode(child);
    cleanChildren(child);
    const props = KEPT.has(child.tagName) || child.tagName === MENTION_TAG ? keptProps(child, parent) : null;
    if (props === null) {
      if (child.tagName !== 'input' && child.tagName !== MENTION_TAG) out.push(...child.children);
      continue;
    }
    child.properties = props;
    out.push(child);
  }
  parent.children = out as ElementContent[];
}

// Elements outside the list give way to their children; attributes outside
// it are dropped; a link whose address fails the policy becomes its text.
export function rehypeAllowList() {
  return (tree: HastRoot) => {
    cleanChildren(tree);
  };
}

// What a code block's `code` element keeps aside: its tokens, already page
// nodes (only spans with the classes the list allows, and text), and its
// text for the copy button.
export interface CodeStash {
  dom: DocumentFragment;
  text: string;
  // the element the tokens were moved into; a second element gets a copy
  holder?: HTMLElement;
}

function textOf(nodes: readonly ElementContent[]): string {
  let out = '';
  for (const n of nodes) out += n.type === 'text' ? n.value : n.type === 'element' ? textOf(n.children) : '';
  return out;
}

// A highlighter scope as its class ("title.function" → "hljs-title
// function_"), or null when a piece falls outside the list. Scopes are the
// grammars' fixed names, so each is checked once.
const scopeClasses = new Map<string, string | null>();
function classOfScope(scope: string): string | null {
  let cls = scopeClasses.get(scope);
  if (cls !== undefined) return cls;
  const pieces = scope.startsWith('language:') ? [scope.replace('language:', 'language-')] : scope.split('.').map((p, i) => (i ? p + '_'.repeat(i) : `hljs-${p}`));
  cls = pieces.every((c) => CLASS.test(c)) ? pieces.join(' ') : null;
  scopeClasses.set(scope, cls);
  return cls;
}

// Text as markup: what the parser would read as markup is replaced, and a
// carriage return, which it would turn into a line feed (a NUL, which it
// would drop, the markdown parser has already replaced).
const MARKUP = /[&<>\r\0]/;
const MARKUP_ALL = /[&<>\r\0]/g;
const ENTITY: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '\r': '&#13;', '\0': '\uFFFD' };
const escapeText = (v: string) => (MARKUP.test(v) ? v.replace(MARKUP_ALL, (c) => ENTITY[c]!) : v);

// The highlighter's output as markup that the page parses once into nodes:
// spans with the classes the list allows (each scope checked once) and
// escaped text, no tree of objects between its tokens and the page and no
// walk over them afterwards (a node made by a call each cost more than the
// highlighting). A scope outside the list gives way to its text.
export class NodeEmitter {
  private out = '';
  // per open scope: whether it wrote a span
  private open: boolean[] = [];
  private nodes: DocumentFragment | null = null;

  constructor(_options?: unknown) {}

  addText(value: string): void {
    this.out += escapeText(value);
  }

  openNode(scope: unknown): void {
    const cls = classOfScope(String(scope));
    this.open.push(cls !== null);
    // (a class is letters, digits, '_', '-' and spaces: nothing that ends the attribute)
    if (cls !== null) this.out += `<span class="${cls}">`;
  }

  closeNode(): void {
    if (this.open.pop() === true) this.out += '</span>';
  }

  startScope(scope: unknown): void {
    this.openNode(scope);
  }

  endScope(): void {
    this.closeNode();
  }

  __addSublanguage(other: NodeEmitter, name?: string): void {
    other.finalize();
    if (name) {
      this.openNode(`language:${name}`);
      this.out += other.out;
      this.closeNode();
    } else this.out += other.out;
  }

  finalize(): void {
    while (this.open.length) this.closeNode();
  }

  toHTML(): string {
    return '';
  }

  // The markup as nodes, parsed once in an inert template (nothing in it runs or loads).
  get root(): DocumentFragment {
    if (this.nodes === null) {
      const t = document.createElement('template');
      t.innerHTML = this.out;
      this.nodes = t.content;
    }
    return this.nodes;
  }
}

// Our own instance: the grammars of the table, our emitter, no detection.
const highlighter = hljs.newInstance();
for (const [name, grammar] of Object.entries(GRAMMARS)) highlighter.registerLanguage(name, grammar);
highlighter.configure({ __emitter: NodeEmitter as never, classPrefix: 'hljs-' });
const LANGUAGE_CLASS = 'language-';

// The grammar a block's language class names (set from the pages' table on
// the markdown tree), or null.
function grammarOf(code: Element): LanguageName | null {
  const list = code.properties?.className;
  if (!Array.isArray(list)) return null;
  for (const c of list) {
    if (typeof c !== 'string' || !c.startsWith(LANGUAGE_CLASS)) continue;
    const name = c.slice(LANGUAGE_CLASS.length);
    return Object.hasOwn(GRAMMARS, name) ? (name as LanguageName) : null;
  }
  return null;
}

function plainNodes(text: string): DocumentFragment {
  const f = document.createDocumentFragment();
  if (text !== '') f.appendChild(document.createTextNode(text));
  return f;
}

// A block's nodes: highlighted when its language has a grammar (the code
// element then carries the highlighter's class), else its text as it is.
export function highlightedNodes(lang: LanguageName, text: string): DocumentFragment | null {
  try {
    const result = highlighter.highlight(text, { language: lang, ignoreIllegals: true }) as unknown as { _emitter: NodeEmitter; errorRaised?: unknown };
    if (result.errorRaised) throw result.errorRaised;
    return result._emitter.root;
  } catch (e) {
    console.warn('code block not highlighted', e);
    return null;
  }
}

function nodesOf(code: Element, text: string): DocumentFragment {
  const lang = grammarOf(code);
  const dom = lang ? highlightedNodes(lang, text) : null;
  if (!dom) return plainNodes(text);
  const list = code.properties.className as unknown[];
  if (!list.includes('hljs')) list.unshift('hljs');
  return dom.firstChild ? dom : plainNodes(text);
}

// A block's highlighted tokens are hundreds of spans: made into page nodes
// as they are highlighted, they need no component each and are never
// walked again.
function stashCode(pre: Element): void {
  for (const code of pre.children) {
    if (code.type !== 'element' || code.tagName !== 'code') continue;
    const text = textOf(code.children);
    const stash: CodeStash = { dom: nodesOf(code, text), text };
    code.data = { ...code.data, codeStash: stash } as typeof code.data;
    code.children = [];
  }
}

export function codeStashOf(node: Element | undefined): CodeStash | null {
  const stash = (node?.data as { codeStash?: CodeStash } | undefined)?.codeStash;
  return stash ?? null;
}

// Puts a block's tokens into its element: moved the first time, copied from
// the element that holds them for any other.
export function fillCode(el: HTMLElement, stash: CodeStash): void {
  if (stash.holder === el) return;
  if (stash.holder) {
    const copy = document.createDocumentFragment();
    for (const n of stash.holder.childNodes) copy.appendChild(n.cloneNode(true));
    el.replaceChildren(copy);
  } else el.replaceChildren(stash.dom);
  stash.holder = el;
}
