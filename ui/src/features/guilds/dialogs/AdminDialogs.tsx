// Creating a guild, and editing a guild and its channels. Every answer is
// applied to the guild store as the host's own event would be, as soon as
// it comes; nothing changes locally before it.
import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from 'react';
import { useStore } from '../../../app/observable';
import { appStore } from '../../../app/store';
import { coreCall, errorOf, featureErrorKey, type CoreError } from '../../../bridge/core';
import type { GuildRef } from '../../../bridge/types';
import { useT } from '../../../i18n/useT';
import { Dialog } from '../../../ui/Dialog';
import { Button, Select, TextInput } from '../../../ui/controls';
import { showToast } from '../../../ui/toasts';
import { Field } from '../../accounts/shared';
import { setEntry } from '../accountStore';
import { invokeCommand } from '../bus';
import { CHANNEL_COLORS, siblings } from '../channels';
import { moveChannel, positionText } from '../channelOps';
import { useHostLimits } from '../limits';
import { selectByUser } from '../selection';
import { guildEvent, guildStore, storeItem, type GuildEntry } from '../store';
import { channelKey, guildKey, isGuildFull, isObject, type Channel, type GuildListItem } from '../types';
import { CATEGORY_MAX, checkName, editSteps, runEdit, sizeChoices, sizeToSend, sizeUnsupported, type ChannelFields, type EditStep } from './rules';
import { closeDialog, openDialog, type DialogRequest } from './slot';

type Req<K extends DialogRequest['kind']> = Extract<DialogRequest, { kind: K }>;

const apply = (host: string, t: string, d: unknown) => guildStore.set((s) => guildEvent(s, host, t, d, Date.now()));
const useEntry = (g: GuildRef) => useStore(guildStore, (s) => s.guilds[guildKey(g.host, g.guild_id)]);
const errKey = (e: unknown) => featureErrorKey('guilds', errorOf(e));

// One request at a time, and the busy flag while it runs.
function useRunner() {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );
  const run = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      if (open.current) setBusy(false);
    }
  };
  return { busy, run, open };
}

// A text field whose error moves the focus to it.
function NameField({ label, value, onChange, error, hint, max = 100, testId, focusOnMount = false }: { label: string; value: string; onChange: (v: string) => void; error: string | null; hint?: ReactNode; max?: number; testId?: string; focusOnMount?: boolean }) {
  const t = useT();
  const input = useRef<HTMLInputElement>(null);
  // The form replaces the dialog's first step, so the dialog's own focus on open has already passed.
  useEffect(() => {
    if (focusOnMount) input.current?.focus();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (error) input.current?.focus();
  }, [error]);
  const check = checkName(value);
  return (
    <Field label={label} hint={hint} error={error} counter={check.counter ? <span className="field-hint">{t('guilds.form.counter', { count: check.length, max })}</span> : null}>
      {({ id, describedBy, invalid }) => (
        <TextInput id={id} ref={input} value={value} aria-describedby={describedBy} aria-invalid={invalid} data-testid={testId} onChange={(e) => onChange(e.currentTarget.value)} />
      )}
    </Field>
  );
}

function Footer({ busy, submitKey, onCancel, danger = false, testId }: { busy: boolean; submitKey: string; onCancel: () => void; danger?: boolean; testId?: string }) {
  const t = useT();
  return (
    <div className="dialog-actions">
      <Button variant="secondary" data-dialog-cancel onClick={onCancel}>
        {t('guilds.action.cancel')}
      </Button>
      <Button type="submit" variant={danger ? 'danger' : 'primary'} disabled={busy} data-testid={testId}>
        {t(submitKey)}
      </Button>
    </div>
  );
}

// --- create a guild ---------------------------------------------------------

