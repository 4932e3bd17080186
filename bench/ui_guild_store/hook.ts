// Before React loads: a stand-in for the developer tools' hook, which React
// calls with every commit. A channel row rendered when its props object is a
// new one (a row that bails out keeps its old props object).
interface Fiber {
  memoizedProps: unknown;
  child: Fiber | null;
  sibling: Fiber | null;
}
const lastProps = new Map<string, unknown>();
export const rowRenders = { n: 0, byChannel: new Map<string, number>() };

function walk(f: Fiber | null): void {
  for (; f; f = f.sibling) {
    const p = f.memoizedProps as { channel?: { id?: string }; people?: number } | null;
    if (p && typeof p === 'object' && 'people' in p && p.channel?.id) {
      const id = p.channel.id;
      if (lastProps.get(id) !== p) {
        lastProps.set(id, p);
        rowRenders.n++;
        rowRenders.byChannel.set(id, (rowRenders.byChannel.get(id) ?? 0) + 1);
      }
    }
    walk(f.child);
  }
}

(window as unknown as Record<string, unknown>).__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
  supportsFiber: true,
  renderers: new Map(),
  inject: () => 1,
  checkDCE: () => {},
  onScheduleFiberRoot: () => {},
  onCommitFiberRoot: (_: number, root: { current: Fiber }) => walk(root.current),
  onCommitFiberUnmount: () => {},
  onPostCommitFiberRoot: () => {},
};
(window as unknown as Record<string, unknown>).__rowRenders = rowRenders;
