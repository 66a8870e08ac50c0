// Checks the PNG icons rendered by scripts/render-icons.py: format, drawing, and that the committed files
// are what the script draws today. Run: node --test tests/web/icons.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';

const ROOT = new URL('../..', import.meta.url).pathname;
const SCRIPT = join(ROOT, 'scripts', 'render-icons.py');
const WEB = join(ROOT, 'web');

const DARK = [0x0a, 0x0c, 0x0b];
const LIME = [0xc2, 0xf0, 0x4a];
const HOLLOW = [1, 1, 1];
const FRAME_OVER_DARK = LIME.map((c, i) => 0.85 * c + 0.15 * DARK[i]);

/** Decodes a non-interlaced PNG of colour type 6, checking every chunk's CRC. */
function decodePng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'PNG signature');
  const chunks = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    assert.equal(bytes.readUInt32BE(at + 8 + length), crc32(bytes.subarray(at + 4, at + 8 + length)), `CRC of ${type}`);
    chunks.push({ type, body });
    at += 12 + length;
  }
  assert.equal(chunks[0].type, 'IHDR');
  assert.equal(chunks.at(-1).type, 'IEND');
  const ihdr = chunks[0].body;
  const header = {
    width: ihdr.readUInt32BE(0),
    height: ihdr.readUInt32BE(4),
    depth: ihdr[8],
    colourType: ihdr[9],
    interlace: ihdr[12],
  };
  assert.equal(header.colourType, 6, 'colour type 6 (RGBA)');
  assert.equal(header.interlace, 0);
  const data = inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.body)));
  const bpp = (4 * header.depth) / 8;
  const stride = header.width * bpp;
  assert.equal(data.length, header.height * (stride + 1), 'image data length');
  const raw = Buffer.alloc(header.height * stride);
  for (let y = 0; y < header.height; y++) {
    const filter = data[y * (stride + 1)];
    const line = data.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? raw[y * stride + x - bpp] : 0;
      const b = y > 0 ? raw[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? raw[(y - 1) * stride + x - bpp] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      assert.notEqual(predictor, undefined, `filter type ${filter}`);
      raw[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  const max = 2 ** header.depth - 1;
  const pixel = (x, y) => {
    const at = y * stride + x * bpp;
    const channel = (i) => (header.depth === 16 ? raw.readUInt16BE(at + 2 * i) : raw[at + i]) / max;
    return [channel(0), channel(1), channel(2), channel(3)];
  };
  return { ...header, raw, pixel };
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function render(args) {
  return spawnSync('python3', [SCRIPT, ...args], { encoding: 'utf8' });
}

function withTempDir(fn) {
  const dir = mkdtempSync(join(tmpdir(), 'ambla-icons-'));
  try {
    return fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * Checks the rounded square's outline: pixels wholly outside a corner's arc are fully transparent (colour
 * included), pixels wholly inside the square are opaque. Returns how many pixels were found outside.
 */
function checkOutline(png) {
  const scale = 512 / png.width;
  const margin = 0.75 * scale; // half a pixel's diagonal, in drawing units
  let outside = 0;
  for (let y = 0; y < png.height; y++) {
    for (let x = 0; x < png.width; x++) {
      const ux = (x + 0.5) * scale, uy = (y + 0.5) * scale;
      const cx = Math.min(Math.max(ux, 112), 400), cy = Math.min(Math.max(uy, 112), 400);
      const distance = Math.hypot(ux - cx, uy - cy) - 112;
      const [r, g, b, a] = png.pixel(x, y);
      if (distance > margin) {
        outside++;
        assert.deepEqual([r, g, b, a], [0, 0, 0, 0], `pixel (${x}, ${y}) outside the corner`);
      } else if (distance < -margin) {
        assert.equal(a, 1, `pixel (${x}, ${y}) inside the square is opaque`);
      }
    }
  }
  for (const [x, y] of [[0, 0], [png.width - 1, 0], [0, png.height - 1], [png.width - 1, png.height - 1]]) {
    assert.equal(png.pixel(x, y)[3], 0, `corner pixel (${x}, ${y})`);
  }
  return outside;
}

// Points in drawing units, each well inside one painted area at both web sizes.
const PROBES = [
  { what: 'background', at: [40, 256], colour: DARK },
  { what: 'hollow under the frame', at: [256, 240], colour: HOLLOW },
  { what: 'deck', at: [256, 326], colour: LIME },
  { what: 'left wheel', at: [150, 378], colour: LIME },
  { what: 'right wheel', at: [362, 378], colour: LIME },
  { what: 'handle', at: [256, 132], colour: LIME },
  { what: "frame's top bar, at 0.85 over the background", at: [256, 159], colour: FRAME_OVER_DARK },
];

for (const [size, name] of [[192, 'icon-192.png'], [512, 'icon-512.png']]) {
  test(`${name} is a ${size} px RGBA PNG of 16 bits per channel with the drawing and transparent corners`, () => {
    const png = decodePng(readFileSync(join(WEB, name)));
    assert.deepEqual([png.width, png.height, png.depth], [size, size, 16]);
    assert.ok(checkOutline(png) > 0);
    for (const probe of PROBES) {
      const [x, y] = probe.at.map((u) => Math.floor((u * size) / 512));
      const [r, g, b, a] = png.pixel(x, y);
      // One step of 16 bits: catches an 8-bit value widened by a shift (0xc2 -> 0xc200) instead of by 257.
      const expected = probe.colour.map((c) => c / 255);
      for (const [i, v] of [r, g, b].entries()) {
        assert.ok(Math.abs(v - expected[i]) <= 1 / 65535, `${probe.what} at (${x}, ${y}): ${[r, g, b]} vs ${expected}`);
      }
      assert.equal(a, 1, `${probe.what} is opaque`);
    }
  });
}

test('the committed web icons are exactly what the script renders now', () => {
  withTempDir((dir) => {
    for (const [size, name] of [[192, 'icon-192.png'], [512, 'icon-512.png']]) {
      const out = join(dir, name);
      const run = render(['--size', String(size), '--depth', '16', '--out', out]);
      assert.equal(run.status, 0, run.stderr);
      // Pixels, not file bytes: another zlib may compress the same image differently.
      const fresh = decodePng(readFileSync(out));
      const committed = decodePng(readFileSync(join(WEB, name)));
      assert.deepEqual(
        [committed.width, committed.height, committed.depth],
        [fresh.width, fresh.height, fresh.depth],
      );
      assert.ok(committed.raw.equals(fresh.raw), `${name} differs from a fresh render: run scripts/render-icons.py --web`);
    }
  });
});

test("8-bit renders at the executable's icon sizes keep the outline and the colours", () => {
  withTempDir((dir) => {
    for (const size of [16, 48, 256]) {
      const out = join(dir, `icon-${size}.png`);
      const run = render(['--size', String(size), '--depth', '8', '--out', out]);
      assert.equal(run.status, 0, run.stderr);
      const png = decodePng(readFileSync(out));
      assert.deepEqual([png.width, png.height, png.depth], [size, size, 8]);
      checkOutline(png);
      const centre = Math.floor((40 * size) / 512);
      assert.deepEqual(png.pixel(centre, size >> 1), [...DARK.map((c) => c / 255), 1], `background at ${size} px`);
    }
  });
});

test('bad command lines are refused with a message and write nothing', () => {
  withTempDir((dir) => {
    const out = join(dir, 'icon.png');
    const cases = [
      { args: ['--size', '0', '--out', out], message: /size must be between 1 and/ },
      { args: ['--size', '12.5', '--out', out], message: /not a whole number/ },
      { args: ['--size', '99999', '--out', out], message: /size must be between 1 and/ },
      { args: ['--size', '32', '--depth', '12', '--out', out], message: /invalid choice/ },
      { args: ['--size', '32'], message: /give --size and --out, or --web/ },
      { args: ['--out', out], message: /give --size and --out, or --web/ },
      { args: ['--web', '--size', '32'], message: /takes no --size or --out/ },
      { args: ['--web', '--depth', '8'], message: /16 bits per channel/ },
    ];
    for (const { args, message } of cases) {
      const run = render(args);
      assert.equal(run.status, 2, `${args.join(' ')} exits with 2`);
      assert.match(run.stderr, message, args.join(' '));
      assert.equal(existsSync(out), false, `${args.join(' ')} writes no file`);
    }
  });
});
