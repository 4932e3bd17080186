// Whether the video stage takes the whole main area, the chat set aside.
import { createStore } from './observable';

export const stageFillsStore = createStore(false);