export function GuildCreateDialog({ request }: { request: Req<'guild-create'> }) {
  const t = useT();
  const session = useStore(appStore, (s) => s.session);
  const [step, setStep] = useState<'where' | 'form'>('where');
  const [name, setName] = useState('');
  const [code, setCode] = useState('');
  const [errors, setErrors] = useState<{ name?: string; code?: string }>({});
  const { busy, run, open } = useRunner();
  const close = () => closeDialog(request);

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    const checked = checkName(name);
    if (checked.error) return setErrors({ name: t(checked.error.key, checked.error.vars) });
    void run(async () => {
      setErrors({});
      try {
        const trimmed = code.trim();
        const item = (await coreCall({ op: 'guild.create', host: null, name: checked.name, ...(trimmed ? { code: trimmed } : {}) })) as GuildListItem;
        if (!open.current) return;
        if (!isObject(item) || typeof item.host !== 'string' || !isGuildFull(item.full)) return setErrors({ name: t('guilds.error.generic') });
        guildStore.set((s) => storeItem(s, item));
        selectByUser({ guild: { host: item.host, guild_id: item.full.guild.id }, channelId: null });
        close();
      } catch (e) {
        if (!open.current) return;
        const server = errorOf(e).server;
        const message = t(errKey(e));
        setErrors(server === 'guild_code_required' || server === 'guild_code_invalid' ? { code: message } : { name: message });
      }
    });
  };

  return (
    <Dialog title={t('guilds.create.title')} onClose={close} testId="guild-create-dialog">
      {step === 'where' ? (
        <div className="dialog-form">
          <Button variant="secondary" disabled>
            {t('guilds.create.where_pc')} — {t('guilds.create.where_soon')}
          </Button>
          <Button onClick={() => setStep('form')} data-testid="create-where-main">
            {t('guilds.create.where_main')}
          </Button>
        </div>
      ) : (
        <form className="dialog-form" onSubmit={submit}>
          <NameField label={t('guilds.create.name')} value={name} onChange={setName} error={errors.name ?? null} hint={session ? t('guilds.create.hint') : undefined} testId="create-name" focusOnMount />
          <CodeField value={code} onChange={setCode} error={errors.code ?? null} />
          <Footer busy={busy} submitKey="guilds.create.title" onCancel={close} testId="create-submit" />
        </form>
      )}
      <p className="field-hint">
        {t('guilds.create.join_instead')}{' '}
        <Button variant="quiet" onClick={() => openDialog({ kind: 'join', text: '', autoCheck: false })}>
          {t('guilds.create.join_button')}
        </Button>
      </p>
    </Dialog>
  );
}

function CodeField({ value, onChange, error }: { value: string; onChange: (v: string) => void; error: string | null }) {
  const t = useT();
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (error) input.current?.focus();
  }, [error]);
  return (
    <Field label={t('guilds.create.code')} hint={t('guilds.create.code_hint')} error={error}>
      {({ id, describedBy, invalid }) => (
        <TextInput
          id={id}
          ref={input}
          value={value}
          spellCheck={false}
          autoCorrect="off"
          autoComplete="off"
          autoCapitalize="characters"
          aria-describedby={describedBy}
          aria-invalid={invalid}
          data-testid="create-code"
          onChange={(e) => onChange(e.currentTarget.value)}
        />
      )}
    </Field>
  );
}

// --- guild settings, leave, delete ------------------------------------------

