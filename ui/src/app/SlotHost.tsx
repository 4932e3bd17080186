import { Component, type ComponentType, type ErrorInfo, type ReactNode } from 'react';
import { useStore } from './observable';
import { appStore } from './store';
import { registry } from './features';
import type { FeatureModule, SlotName } from './registry';
import { useLanguage, useT } from '../i18n/useT';

interface BoundaryProps {
  feature: string;
  slot: string;
  resetKey: string;
  children: ReactNode;
}

function SlotError({ onRetry }: { onRetry: () => void }) {
  const t = useT();
  return (
    <div className="slot-error" role="alert">
      <span>{t('app.slot-error')}</span>
      <button type="button" className="button button-secondary button-sm" onClick={onRetry}>
        {t('app.slot-error.retry')}
      </button>
    </div>
  );
}

// A component that throws stays inside its slot.
export class SlotBoundary extends Component<BoundaryProps, { failed: boolean; key: string }> {
  override state = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError(): Partial<{ failed: boolean }> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: BoundaryProps, state: { failed: boolean; key: string }) {
    return props.resetKey !== state.key ? { failed: false, key: props.resetKey } : null;
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo): void {
    console.error(`feature ${this.props.feature} failed in slot ${this.props.slot}`, error);
  }

  override render(): ReactNode {
    if (this.state.failed) return <SlotError onRetry={() => this.setState({ failed: false })} />;
    return this.props.children;
  }
}

export function useResetKey(): string {
  const lang = useLanguage();
  const s = useStore(appStore, (x) => [x.selection.guild?.host ?? '', x.selection.guild?.guild_id ?? '', x.selection.channelId ?? '', x.session?.account_id ?? ''].join('|'));
  return `${lang}|${s}`;
}

export function SlotHost({ name, features = registry.features }: { name: SlotName; features?: readonly FeatureModule[] }) {
  const resetKey = useResetKey();
  const filled = features.filter((f) => f.slots[name]);
  return (
    <>
      {filled.map((f) => {
        const C = f.slots[name] as ComponentType;
        return (
          <SlotBoundary key={f.id} feature={f.id} slot={name} resetKey={resetKey}>
            <C />
          </SlotBoundary>
        );
      })}
    </>
  );
}
