// The bench page: our renderer beside the same library's plain render, and
// the highlighter and a CommonMark parser called directly.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import hljs from 'highlight.js/lib/core';
import python from 'highlight.js/lib/languages/python';
import typescript from 'highlight.js/lib/languages/typescript';
import * as commonmark from 'commonmark';
import { Markdown } from '../../ui/src/features/markdown';
import { registerMentionComponent } from '../../ui/src/features/markdown/mentionSlot';
import { MentionPill, MentionScope } from '../../ui/src/features/mentions/MentionPill';
import { select } from '../../ui/src/app/store';
import { EMPTY_GUILDS, guildReady, guildStore } from '../../ui/src/features/guilds/store';
import type { GuildFull } from '../../ui/src/features/guilds/types';

hljs.registerLanguage('python', python);
hljs.registerLanguage('typescript', typescript);
// the real pill, reading the members of the selected guild
registerMentionComponent(MentionPill, MentionScope);
const H = 'https://bench.test';
const G = '01JG0000000000000000000G10';

// The selected guild, with the members the messages mention.
function members(ids: string[]): void {
  const member = (user_id: string, i: number) => ({ user_id, guild_id: G, handle: `member${i}@bench.test`, display_name: `Member ${i}`, description_md: '', avatar_sha256: null, roles: [], joined_at: 0, badge: i % 20 === 0 ? 'dev' : null });
  const full: GuildFull = { guild: { id: G, name: 'Bench', icon_sha256: null, description: '', owner_id: ids[0]! }, channels: [], roles: [], members: ids.map(member), voice_states: [] };
  guildStore.set(guildReady(EMPTY_GUILDS, H, ids[0]!, [full]));
  select({ host: H, guild_id: G });
}

const plainRemark = [remarkGfm];
// in the container a styled block needs, as ours has
const plain = (s: string) => (
  <div className="markdown">
    <ReactMarkdown remarkPlugins={plainRemark}>{s}</ReactMarkdown>
  </div>
);
const ours = (s: string) => <Markdown source={s} onLinkClick={() => {}} />;

// A collection before each timed run (when the page may ask for one): a run
// does not pay for the garbage of the run before it.
const collect = () => (globalThis as { gc?: () => void }).gc?.();

interface Run {
  times: number[];
  nodes: number;
}

// Each message in its own root, rendered synchronously: its time is its task.
function renderEach(sources: string[], draw: (s: string) => React.ReactNode): Run {
  const times: number[] = [];
  let nodes = 0;
  const box = document.createElement('div');
  document.body.append(box);
  collect();
  for (const s of sources) {
    const el = document.createElement('div');
    box.append(el);
    const root = createRoot(el);
    const t0 = performance.now();
    flushSync(() => root.render(draw(s)));
    times.push(performance.now() - t0);
    nodes += el.querySelectorAll('*').length;
    root.unmount();
    el.remove();
  }
  box.remove();
  return { times, nodes };
}

function highlightDirect(codes: { lang: string; code: string }[]): Run {
  const times: number[] = [];
  let nodes = 0;
  collect();
  for (const { lang, code } of codes) {
    const pre = document.createElement('pre');
    document.body.append(pre);
    const t0 = performance.now();
    pre.innerHTML = `<code class="hljs">${hljs.highlight(code, { language: lang }).value}</code>`;
    times.push(performance.now() - t0);
    nodes += pre.querySelectorAll('*').length;
    pre.remove();
  }
  return { times, nodes };
}

function commonmarkDirect(sources: string[]): Run {
  const times: number[] = [];
  const reader = new commonmark.Parser();
  const writer = new commonmark.HtmlRenderer({ safe: true });
  collect();
  for (const s of sources) {
    const t0 = performance.now();
    writer.render(reader.parse(s));
    times.push(performance.now() - t0);
  }
  return { times, nodes: 0 };
}

// Pressing "Show formatting" on a long text: the click to the drawn markdown.
function showFormatting(source: string): number {
  const el = document.createElement('div');
  document.body.append(el);
  const root = createRoot(el);
  flushSync(() => root.render(ours(source)));
  const button = el.querySelector('button.markdown-format') as HTMLButtonElement;
  collect();
  const t0 = performance.now();
  flushSync(() => button.click());
  const t = performance.now() - t0;
  root.unmount();
  el.remove();
  return t;
}

Object.assign(window, {
  bench: {
    ours: (s: string[]) => renderEach(s, ours),
    plain: (s: string[]) => renderEach(s, plain),
    highlightDirect,
    commonmarkDirect,
    showFormatting,
    members,
  },
});
document.body.dataset.ready = '1';
