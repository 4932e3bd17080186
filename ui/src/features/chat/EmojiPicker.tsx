import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useLanguage, useT } from '../../i18n/useT';
import { useLayer } from '../../ui/layers';
import { loadEmoji, rememberEmoji, searchEmoji, type EmojiData } from './emoji';

// the arrows move by one, or by a row of this many
const ROW = 8;

export function EmojiPicker({ onPick, onClose }: { onPick: (unicode: string) => void; onClose: () => void }) {
  const t = useT();
  const lang = useLanguage();
  const [data, setData] = useState<EmojiData | null>(null);
  const [failed, setFailed] = useState(false);
  const [query, setQuery] = useState('');
  const grid = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const layer = useLayer({ kind: 'popover', open: true, name: 'emoji-picker', onEscape: onClose });

  useEffect(() => {
    let live = true;
    loadEmoji(lang).then(
      (d) => {
        rememberEmoji(d);
        if (live) setData(d);
      },
      () => live && setFailed(true),
    );
    search.current?.focus();
    return () => {
      live = false;
    };
  }, [lang]);

  const found = useMemo(() => (data ? searchEmoji(data, query) : []), [data, query]);
  const cells = () => [...(grid.current?.querySelectorAll<HTMLButtonElement>('button[data-emoji]') ?? [])];

  const onGridKey = (e: ReactKeyboardEvent) => {
    const list = cells();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: ROW, ArrowUp: -ROW }[e.key];
    if (step === undefined || at < 0) return;
    e.preventDefault();
    const next = at + step;
    if (next < 0) search.current?.focus();
    else list[Math.min(list.length - 1, next)]?.focus();
  };

  const cell = (u: string, label: string, code: string) => (
    <button key={code} type="button" className="emoji-cell" data-emoji={u} title={`:${code}:`} aria-label={label} onClick={() => onPick(u)}>
      {u}
    </button>
  );

  return (
    <div className="emoji-picker" role="dialog" aria-label={t('chat.emoji.open')} ref={layer.setEl} style={{ zIndex: layer.z }} data-testid="emoji-picker">
      <input
        ref={search}
        type="search"
        className="input"
        placeholder={t('chat.emoji.search')}
        aria-label={t('chat.emoji.search')}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && found[0]) {
            e.preventDefault();
            onPick(found[0].unicode);
          } else if (e.key === 'ArrowDown') {
            e.preventDefault();
            cells()[0]?.focus();
          }
        }}
      />
      <div className="emoji-grid" ref={grid} onKeyDown={onGridKey}>
        {failed ? <p role="alert">{t('errors.generic')}</p> : !data ? <p role="status">{t('chat.emoji.loading')}</p> : found.length === 0 ? <p>{t('chat.emoji.none')}</p> : null}
        {data && query.trim() === ''
          ? data.groups.map((g) => (
              <section key={g.id} aria-label={g.name}>
                <h3 className="emoji-group">{g.name}</h3>
                <div className="emoji-cells">{data.list.filter((e) => e.group === g.id).map((e) => cell(e.unicode, e.label, e.shortcode))}</div>
              </section>
            ))
          : <div className="emoji-cells">{found.map((e) => cell(e.unicode, e.label, e.shortcode))}</div>}
      </div>
    </div>
  );
}