export function GuildSettingsDialog({ request, entry }: { request: Req<'guild-settings'>; entry: GuildEntry }) {
  const t = useT();
  const g = entry.full.guild;
  const limits = useHostLimits(entry.host);
  const sizes = sizeChoices(limits.known ? limits.maxUploadMb : null, g.max_upload_mb);
  const [name, setName] = useState(g.name);
  const [size, setSize] = useState<number | null>(null);
  const [errors, setErrors] = useState<{ name?: string; size?: string }>({});
  const { busy, run, open } = useRunner();
  const close = () => closeDialog(request);
  const me = entry.myUserId;
  const shownSize = size ?? sizes?.shown ?? null;

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    const checked = checkName(name);
    if (checked.error) return setErrors({ name: t(checked.error.key, checked.error.vars) });
    const renamed = checked.name !== g.name;
    const resized = sizes !== null && size !== null && size !== sizes.shown;
    if (!renamed && !resized) return close();
    const sent = resized ? sizeToSend(size!, sizes!.hostMax) : undefined;
    void run(async () => {
      setErrors({});
      try {
        const answer = await coreCall({ op: 'guild.update', guild: request.guild, name: renamed ? checked.name : null, ...(resized ? { max_upload_mb: sent } : {}) });
        if (!open.current) return;
        if (isObject(answer)) apply(entry.host, 'guild.update', answer);
        if (resized && sizeUnsupported(sent ?? null, isObject(answer) ? answer.max_upload_mb : null)) {
          return setErrors({ size: t(renamed ? 'guilds.settings.upload.unsupported_renamed' : 'guilds.settings.upload.unsupported') });
        }
        showToast(renamed && !resized ? 'guilds.settings.renamed_toast' : 'guilds.settings.saved_toast', { tone: 'ok' });
        close();
      } catch (e) {
        if (!open.current) return;
        const err = errorOf(e);
        if (resized && err.code === 'bad_request') return setErrors({ size: t('guilds.settings.upload.refused') });
        setErrors(resized && !renamed ? { size: t(errKey(e)) } : { name: t(errKey(e)) });
      }
    });
  };

  return (
    <Dialog title={t('guilds.settings.title')} onClose={close} testId="guild-settings-dialog">
      <form className="dialog-form" onSubmit={submit}>
        <NameField label={t('guilds.settings.name')} value={name} onChange={setName} error={errors.name ?? null} />
        <Field label={t('guilds.settings.upload.label')} hint={sizes ? t('guilds.settings.upload.hint', { max: sizes.hostMax }) : t('guilds.settings.upload.loading')} error={errors.size ?? null}>
          {({ id, describedBy }) => (
            <Select id={id} aria-describedby={describedBy} disabled={!sizes} value={shownSize ?? ''} data-testid="settings-size" onChange={(e) => setSize(Number(e.currentTarget.value))}>
              {(sizes?.options ?? []).map((mb) => (
                <option key={mb} value={mb}>
                  {t(mb === sizes!.hostMax ? 'guilds.settings.upload.option_default' : 'guilds.settings.upload.option', { mb })}
                </option>
              ))}
            </Select>
          )}
        </Field>
        <Footer busy={busy} submitKey="guilds.action.save" onCancel={close} testId="settings-save" />
      </form>
      {g.owner_id === me && !g.is_default ? (
        // the instance's default guild cannot be deleted
        <section className="danger-zone">
          <h3>{t('guilds.delete.zone_title')}</h3>
          <p className="field-hint">{t('guilds.delete.zone_hint')}</p>
          <Button variant="danger" onClick={() => openDialog({ kind: 'guild-delete', guild: request.guild })}>
            {t('guilds.delete.title', { name: g.name })}
          </Button>
        </section>
      ) : null}
    </Dialog>
  );
}

export function GuildLeaveDialog({ request, entry }: { request: Req<'guild-leave'>; entry: GuildEntry }) {
  const t = useT();
  const [error, setError] = useState<string | null>(null);
  const { busy, run, open } = useRunner();
  const close = () => closeDialog(request);
  const name = entry.full.guild.name;
  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    void run(async () => {
      try {
        await coreCall({ op: 'guild.leave', guild: request.guild });
        if (!open.current) return;
        apply(entry.host, 'member.remove', { guild_id: request.guild.guild_id, user_id: entry.myUserId });
        showToast('guilds.leave.left_toast', { params: { name }, tone: 'ok' });
        close();
      } catch (e) {
        if (open.current) setError(t(errKey(e)));
      }
    });
  };
  return (
    <Dialog title={t('guilds.leave.title', { name })} onClose={close} testId="guild-leave-dialog" tone="danger">
      <form className="dialog-form" onSubmit={submit}>
        <p>{t('guilds.leave.default_note')}</p>
        {error ? <p className="field-error" role="alert">{error}</p> : null}
        <Footer busy={busy} submitKey="guilds.leave.confirm" onCancel={close} danger testId="leave-submit" />
      </form>
    </Dialog>
  );
}

