// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { channelColor, firstTextChannel, groupChannels, navigableChannels, siblings } from './channels';
import { ch } from './fixtures';

const ids = (list: { id: string }[]) => list.map((c) => c.id);

describe('channel grouping', () => {
  const channels = [
    ch('V1', 'voice', 0),
    ch('CAT2', 'category', 1),
    ch('T2', 'text', 2),
    ch('CAT1', 'category', 0),
    ch('T1b', 'text', 1, { parent_id: 'CAT1' }),
    ch('T1a', 'text', 1, { parent_id: 'CAT1' }),
    ch('V2', 'voice', 0, { parent_id: 'CAT1' }),
    ch('T0', 'text', 5),
    ch('ORPHAN', 'text', 3, { parent_id: 'NOPE' }),
    ch('UNDER_TEXT', 'text', 4, { parent_id: 'T2' }),
    ch('X', 'unknown', 0, { parent_id: 'CAT2' }),
    ch('SUBCAT', 'category', 2, { parent_id: 'CAT1' }),
  ];

  it('puts the uncategorised first, then categories in order, text then voice then other', () => {
    const groups = groupChannels(channels);
    expect(groups.map((g) => g.category?.id ?? null)).toEqual([null, 'CAT1', 'CAT2', 'SUBCAT']);
    expect(ids(groups[0]!.text)).toEqual(['T2', 'ORPHAN', 'UNDER_TEXT', 'T0']);
    expect(ids(groups[0]!.voice)).toEqual(['V1']);
    // same position: the id decides
    expect(ids(groups[1]!.text)).toEqual(['T1a', 'T1b']);
    expect(ids(groups[1]!.voice)).toEqual(['V2']);
    expect(ids(groups[2]!.unknown)).toEqual(['X']);
  });

  it('navigates text then voice, group by group', () => {
    expect(ids(navigableChannels(channels))).toEqual(['T2', 'ORPHAN', 'UNDER_TEXT', 'T0', 'V1', 'T1a', 'T1b', 'V2']);
    expect(firstTextChannel(channels)?.id).toBe('T2');
    expect(firstTextChannel([ch('V', 'voice', 0)])).toBeNull();
  });

  it.each([
    ['T1b', ['T1a', 'T1b']],
    ['V1', ['V1']],
    ['T2', ['T2', 'ORPHAN', 'UNDER_TEXT', 'T0']],
    ['CAT2', ['CAT1', 'CAT2', 'SUBCAT']],
  ])('siblings of %s', (id, want) => {
    expect(ids(siblings(channels, channels.find((c) => c.id === id)!))).toEqual(want);
  });

  it.each([
    ['teal', 'teal'],
    ['grey', 'grey'],
    ['gray', null],
    ['Red', null],
    [null, null],
    [undefined, null],
  ])('colour %j reads as %j', (color, want) => {
    expect(channelColor({ color: color as string | null })).toBe(want);
  });
});
