import { describe, expect, it } from "vitest";
import { apply_surface_scale, UNSCALED_SURFACE, type SurfacePlacement } from "./surface";

describe("apply_surface_scale", () => {
  it.each([
    // width, height, scale, left
    [970, 700, 1, 0],
    [1200, 700, 1, 115],
    [1940, 300, 1, 485],
    [485, 700, 0.5, 0],
    [200, 700, 0.4, 0],
  ])("a window %s x %s px gives scale %s, left %s, top 0", (width, height, scale, left) => {
    expect(apply_surface_scale(width, height, UNSCALED_SURFACE)).toEqual({ scale, offset: { x: left, y: 0 } });
  });

  it.each([
    [0, 700],
    [1200, 0],
  ])("a window %s x %s px keeps the placement it has", (width, height) => {
    const current: SurfacePlacement = { scale: 0.5, offset: { x: 3, y: 0 } };
    expect(apply_surface_scale(width, height, current)).toBe(current);
  });
});