export function GuildDeleteDialog({ request, entry }: { request: Req<'guild-delete'>; entry: GuildEntry }) {
  const t = useT();
  const [typed, setTyped] = useState('');
  const [error, setError] = useState<string | null>(null);
  const { busy, run, open } = useRunner();
  const close = () => closeDialog(request);
  const name = entry.full.guild.name;
  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    if (typed.trim() !== name) return setError(t('guilds.delete.mismatch'));
    void run(async () => {
      try {
        await coreCall({ op: 'guild.delete', guild: request.guild });
        if (!open.current) return;
        apply(entry.host, 'member.remove', { guild_id: request.guild.guild_id, user_id: entry.myUserId });
        showToast('guilds.delete.deleted_toast', { params: { name }, tone: 'ok' });
        close();
      } catch (e) {
        if (open.current) setError(t(errKey(e)));
      }
    });
  };
  return (
    <Dialog title={t('guilds.delete.title', { name })} onClose={close} testId="guild-delete-dialog" tone="danger">
      <form className="dialog-form" onSubmit={submit}>
        <p>
          {t('guilds.delete.default_note')} {t('guilds.delete.warning')}
        </p>
        <NameField label={t('guilds.delete.type_label')} hint={t('guilds.delete.type_hint', { name })} value={typed} onChange={setTyped} error={error} testId="delete-name" />
        <Footer busy={busy} submitKey="guilds.channels.delete_item" onCancel={close} danger testId="delete-submit" />
      </form>
    </Dialog>
  );
}

// --- channels and categories ------------------------------------------------

const categoriesOf = (e: GuildEntry) => e.full.channels.filter((c) => c.kind === 'category');

