#!/usr/bin/env node
// Markdown rendering in headless chromium, beside yardsticks in the same run:
// 10,000 chat-like messages through our renderer and through react-markdown
// with remark-gfm alone; code blocks beside highlight.js called directly; the
// pathological inputs beside commonmark.js; "Show formatting" on 1 MB beside
// the plain library on the same text.
//
//   node bench/ui_markdown/run.mjs [--messages N]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBenchPage, ui } from '../ui_page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { hostileTexts, megabyte } = await import(path.join(ui, 'e2e/fixtures/hostile.mjs'));

const count = Number(process.argv[process.argv.indexOf('--messages') + 1]) || 10_000;
const TARGET_RATIO = 1.25;
const TARGET_P99_MS = 4;
const TARGET_HIGHLIGHT_RATIO = 1.2;
const TARGET_LONGEST_MS = 50;
const TARGET_GUARDED_MS = 5;
const TARGET_FORMAT_RATIO = 1.2;

// The selected guild's members, whom the messages mention.
const MEMBERS = 300;
function memberIds() {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const digits = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  return Array.from({ length: MEMBERS }, () => '01J' + Array.from({ length: 23 }, () => digits[Math.floor(rnd() * digits.length)]).join(''));
}
const members = memberIds();

// Deterministic chat: sentences, mentions, links, inline code, lists, a few code blocks.
function chat(n) {
  let seed = 42;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const words = 'the a we should ship it today tomorrow build test fix bug merge look nice great thanks review later maybe soon works broken again'.split(' ');
  const sentence = () => Array.from({ length: 3 + Math.floor(rnd() * 12) }, () => pick(words)).join(' ');
  // (as many draws as a whole id takes, so the other messages stay as they were)
  const id = () => {
    let h = 0;
    for (let k = 0; k < 23; k++) h = (h * 31 + Math.floor(rnd() * 32)) >>> 0;
    return members[h % MEMBERS];
  };
  const out = [];
  for (let i = 0; i < n; i++) {
    const r = rnd();
    if (r < 0.45) out.push(sentence());
    else if (r < 0.6) out.push(`<@${id()}> ${sentence()}`);
    else if (r < 0.7) out.push(`${sentence()} https://example.com/${pick(words)}?q=${i} ${sentence()}`);
    else if (r < 0.8) out.push(`${sentence()} \`${pick(words)}()\` **${pick(words)}** _${pick(words)}_`);
    else if (r < 0.88) out.push(`${sentence()}:\n- ${sentence()}\n- ${sentence()}\n- [${pick(words)}](https://example.com/${i})`);
    else if (r < 0.93) out.push(`> ${sentence()}\n\n${sentence()}\n${sentence()}`);
    else out.push('```' + pick(['py', 'ts', '']) + '\n' + Array.from({ length: 2 + Math.floor(rnd() * 8) }, () => `x = ${pick(words)}(${i})`).join('\n') + '\n```');
  }
  return out;
}

const codeBlocks = () => {
  const py = Array.from({ length: 20 }, (_, i) => `def f${i}(x, y=${i}):\n    return [v * ${i} for v in range(x) if v % 3 == 0]  # step ${i}`).join('\n');
  const ts = Array.from({ length: 40 }, (_, i) => `export function f${i}(x: number): string[] { return Array.from({ length: x }, (_, k) => \`\${k}-${i}\`); }`).join('\n');
  return [
    { lang: 'python', fence: 'py', code: py },
    { lang: 'typescript', fence: 'ts', code: ts },
  ];
};

const stats = (times) => {
  const s = [...times].sort((a, b) => a - b);
  const sum = s.reduce((a, b) => a + b, 0);
  return { total: sum, p50: s[Math.floor(s.length * 0.5)], p99: s[Math.min(s.length - 1, Math.floor(s.length * 0.99))], max: s.at(-1) };
};
const ms = (x) => `${x.toFixed(2)} ms`;
const verdict = (ok) => (ok ? 'met' : 'MISSED');

// an isolated page's clock reads microseconds (a message takes a fraction of
// a millisecond); gc() for the page, so each timed run starts after a collection
const { page, close } = await openBenchPage(here, { args: ['--js-flags=--expose-gc'], isolated: true });

