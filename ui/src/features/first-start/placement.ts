// Where the error-reporting card floats: below the main area's header, at
// its right edge; in a narrow main area, below the title bar.
export const MIN_MAIN_WIDTH = 292;
export const MAIN_HEADER = 56;
export const GAP = 8;
export const EDGE = 16;
export const MAX_WIDTH = 380;
export const MIN_WIDTH = 260;

export interface Box {
  left: number;
  top: number;
  width: number;
}

export interface Placed {
  top: number;
  right: number;
  width: number;
}

export function werPlacement(main: Box | null, windowWidth: number, titlebar: number): Placed {
  if (main && main.width >= MIN_MAIN_WIDTH) {
    return { top: main.top + MAIN_HEADER + GAP, right: windowWidth - (main.left + main.width) + EDGE, width: Math.min(MAX_WIDTH, main.width - 2 * EDGE) };
  }
  return { top: titlebar + EDGE, right: EDGE, width: Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, windowWidth - 2 * EDGE)) };
}
