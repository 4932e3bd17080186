// The two tree steps around the markdown pipeline: the pages' rules on the
// markdown tree, and the allow-list on the HTML tree that leaves nothing from
// a message able to run code, load anything or style the page.
import type { Element, ElementContent, Root as HastRoot, RootContent as HastContent } from 'hast';
import type { Code, Parent as MdParent, Root as MdRoot, RootContent as MdContent, Text } from 'mdast';
import { createLowlight } from 'lowlight';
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
    // the tokens are checked as they are drawn (spans with the
    // highlighter's classes, and text), so they skip this walk
    stashCode(tree);
    cleanChildren(tree);
  };
}

// What a code block's `code` element keeps aside: its checked tokens, drawn
// straight into the page, and its text for the copy button.
export interface CodeStash {
  tokens: ElementContent[];
  text: string;
}

function textOf(nodes: readonly ElementContent[]): string {
  let out = '';
  for (const n of nodes) out += n.type === 'text' ? n.value : n.type === 'element' ? textOf(n.children) : '';
  return out;
}

const lowlight = createLowlight(GRAMMARS);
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

// A block's tokens: highlighted when its language has a grammar (the code
// element then carries the highlighter's class), else its text as it is.
function tokensOf(code: Element, text: string): ElementContent[] {
  const lang = grammarOf(code);
  if (!lang) return code.children;
  let tokens: ElementContent[];
  try {
    tokens = lowlight.highlight(lang, text).children as ElementContent[];
  } catch (e) {
    console.warn('code block not highlighted', e);
    return code.children;
  }
  const list = code.properties.className as unknown[];
  if (!list.includes('hljs')) list.unshift('hljs');
  return tokens.length ? tokens : code.children;
}

// A block's highlighted tokens are hundreds of spans: made into page
// elements at once, they need no component each. They are made here, once
// per block, and never walked again.
function stashCode(parent: Element | HastRoot): void {
  for (const child of parent.children) {
    if (child.type !== 'element') continue;
    if (child.tagName !== 'pre') {
      stashCode(child);
      continue;
    }
    for (const code of child.children) {
      if (code.type !== 'element' || code.tagName !== 'code') continue;
      const text = textOf(code.children);
      const stash: CodeStash = { tokens: tokensOf(code, text), text };
      code.data = { ...code.data, codeStash: stash } as typeof code.data;
      code.children = [];
    }
  }
}

export function codeStashOf(node: Element | undefined): CodeStash | null {
  const stash = (node?.data as { codeStash?: CodeStash } | undefined)?.codeStash;
  return stash ?? null;
}

// The stashed tokens as page elements: only spans, with the classes the
// list allows, and text; anything else gives way to its children.
export function appendTokens(parent: Node, tokens: readonly ElementContent[]): void {
  for (const t of tokens) {
    if (t.type === 'text') {
      parent.appendChild(document.createTextNode(t.value));
      continue;
    }
    if (t.type !== 'element') continue;
    const cls = t.tagName === 'span' ? classes(t.properties?.className) : undefined;
    if (!cls) {
      appendTokens(parent, t.children);
      continue;
    }
    const span = document.createElement('span');
    span.className = cls.length === 1 ? cls[0]! : cls.join(' ');
    const only = t.children.length === 1 ? t.children[0]! : null;
    // most tokens hold one text
    if (only?.type === 'text') span.textContent = only.value;
    else appendTokens(span, t.children);
    parent.appendChild(span);
  }
}
