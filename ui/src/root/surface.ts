// The page draws on a fixed surface the size of the launcher's window. A
// smaller window scales it down (never below 0.4) and a wider one centres it;
// it is never enlarged and its top stays at the window's top.
export const SURFACE_WIDTH = 970;
export const SURFACE_HEIGHT = 700;
export const SMALLEST_SURFACE_SCALE = 0.4;

export type SurfacePlacement = { scale: number; offset: { x: number; y: number } };

export const UNSCALED_SURFACE: SurfacePlacement = { scale: 1, offset: { x: 0, y: 0 } };

// The placement for a window of `width` x `height` CSS px; a window without a
// size yet keeps the `current` placement.
export function apply_surface_scale(width: number, height: number, current: SurfacePlacement): SurfacePlacement {
  if (width === 0 || height === 0) return current;
  const scale = Math.max(SMALLEST_SURFACE_SCALE, Math.min(1, width / SURFACE_WIDTH));
  return { scale, offset: { x: Math.max(0, (width - SURFACE_WIDTH * scale) / 2), y: 0 } };
}
