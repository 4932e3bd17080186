// The guild screens' subscription to the core: reference-counted, the last
// one to stop ends it.
import { appStore } from '../../app/store';
import { coreCall } from '../../bridge/core';
import { onCoreEvent, onCoreEventLagged } from '../../bridge/events';
import type { CoreEvent } from '../../bridge/types';
import { accountDoc, chooseAccountDocument } from './accountStore';
import { applySelection, correctSelection, resetUserSelected, startupChoice, userHasSelected } from './selection';
import { EMPTY_GUILDS, guildStore, reduceCoreEvent, storeItems, type GuildState } from './store';
import { guildKey } from './types';
import { showToast } from '../../ui/toasts';

let refs = 0;
let stop: (() => void) | null = null;
let startupDone = false;
let listAnswered = false;
let generation = 0;

type ReadyHook = (host: string) => void;
const readyHooks = new Set<ReadyHook>();

// Screens that hold per-host data refresh it when a host is ready again.
export function onHostReady(h: ReadyHook): () => void {
  readyHooks.add(h);
  return () => {
    readyHooks.delete(h);
  };
}

function trackSession(): void {
  const s = appStore.get().session;
  chooseAccountDocument(s?.origin ?? null, s?.account_id ?? null);
}

export function tryStartupSelection(): void {
  if (startupDone || !listAnswered) return;
  const app = appStore.get();
  if (!app.session || app.profile.state !== 'logged_in') return;
  if (userHasSelected() || app.selection.guild !== null) {
    startupDone = true;
    return;
  }
  const choice = startupChoice(guildStore.get(), accountDoc.get());
  if (!choice) return;
  startupDone = true;
  applySelection(choice);
}

function recorrect(): void {
  const sel = appStore.get().selection;
  const next = correctSelection(guildStore.get(), sel);
  if (next.guild !== sel.guild || next.channelId !== sel.channelId) {
    if (next.guild === null && sel.guild === null) return;
    applySelection(next);
  }
}

async function loadList(gen: number): Promise<void> {
  try {
    const items = await coreCall({ op: 'guild.list' });
    if (gen === generation) guildStore.set((s) => storeItems(s, items));
  } catch {
    // the store stays as it is; the start-up choice is still tried
  }
  if (gen !== generation) return;
  listAnswered = true;
  tryStartupSelection();
}

// The selected text channel, when the event takes it away from its guild.
function deletedChannel(before: GuildState, after: GuildState): string | null {
  const sel = appStore.get().selection.guild;
  const id = appStore.get().selection.channelId;
  if (!sel || !id) return null;
  const key = guildKey(sel.host, sel.guild_id);
  const was = before.guilds[key]?.full.channels.find((c) => c.id === id && c.kind === 'text');
  const now = after.guilds[key];
  return was && now && !now.full.channels.some((c) => c.id === id) ? was.name : null;
}

function onEvent(ev: CoreEvent): void {
  const before = guildStore.get();
  const after = reduceCoreEvent(before, ev, Date.now());
  const gone = after === before ? null : deletedChannel(before, after);
  guildStore.set(after);
  if (gone !== null) showToast('guilds.channels.deleted_toast', { params: { name: gone } });
  if (ev.type === 'guild.ready' && typeof ev.host === 'string') {
    for (const h of [...readyHooks]) h(ev.host);
    tryStartupSelection();
  } else if (ev.type === 'guild.event' && (ev.event as { t?: unknown } | undefined)?.t === 'guild.create') {
    tryStartupSelection();
  }
}

function start(): () => void {
  generation++;
  const gen = generation;
  startupDone = false;
  listAnswered = false;
  resetUserSelected();
  guildStore.set(EMPTY_GUILDS);
  trackSession();
  const offs = [
    onCoreEvent(onEvent),
    onCoreEventLagged(() => {
      void loadList(gen);
      const hosts = guildStore.get().hosts;
      for (const h of Object.keys(hosts)) if (hosts[h]!.state === 'ready') for (const hook of [...readyHooks]) hook(h);
    }),
    guildStore.subscribe(recorrect),
    appStore.subscribe(trackSession),
  ];
  void loadList(gen);
  return () => {
    generation++;
    for (const off of offs) off();
  };
}

export function startGuilds(): () => void {
  if (refs++ === 0) stop = start();
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    if (--refs === 0) {
      stop?.();
      stop = null;
    }
  };
}