// The colours as a radio group: the arrow keys move and wrap, Home and End
// jump to the ends; the chosen one (or "none") is the group's tab stop.
function ColorChoice({ value, onChange, error }: { value: string | null; onChange: (c: string | null) => void; error?: string | null }) {
  const t = useT();
  const labelId = useId();
  const group = useRef<HTMLDivElement>(null);
  const options: (string | null)[] = [null, ...CHANNEL_COLORS];
  const at = Math.max(0, options.indexOf(value));
  const focusAt = (i: number) => group.current?.querySelectorAll<HTMLButtonElement>('[role="radio"]')[i]?.focus();
  useEffect(() => {
    if (error) focusAt(at);
    // the error alone moves the focus
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [error]);
  const onKeyDown = (ev: KeyboardEvent<HTMLDivElement>) => {
    const n = options.length;
    const next = ev.key === 'ArrowRight' || ev.key === 'ArrowDown' ? (at + 1) % n : ev.key === 'ArrowLeft' || ev.key === 'ArrowUp' ? (at - 1 + n) % n : ev.key === 'Home' ? 0 : ev.key === 'End' ? n - 1 : -1;
    if (next < 0) return;
    ev.preventDefault();
    onChange(options[next]!);
    focusAt(next);
  };
  return (
    <div className="field">
      <span className="field-label" id={labelId}>
        {t('guilds.channels.color')}
      </span>
      <div role="radiogroup" aria-labelledby={labelId} className="color-choice" ref={group} onKeyDown={onKeyDown} data-testid="channel-color">
        {options.map((c, i) => (
          <button
            key={c ?? 'none'}
            type="button"
            role="radio"
            aria-checked={i === at}
            tabIndex={i === at ? 0 : -1}
            aria-label={t(`guilds.color.${c ?? 'none'}`)}
            data-color={c ?? undefined}
            data-testid={`color-${c ?? 'none'}`}
            className="color-swatch"
            onClick={() => onChange(c)}
          />
        ))}
      </div>
      {error ? (
        <p className="field-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

function CategoryChoice({ entry, value, onChange, error }: { entry: GuildEntry; value: string | null; onChange: (c: string | null) => void; error?: string | null }) {
  const t = useT();
  const ref = useRef<HTMLSelectElement>(null);
  useEffect(() => {
    if (error) ref.current?.focus();
  }, [error]);
  const cats = categoriesOf(entry);
  if (cats.length === 0) return null;
  return (
    <Field label={t('guilds.channels.move_to')} error={error}>
      {({ id, describedBy, invalid }) => (
        <Select id={id} ref={ref} value={value ?? ''} aria-describedby={describedBy} aria-invalid={invalid} data-testid="channel-category" onChange={(e) => onChange(e.currentTarget.value || null)}>
          <option value="">{t('guilds.categories.none')}</option>
          {cats.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </Select>
      )}
    </Field>
  );
}

export function ChannelCreateDialog({ request, entry, category = false }: { request: Req<'channel-create'> | Req<'category-create'>; entry: GuildEntry; category?: boolean }) {
  const t = useT();
  const [kind, setKind] = useState<'text' | 'voice'>(request.kind === 'channel-create' ? request.channelKind : 'text');
  const [name, setName] = useState('');
  const [color, setColor] = useState<string | null>(null);
  const openedIn = request.kind === 'channel-create' && categoriesOf(entry).some((c) => c.id === request.categoryId) ? request.categoryId : null;
  const [parent, setParent] = useState<string | null>(openedIn);
  const [readOnly, setReadOnly] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { busy, run, open } = useRunner();
  const close = () => closeDialog(request);

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    const checked = checkName(name);
    if (checked.error) return setError(t(checked.error.key, checked.error.vars));
    if (category && categoriesOf(entry).length >= CATEGORY_MAX) return setError(t('guilds.categories.limit', { max: CATEGORY_MAX }));
    const body: Record<string, unknown> = { guild: request.guild, kind: category ? 'category' : kind, name: checked.name };
    if (!category && kind === 'text' && readOnly) body.read_only = true;
    if (!category && parent) body.parent_id = parent;
    if (color) body.color = color;
    void run(async () => {
      setError(null);
      try {
        const made = await coreCall({ op: 'channel.create', ...body });
        if (!open.current) return;
        if (isObject(made)) apply(entry.host, 'channel.update', made);
        // the new channel in sight: its category open, a text channel selected
        if (!category && parent) setEntry('collapsedCategories', channelKey(entry.host, parent), undefined);
        if (!category && kind === 'text' && isObject(made) && typeof made.id === 'string') {
          selectByUser({ guild: request.guild, channelId: made.id });
          invokeCommand('composer.focus', {});
        }
        close();
      } catch (e) {
        if (open.current) setError(t(errKey(e)));
      }
    });
  };

  return (
    <Dialog title={t(category ? 'guilds.categories.create' : 'guilds.channels.create')} onClose={close} testId={category ? 'category-create-dialog' : 'channel-create-dialog'}>
      <form className="dialog-form" onSubmit={submit}>
        {category ? null : (
          <Field label={t('guilds.channels.kind')}>
            {({ id }) => (
              <Select id={id} value={kind} onChange={(e) => setKind(e.currentTarget.value === 'voice' ? 'voice' : 'text')}>
                <option value="text">{t('guilds.channels.kind.text')}</option>
                <option value="voice">{t('guilds.channels.kind.voice')}</option>
              </Select>
            )}
          </Field>
        )}
        <NameField label={t(category ? 'guilds.categories.field' : 'guilds.channels.name')} value={name} onChange={setName} error={error} testId="channel-name" />
        {category ? <ColorChoice value={color} onChange={setColor} /> : <CategoryChoice entry={entry} value={parent} onChange={setParent} />}
        {!category && kind === 'text' ? (
          <label className="field-check">
            <input type="checkbox" checked={readOnly} onChange={(e) => setReadOnly(e.currentTarget.checked)} /> {t('guilds.channels.readonly_switch')}
            <span className="field-hint">{t('guilds.channels.readonly_hint')}</span>
          </label>
        ) : null}
        <Footer busy={busy} submitKey={category ? 'guilds.categories.create' : 'guilds.channels.create'} onCancel={close} testId="channel-create-submit" />
      </form>
    </Dialog>
  );
}

// The read-only switch is the creation's alone: a channel does not tell it.
const fieldsOf = (c: Channel): ChannelFields => ({ name: c.name, color: c.color ?? null, categoryId: c.parent_id ?? null, readOnly: false });

export function ChannelEditDialog({ request, entry }: { request: Req<'channel-edit'>; entry: GuildEntry }) {
  const t = useT();
  const channel = entry.full.channels.find((c) => c.id === request.channelId);
  const [fields, setFields] = useState<ChannelFields | null>(channel ? fieldsOf(channel) : null);
  const [errors, setErrors] = useState<Partial<Record<EditStep['step'], string>>>({});
  const [moved, setMoved] = useState('');
  const moving = useRef(false);
  const upButton = useRef<HTMLButtonElement>(null);
  const downButton = useRef<HTMLButtonElement>(null);
  const focusAfter = useRef<typeof upButton | null>(null);
  useEffect(() => {
    const b = focusAfter.current?.current;
    if (b && !b.disabled) {
      b.focus();
      focusAfter.current = null;
    }
  });
  const { busy, run, open } = useRunner();
  const close = () => closeDialog(request);
  if (!channel || !fields) return null;
  const isCategory = channel.kind === 'category';
  const set = (p: Partial<ChannelFields>) => setFields((f) => (f ? { ...f, ...p } : f));

  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    const checked = checkName(fields.name);
    if (checked.error) return setErrors({ update: t(checked.error.key, checked.error.vars) });
    // what the host holds now: the steps that succeeded are part of it
    const steps = editSteps(fieldsOf(channel), { ...fields, name: checked.name });
    if (steps.length === 0) return close();
    void run(async () => {
      setErrors({});
      const result = await runEdit<CoreError>(
        steps,
        [],
        async (s) => {
          const base = { guild: request.guild, channel_id: channel.id };
          const answer =
            s.step === 'update'
              ? await coreCall({ op: 'channel.update', ...base, name: s.name, position: null, ...(s.read_only !== undefined ? { read_only: s.read_only } : {}) })
              : s.step === 'color'
                ? await coreCall({ op: 'channel.color', ...base, color: s.color })
                : await coreCall({ op: 'channel.move', ...base, category_id: s.category_id, position: null });
          if (isObject(answer)) apply(entry.host, 'channel.update', answer);
        },
        errorOf,
      );
      if (!open.current) return;
      if (result.failed) return setErrors({ [result.failed.step]: t(featureErrorKey('guilds', result.failed.error)) });
      close();
    });
  };

  const sibs = siblings(entry.full.channels, channel);
  const at = sibs.findIndex((c) => c.id === channel.id);
  // One place up or down among its siblings, at once: the two swap places.
  const move = async (dir: -1 | 1, button: HTMLButtonElement) => {
    const to = at + dir;
    if (!sibs[to] || moving.current) return;
    moving.current = true;
    try {
      const moved = await moveChannel(entry, channel, dir);
      if (!moved) return;
      setMoved(positionText(channel, moved));
      // at an end the pressed button goes out of use: the other one takes the
      // focus, once the move has been drawn
      const edge = to === 0 || to === sibs.length - 1;
      focusAfter.current = edge ? (dir < 0 ? downButton : upButton) : dir < 0 ? upButton : downButton;
      button.focus();
    } catch (e) {
      showToast(errKey(e), { tone: 'danger' });
    } finally {
      moving.current = false;
    }
  };
  return (
    <Dialog title={t(isCategory ? 'guilds.categories.edit_named' : 'guilds.channels.edit_named', { name: channel.name })} onClose={close} testId="channel-edit-dialog">
      <form className="dialog-form" onSubmit={submit}>
        <NameField label={t(isCategory ? 'guilds.categories.field' : 'guilds.channels.name')} value={fields.name} onChange={(name) => set({ name })} error={errors.update ?? null} testId="channel-name" />
        <ColorChoice value={fields.color} onChange={(color) => set({ color })} error={errors.color ?? null} />
        {isCategory ? null : <CategoryChoice entry={entry} value={fields.categoryId} onChange={(categoryId) => set({ categoryId })} error={errors.move ?? null} />}
        <div className="field">
          <span className="field-label">{t('guilds.channels.position')}</span>
          <div className="dialog-actions">
            <span className="field-hint" data-testid="channel-position">
              {at + 1} / {sibs.length}
            </span>
            <Button variant="secondary" ref={upButton} disabled={at <= 0} aria-label={t('guilds.channels.move_up', { name: channel.name })} onClick={(e) => void move(-1, e.currentTarget)}>
              {t('guilds.channels.up')}
            </Button>
            <Button variant="secondary" ref={downButton} disabled={at >= sibs.length - 1} aria-label={t('guilds.channels.move_down', { name: channel.name })} onClick={(e) => void move(1, e.currentTarget)}>
              {t('guilds.channels.down')}
            </Button>
          </div>
          <span className="sr-only" aria-live="polite">
            {moved}
          </span>
        </div>
        <div className="dialog-actions">
          <Button variant="danger" onClick={() => openDialog({ kind: 'channel-delete', guild: request.guild, channelId: channel.id })}>
            {t(isCategory ? 'guilds.categories.delete_item' : 'guilds.channels.delete')}
          </Button>
        </div>
        <Footer busy={busy} submitKey="guilds.action.save" onCancel={close} testId="channel-edit-save" />
      </form>
    </Dialog>
  );
}

export function ChannelDeleteDialog({ request, entry }: { request: Req<'channel-delete'>; entry: GuildEntry }) {
  const t = useT();
  const [error, setError] = useState<string | null>(null);
  const { busy, run, open } = useRunner();
  const close = () => closeDialog(request);
  const channel = entry.full.channels.find((c) => c.id === request.channelId);
  if (!channel) return null;
  const people = entry.full.voice_states.filter((v) => v.channel_id === channel.id).length;
  const text =
    channel.kind === 'category' ? t('guilds.categories.delete.confirm', { name: channel.name }) : channel.kind === 'voice' ? t('guilds.channels.delete.voice_confirm', { name: channel.name }) : t('guilds.channels.delete.confirm', { name: channel.name });
  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    void run(async () => {
      try {
        await coreCall({ op: 'channel.delete', guild: request.guild, channel_id: channel.id });
        if (!open.current) return;
        apply(entry.host, 'channel.delete', { id: channel.id, guild_id: request.guild.guild_id });
        close();
      } catch (e) {
        if (open.current) setError(t(errKey(e)));
      }
    });
  };
  return (
    <Dialog title={t('guilds.delete.title', { name: channel.name })} onClose={close} testId="channel-delete-dialog" tone="danger">
      <form className="dialog-form" onSubmit={submit}>
        <p>{text}</p>
        {channel.kind === 'voice' && people > 0 ? <p>{t(people === 1 ? 'guilds.channels.delete.voice_people_one' : 'guilds.channels.delete.voice_people_many', { count: people })}</p> : null}
        {error ? <p className="field-error" role="alert">{error}</p> : null}
        <Footer busy={busy} submitKey="guilds.channels.delete_item" onCancel={close} danger testId="channel-delete-submit" />
      </form>
    </Dialog>
  );
}
