import { afterEach, describe, expect, it, vi } from 'vitest';
import { flatten, registerMenu, resolveTarget, sectionsFor, targetOf } from './menus';

const html = (s: string) => {
  document.body.innerHTML = s;
  return document.body;
};

describe('menu targets', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it('need every field of their kind', () => {
    html(`<div id="a" data-ctx="message" data-ctx-host="h" data-ctx-guild-id="g" data-ctx-channel-id="c" data-ctx-message-id="m"></div>
          <div id="b" data-ctx="message" data-ctx-host="h" data-ctx-guild-id="g" data-ctx-channel-id="" data-ctx-message-id="m"></div>
          <div id="c" data-ctx="nonsense" data-ctx-host="h"></div>`);
    expect(targetOf(document.getElementById('a')!)?.fields).toEqual({ host: 'h', guildId: 'g', channelId: 'c', messageId: 'm' });
    expect(targetOf(document.getElementById('b')!)).toBeNull();
    expect(targetOf(document.getElementById('c')!)).toBeNull();
  });

  it('skip an incomplete element for the next complete one around it', () => {
    html(`<div data-ctx="guild" data-ctx-host="h" data-ctx-guild-id="g"><span data-ctx="channel" data-ctx-host="h"><b id="x">x</b></span></div>`);
    const r = resolveTarget(document.getElementById('x'));
    expect(r?.kind === 'target' && r.target.kind).toBe('guild');
  });

  it('give a text field its own menu, and a link its enclosing target after it', () => {
    html(`<div data-ctx="message" data-ctx-host="h" data-ctx-guild-id="g" data-ctx-channel-id="c" data-ctx-message-id="m">
            <textarea id="t"></textarea><a id="l" data-ctx="link" data-ctx-href="https://x.test/">x</a></div>`);
    expect(resolveTarget(document.getElementById('t'))?.kind).toBe('text');
    const r = resolveTarget(document.getElementById('l'));
    expect(r?.kind === 'target' && [r.target.kind, r.outer?.kind]).toEqual(['link', 'message']);
  });
});

describe('menu sections', () => {
  it('follow group order, replace a provider of the same id, and leave out one that throws', () => {
    const el = html('<div></div>').firstElementChild as HTMLElement;
    const target = { kind: 'test-kind', fields: {}, el };
    const item = (id: string) => ({ id, label: id, run: () => {} });
    const undo = [
      registerMenu('test-kind', { id: 'late', group: 90, items: () => [item('z')] }),
      registerMenu('test-kind', { id: 'first', group: 10, items: () => [item('a')] }),
      registerMenu('test-kind', { id: 'first', group: 10, items: () => [item('a2')] }),
      registerMenu('test-kind', { id: 'mid', items: () => [item('m')] }),
      registerMenu('test-kind', {
        id: 'broken',
        items: () => {
          throw new Error('boom');
        },
      }),
    ];
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(flatten(sectionsFor(target)).map((i) => i.id)).toEqual(['a2', 'sep-50-1', 'm', 'sep-90-2', 'z']);
    expect(err).toHaveBeenCalledOnce();
    undo.forEach((u) => u());
    expect(sectionsFor(target)).toEqual([]);
    err.mockRestore();
  });
});
