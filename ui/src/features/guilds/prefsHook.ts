import { useStore } from '../../app/observable';
import { prefsStore } from '../../bridge/prefs';

export const usePrefs = () => useStore(prefsStore, (p) => p.membersCollapsed);