const messages = chat(count);
await page.evaluate((ids) => window.bench.members(ids), members);
// warm both paths once
await page.evaluate((s) => (window.bench.ours(s), window.bench.plain(s)), messages.slice(0, 300));
// Rounds of the two sides in a turning order, each after a collection: a
// round's ratio compares the sides under the machine's state of the moment,
// and the verdict is the median of the rounds' ratios (a preemption or a
// neighbour's burst spoils one round, an outlier the median leaves out).
// Figures per message are the median round's; each side's best round is
// shown beside them.
const ROUNDS = 7;
const best = (a, b) => (!a || stats(b.times).total < stats(a.times).total ? b : a);
const mid = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
let ours = null;
let plain = null;
const msgRounds = [];
for (let i = 0; i < ROUNDS; i++) {
  const runOurs = () => page.evaluate((s) => window.bench.ours(s), messages);
  const runPlain = () => page.evaluate((s) => window.bench.plain(s), messages);
  let a;
  let b;
  if (i % 2 === 0) {
    a = await runOurs();
    b = await runPlain();
  } else {
    b = await runPlain();
    a = await runOurs();
  }
  const [sa, sb] = [stats(a.times), stats(b.times)];
  msgRounds.push({ ratio: sa.total / sb.total, ours: sa, plain: sb });
  ours = best(ours, a);
  plain = best(plain, b);
}
const timeRatio = mid(msgRounds.map((r) => r.ratio));
const roundOf = (side, key) => mid(msgRounds.map((r) => r[side][key]));
const o = { total: roundOf('ours', 'total'), p50: roundOf('ours', 'p50'), p99: roundOf('ours', 'p99'), max: roundOf('ours', 'max') };
const p = { total: roundOf('plain', 'total'), p50: roundOf('plain', 'p50'), p99: roundOf('plain', 'p99'), max: roundOf('plain', 'max') };
// the slowest round's p99: what a loaded moment gives
const p99Worst = Math.max(...msgRounds.map((r) => r.ours.p99));

const blocks = codeBlocks();
const fenced = blocks.map((b) => '```' + b.fence + '\n' + b.code + '\n```');
const reps = 20;
const codeOurs = () => page.evaluate(({ s, reps }) => window.bench.ours(Array(reps).fill(s).flat()), { s: fenced, reps });
const codeDirect = () => page.evaluate(({ c, reps }) => window.bench.highlightDirect(Array(reps).fill(c).flat()), { c: blocks, reps });
const codePlain = () => page.evaluate(({ s, reps }) => window.bench.plain(Array(reps).fill(s).flat()), { s: fenced, reps });
// Our render of a fence is the markdown's work (parsing, the tree, React)
// and the highlighting; the plain library draws the same fences unhighlighted,
// so what ours takes beyond it is what highlighting costs in the renderer.
// All three warmed, then rounds of the three in a turning order: the verdict
// is the median of the rounds' ratios (a round shares the machine's state of
// the moment; one a preemption spoilt is an outlier the median leaves out),
// each side's best round is shown beside it.
await codeOurs();
await codeDirect();
await codePlain();
const CODE_ROUNDS = 15;
let oursCode = null;
let direct = null;
let plainCode = null;
const codeRatios = [];
const wholeRatios = [];
for (let i = 0; i < CODE_ROUNDS; i++) {
  const got = {};
  const order = [['ours', codeOurs], ['direct', codeDirect], ['plain', codePlain]];
  for (let k = 0; k < 3; k++) {
    const [name, fn] = order[(i + k) % 3];
    got[name] = await fn();
  }
  const [o, d, pl] = [stats(got.ours.times).total, stats(got.direct.times).total, stats(got.plain.times).total];
  codeRatios.push((o - pl) / d);
  wholeRatios.push(o / d);
  oursCode = best(oursCode, got.ours);
  direct = best(direct, got.direct);
  plainCode = best(plainCode, got.plain);
}
const patho = hostileTexts();
// each input's best of five: a single run on a shared machine can catch a pause
const bestOf = async (fn) => {
  let best = null;
  for (let i = 0; i < 5; i++) {
    const r = await page.evaluate(fn, patho);
    best = best ? { times: best.times.map((t, k) => Math.min(t, r.times[k])) } : r;
  }
  return best;
};
const oursPatho = await bestOf((s) => window.bench.ours(s));
const cmPatho = await bestOf((s) => window.bench.commonmarkDirect(s));

