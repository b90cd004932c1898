#!/usr/bin/env python3
"""Writes texture_data.inc: the one built-in material texture, 128 x 128 texels, as three planes back to back.

  plane 1 (16,384 bytes): one byte per texel, 255 x (1 - height)
  plane 2 (49,152 bytes): colour, red, green, blue per texel
  plane 3 (49,152 bytes): tangent-space normal, x and y as 128 x (n + 1), then z

The texture is a weathered stone: cobbles from a cellular pattern with dark mortar between them, broken up by
several octaves of gradient noise. Every pattern repeats every 128 texels, since lookups wrap texel coordinates.
Deterministic: rerunning it reproduces the checked-in file byte for byte.

Usage: tools/generate_texture.py > texture_data.inc
"""

import math
import random

SIZE = 128


def smooth(t):
    return t * t * t * (t * (t * 6.0 - 15.0) + 10.0)


class PeriodicNoise:
    """Gradient noise on a lattice of `cells` x `cells` that wraps around the texture."""

    def __init__(self, cells, rng):
        self.cells = cells
        self.grad = [[self._unit(rng) for _ in range(cells)] for _ in range(cells)]

    @staticmethod
    def _unit(rng):
        a = rng.uniform(0.0, 2.0 * math.pi)
        return (math.cos(a), math.sin(a))

    def __call__(self, x, y):
        fx = x * self.cells / SIZE
        fy = y * self.cells / SIZE
        ix, iy = int(math.floor(fx)), int(math.floor(fy))
        tx, ty = fx - ix, fy - iy
        total = 0.0
        for dy in (0, 1):
            for dx in (0, 1):
                g = self.grad[(iy + dy) % self.cells][(ix + dx) % self.cells]
                dot = g[0] * (tx - dx) + g[1] * (ty - dy)
                wx = smooth(tx) if dx else 1.0 - smooth(tx)
                wy = smooth(ty) if dy else 1.0 - smooth(ty)
                total += dot * wx * wy
        return total  # about -0.7 .. 0.7


def fbm(octaves, x, y):
    value, amplitude, norm = 0.0, 1.0, 0.0
    for noise in octaves:
        value += amplitude * noise(x, y)
        norm += amplitude
        amplitude *= 0.55
    return value / norm


class Cobbles:
    """Distances to the nearest and second-nearest of jittered points, one per cell of a wrapping grid."""

    def __init__(self, cells, rng):
        self.cells = cells
        self.step = SIZE / cells
        self.points = [[(rng.uniform(0.15, 0.85), rng.uniform(0.15, 0.85)) for _ in range(cells)]
                       for _ in range(cells)]
        self.tint = [[rng.uniform(-1.0, 1.0) for _ in range(cells)] for _ in range(cells)]

    def __call__(self, x, y):
        cx, cy = int(x // self.step), int(y // self.step)
        best, second, tint = 1e9, 1e9, 0.0
        for oy in (-1, 0, 1):
            for ox in (-1, 0, 1):
                gx, gy = cx + ox, cy + oy
                px, py = self.points[gy % self.cells][gx % self.cells]
                d = math.hypot((gx + px) * self.step - x, (gy + py) * self.step - y)
                if d < best:
                    best, second, tint = d, best, self.tint[gy % self.cells][gx % self.cells]
                elif d < second:
                    second = d
        return best / self.step, (second - best) / self.step, tint


def clamp01(v):
    return min(1.0, max(0.0, v))


def to_byte(v):
    return int(round(clamp01(v) * 255.0))


def main():
    rng = random.Random(0x5EED)
    octaves = [PeriodicNoise(c, rng) for c in (4, 8, 16, 32, 64)]
    stains = PeriodicNoise(4, rng)
    cobbles = Cobbles(8, rng)

    height = [[0.0] * SIZE for _ in range(SIZE)]
    colour = [[(0.0, 0.0, 0.0)] * SIZE for _ in range(SIZE)]
    for y in range(SIZE):
        for x in range(SIZE):
            grain = fbm(octaves, x + 0.5, y + 0.5)
            _, edge, tint = cobbles(x + 0.5, y + 0.5)
            mortar = clamp01(edge / 0.12)  # 0 in the joints between cobbles, 1 inside them
            dome = math.sqrt(clamp01(edge / 0.45))  # cobbles bulge towards their middles
            h = clamp01(0.15 + 0.55 * dome * mortar + 0.35 * grain)
            height[y][x] = h

            # Stone: warm grey, each cobble a little lighter or darker, with rust-brown stains and fine grain.
            stain = clamp01(stains(x + 0.5, y + 0.5) * 1.6 + 0.1)
            light = 0.80 + 0.07 * tint + 0.22 * grain
            r = light * (0.98 + 0.04 * stain)
            g = light * (0.94 - 0.05 * stain)
            b = light * (0.88 - 0.12 * stain)
            shade = 0.55 + 0.45 * mortar  # mortar is darker
            colour[y][x] = (r * shade, g * shade, b * shade)

    scalar_plane = bytearray()
    colour_plane = bytearray()
    normal_plane = bytearray()
    strength = 6.0
    for y in range(SIZE):
        for x in range(SIZE):
            scalar_plane.append(to_byte(1.0 - height[y][x]))
            colour_plane.extend(to_byte(c) for c in colour[y][x])
            dx = (height[y][(x + 1) % SIZE] - height[y][(x - 1) % SIZE]) * 0.5 * strength
            dy = (height[(y + 1) % SIZE][x] - height[(y - 1) % SIZE][x]) * 0.5 * strength
            length = math.sqrt(dx * dx + dy * dy + 1.0)
            n = (-dx / length, -dy / length, 1.0 / length)
            normal_plane.extend(min(255, max(0, int(round((c + 1.0) * 128.0)))) for c in n)

    data = scalar_plane + colour_plane + normal_plane
    assert len(data) == SIZE * SIZE * 7
    lines = [",".join(str(b) for b in data[i:i + 32]) + "," for i in range(0, len(data), 32)]
    print("// Generated by tools/generate_texture.py; do not edit.")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
