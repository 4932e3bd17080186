// The one renderer of user text: messages, pins and profile descriptions.
import { Component, memo, useCallback, useState, type ReactNode, type MouseEvent } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { toText } from 'hast-util-to-text';
import { useT } from '../../i18n/useT';
import { CodeBlock } from './CodeBlock';
import { guardVerdict, plainParts } from './guard';
import { openLink } from './linkOpen';
import { useMentionSlot, type MentionComponent } from './mentionSlot';
import { codeStashOf, MENTION_TAG, mentionHandlers, rehypeAllowList, remarkPageRules, fillCode } from './tree';

export type LinkHandler = (href: string) => void;

const remarkPlugins = [remarkGfm, remarkPageRules];
// Code blocks are highlighted as the allow-list stashes them.
const rehypePlugins = [rehypeAllowList];
const remarkRehypeOptions = { handlers: mentionHandlers } as NonNullable<Parameters<typeof ReactMarkdown>[0]['remarkRehypeOptions']>;
// Addresses were checked by the allow-list; nothing else carries one.
const keepUrl = (url: string) => url;
const defaultLinkHandler: LinkHandler = (href) => void openLink(href);

type HastElement = Parameters<typeof codeStashOf>[0];

// A block's text, kept aside with its tokens (or read from the tree).
function blockText(pre: HastElement): string {
  const code = pre?.children.find((c): c is NonNullable<HastElement> => c.type === 'element' && c.tagName === 'code');
  return codeStashOf(code)?.text ?? (pre ? toText(pre) : '');
}

function StashedCode({ node, className }: { node?: HastElement; className?: string }) {
  const stash = codeStashOf(node);
  // the tokens go in once: the element has no children of React's
  const fill = useCallback(
    (el: HTMLElement | null) => {
      if (el && stash) fillCode(el, stash);
    },
    [stash],
  );
  return stash ? <code className={className} ref={fill} /> : <code className={className} />;
}

function components(Mention: MentionComponent): Components {
  return {
    pre: ({ node, children }) => <CodeBlock text={blockText(node)}>{children}</CodeBlock>,
    code: ({ node, className, children }) => (codeStashOf(node) ? <StashedCode node={node} className={className} /> : <code className={className}>{children}</code>),
    [MENTION_TAG]: ({ node }: { node?: { properties?: Record<string, unknown> } }) => <Mention userId={String(node?.properties?.dataMentionId)} />,
  } as Components;
}

// Links carry their checked address; one handler on the block takes their
// clicks and middle clicks.
function linkClick(onLink: LinkHandler) {
  return (e: MouseEvent) => {
    if (e.type === 'auxclick' && e.button !== 1) return;
    const a = (e.target as Element).closest?.('a[data-ctx="link"]');
    const href = a?.getAttribute('data-ctx-href');
    if (!a || !href || !e.currentTarget.contains(a)) return;
    e.preventDefault();
    onLink(href);
  };
}

// Components are rebuilt only when the pill changes.
const cache = new WeakMap<MentionComponent, Components>();
function componentsFor(Mention: MentionComponent): Components {
  let c = cache.get(Mention);
  if (!c) cache.set(Mention, (c = components(Mention)));
  return c;
}
const clickCache = new WeakMap<LinkHandler, (e: MouseEvent) => void>();
function clickFor(onLink: LinkHandler) {
  let c = clickCache.get(onLink);
  if (!c) clickCache.set(onLink, (c = linkClick(onLink)));
  return c;
}

function Plain({ source, Mention, children }: { source: string; Mention: MentionComponent; children?: ReactNode }) {
  return (
    <div className="markdown markdown-plain selectable" data-testid="markdown-plain">
      {plainParts(source).map((p, i) => (typeof p === 'string' ? p : <Mention key={i} userId={p.mention} />))}
      {children}
    </div>
  );
}

interface GuardProps {
  fallback: ReactNode;
  children: ReactNode;
}

// A render that throws shows the plain form; the boundary is keyed by the
// source, so a changed text is tried again.
class RenderGuard extends Component<GuardProps, { failed: boolean }> {
  override state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  override componentDidCatch(error: unknown) {
    console.warn('markdown render failed; shown plain', error);
  }
  override render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

export interface MarkdownProps {
  source: string;
  onLinkClick?: LinkHandler;
}

function Formatted({ source, onLink, Mention }: { source: string; onLink: LinkHandler; Mention: MentionComponent }) {
  return (
    <div className="markdown selectable" data-testid="markdown" onClick={clickFor(onLink)} onAuxClick={clickFor(onLink)}>
      <ReactMarkdown remarkPlugins={remarkPlugins} remarkRehypeOptions={remarkRehypeOptions} rehypePlugins={rehypePlugins} components={componentsFor(Mention)} urlTransform={keepUrl} skipHtml>
        {source}
      </ReactMarkdown>
    </div>
  );
}

// A text of words alone (letters, digits, spaces and marks no markdown rule
// reads, on one line, not indented) is one paragraph as typed: drawn without
// the parser, which costs more than the rest of a message row.
const WORDS_ONLY = /^[\p{L}\p{N}][\p{L}\p{M}\p{N} ,'"?!;%]*$/u;
export const wordsOnly = (source: string) => WORDS_ONLY.test(source);

function Words({ source, onLink }: { source: string; onLink: LinkHandler }) {
  return (
    <div className="markdown selectable" data-testid="markdown" onClick={clickFor(onLink)} onAuxClick={clickFor(onLink)}>
      <p>{source.trimEnd()}</p>
    </div>
  );
}

function MarkdownView({ source, onLinkClick = defaultLinkHandler }: MarkdownProps) {
  const t = useT();
  const { pill: Mention, scope: Scope } = useMentionSlot();
  const [formattedFor, setFormattedFor] = useState<string | null>(null);
  const verdict = guardVerdict(source);
  // only a text with a token can hold a pill
  const scoped = (node: ReactNode) => (Scope && source.includes('<@') ? <Scope>{node}</Scope> : node);
  const plain = <Plain source={source} Mention={Mention} />;
  if (verdict === 'plain') return scoped(plain);
  if (verdict === 'long' && formattedFor !== source) {
    return scoped(
      <Plain source={source} Mention={Mention}>
        <div>
          <button type="button" className="button button-secondary button-sm markdown-format" onClick={() => setFormattedFor(source)}>
            {t('markdown.format')}
          </button>
        </div>
      </Plain>,
    );
  }
  if (wordsOnly(source)) return <Words source={source} onLink={onLinkClick} />;
  return scoped(
    <RenderGuard key={source} fallback={plain}>
      <Formatted source={source} onLink={onLinkClick} Mention={Mention} />
    </RenderGuard>,
  );
}

export const Markdown = memo(MarkdownView);
