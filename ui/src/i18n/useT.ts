import { useSyncExternalStore } from 'react';
import { currentLanguage, onLanguageChange, translate, type Vars } from './i18n';
import type { Language } from '../bridge/types';

export function useLanguage(): Language {
  return useSyncExternalStore(onLanguageChange, currentLanguage, currentLanguage);
}

// Re-renders the component when the language changes.
export function useT(): (key: string, vars?: Vars) => string {
  const lang = useLanguage();
  return (key, vars) => translate(key, vars, lang);
}