const big = megabyte();
// A render of 1 MB is seconds of one task, which the machine's load moves by
// a third between runs: the sides run in pairs whose order turns, each run
// after a collection, and the verdict is the median of the pairs' ratios.
const FORMAT_PAIRS = 9;
const format = [];
const plainBig = [];
const formatRatios = [];
for (let i = 0; i < FORMAT_PAIRS; i++) {
  const oursRun = () => page.evaluate((s) => window.bench.showFormatting(s), big);
  const plainRun = async () => (await page.evaluate((s) => window.bench.plain([s]), big)).times[0];
  let a;
  let b;
  if (i % 2 === 0) {
    a = await oursRun();
    b = await plainRun();
  } else {
    b = await plainRun();
    a = await oursRun();
  }
  format.push(a);
  plainBig.push(b);
  formatRatios.push(a / b);
}
await close();

const lines = [];
const say = (s) => lines.push(s);
say(`ui_markdown: ${count} chat-like messages, each rendered alone; ${ROUNDS} rounds in a turning order, the median round's figures`);
say(`  ours          total ${ms(o.total)}  p50 ${ms(o.p50)}  p99 ${ms(o.p99)}  max ${ms(o.max)}  DOM nodes ${ours.nodes}  (best round ${ms(stats(ours.times).total)})`);
say(`  plain library total ${ms(p.total)}  p50 ${ms(p.p50)}  p99 ${ms(p.p99)}  max ${ms(p.max)}  DOM nodes ${plain.nodes}  (best round ${ms(stats(plain.times).total)})`);
say(`  time ratio ${timeRatio.toFixed(3)}, the median of the rounds' (target ≤ ${TARGET_RATIO}: ${verdict(timeRatio <= TARGET_RATIO)}); rounds ${msgRounds.map((r) => r.ratio.toFixed(3)).join(', ')}; best rounds ${(stats(ours.times).total / stats(plain.times).total).toFixed(3)}`);
say(`  nodes ratio ${(ours.nodes / plain.nodes).toFixed(3)} (${verdict(ours.nodes / plain.nodes <= TARGET_RATIO)}); p99 ${ms(o.p99)} (target ≤ ${TARGET_P99_MS} ms: ${verdict(o.p99 <= TARGET_P99_MS)}), the slowest round's ${ms(p99Worst)}`);
const oc = stats(oursCode.times).total;
const dc = stats(direct.times).total;
const pc = stats(plainCode.times).total;
const codeRatio = mid(codeRatios);
say(`code blocks (2 × 40 lines, ${reps} times; ${CODE_ROUNDS} rounds, medians of their ratios): highlighting in our renderer (ours − the plain library's unhighlighted render) ${codeRatio.toFixed(3)}× highlight.js highlight() (target ≤ ${TARGET_HIGHLIGHT_RATIO}: ${verdict(codeRatio <= TARGET_HIGHLIGHT_RATIO)}); our whole render ${mid(wholeRatios).toFixed(3)}×; best rounds: ours ${ms(oc)}, plain library ${ms(pc)}, highlight() ${ms(dc)}`);
say('pathological inputs (longest task, ours vs commonmark.js parse + render):');
let worst = 0;
patho.forEach((s, i) => {
  const guarded = s.length > 8000 || /^>{50}/.test(s);
  const t = oursPatho.times[i];
  worst = Math.max(worst, t);
  const ok = guarded ? t <= TARGET_GUARDED_MS : t <= TARGET_LONGEST_MS;
  say(`  ${JSON.stringify(s.slice(0, 24)).padEnd(30)} ${String(s.length).padStart(6)} chars ${guarded ? 'guarded' : 'parsed '}  ours ${ms(t).padStart(10)}  commonmark ${ms(cmPatho.times[i]).padStart(10)}  ${verdict(ok)}`);
});
const f = Math.min(...format);
const pb = Math.min(...plainBig);
const fr = mid(formatRatios);
say(`"Show formatting" on 1 MB, ${FORMAT_PAIRS} pairs: median of the pairs' ratios ${fr.toFixed(3)} (target ≤ ${TARGET_FORMAT_RATIO}: ${verdict(fr <= TARGET_FORMAT_RATIO)}); the pairs ${formatRatios.map((r) => r.toFixed(2)).join(', ')}; best runs ours ${ms(f)}, plain library ${ms(pb)}, ${(f / pb).toFixed(3)}`);
console.log(lines.join('\n'));
