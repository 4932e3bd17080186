// User text as the pages draw it: markdown, links, code blocks and mention
// pills (the pill itself is the mentions feature's).
import type { FeatureModule } from '../../app/registry';
import './markdown.css';

export { Markdown, type LinkHandler, type MarkdownProps } from './Markdown';
export { CollapsibleBody } from './Collapsible';
export { registerMentionComponent, type MentionComponent, type MentionScope } from './mentionSlot';
export { checkHref } from './links';

export const feature: FeatureModule = {
  id: 'markdown',
  order: 5,
  i18nNamespace: 'markdown',
  slots: {},
};
