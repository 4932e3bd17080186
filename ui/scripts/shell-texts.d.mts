import type { Plugin } from 'vite';
export const shellTextsPath: string;
export function isShellKey(key: string): boolean;
export function loadShellTexts(file?: string): { present: boolean; en: Record<string, string>; fr: Record<string, string> };
export function shellTexts(): Plugin;
