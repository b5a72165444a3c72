// spritearc's sheets as the engines the README names load them, with the
// README's own calls: Phaser 3 (load.atlas on one page, load.multiatlas on
// several), PixiJS 8 (Assets.load, then frames by name from every page) and
// melonJS (a TextureAtlas of an array-style map). Every frame name of the
// sample resolves, and each frame, cut from the page the engine loaded at the
// place the engine took from the map and put back at its offset inside its
// source size, is the entry's image from `spritearc unpack --rgba`, pixel
// for pixel. Both sides go through the same canvas, so they are compared as
// the browser decodes them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launch } from './cdp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = process.env.SPRITEARC_BUILD || resolve(here, '../../build/default');
const spritearc = join(build, 'spritearc');
const sample = resolve(here, '../../examples/sprites.arc');
const modules = pathToFileURL(join(here, 'node_modules')).href;

let dir;
let browser;
let expected; // [{name, image}]: each entry with pixels and its unpacked RGBA file

function arc(...args) {
    execFileSync(spritearc, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'spritearc-sheet-'));
    arc('unpack', '--rgba', '--quiet', '-o', join(dir, 'unpacked'), sample);
    const manifest = JSON.parse(readFileSync(join(dir, 'unpacked', 'manifest.json'), 'utf8'));
    expected = manifest.entries
        .filter((e) => e.picture !== null)
        .map((e) => ({
            name: e.picture.replace(/\.png$/, ''),
            image: `../unpacked/${e.rgba ?? e.picture}`,
        }));
    assert.ok(expected.length >= 5);
    browser = await launch();
});

after(async () => {
    await browser?.close();
    if (dir) {
        rmSync(dir, { recursive: true, force: true });
    }
});

// Options under which the sample's sheet has turned frames on two pages
// (the test says so), extruded.
const turned = ['--max-size', '90', '--rotate', '--extrude', '1', '--padding', '0'];

function turnedFrames(out) {
    let n = 0;
    for (const m of ['sprites-0.json', 'sprites-1.json']) {
        const map = JSON.parse(readFileSync(join(out, m), 'utf8'));
        n += Object.values(map.frames).filter((f) => f.rotated).length;
    }
    return n;
}

// A sheet of the sample in a directory of its own, made with these options.
function sheet(name, ...options) {
    const out = join(dir, name);
    arc('sheet', ...options, '-o', join(out, 'sprites.png'), sample);
    return out;
}

// In the page: geometry {x, y, w, h (before a turn), rotated, ox, oy, sw,
// sh} of a frame on image; back to a source-sized image and compared with
// the unpacked file at url. Gives the first difference, or null.
const compare = `
window.pixelsOf = (image) => {
    const c = document.createElement('canvas');
    c.width = image.width;
    c.height = image.height;
    const g = c.getContext('2d');
    g.drawImage(image, 0, 0);
    return g.getImageData(0, 0, c.width, c.height);
};
window.differs = async (image, f, url) => {
    const want = new Image();
    want.src = url;
    await want.decode();
    const w = pixelsOf(want);
    if (w.width !== f.sw || w.height !== f.sh) {
        return 'source size ' + f.sw + ' x ' + f.sh + ', image ' + w.width + ' x ' + w.height;
    }
    const page = pixelsOf(image);
    const back = new Uint8ClampedArray(f.sw * f.sh * 4);
    for (let v = 0; v < f.h; ++v) {
        for (let u = 0; u < f.w; ++u) {
            const px = f.rotated ? f.x + (f.h - 1 - v) : f.x + u;
            const py = f.rotated ? f.y + u : f.y + v;
            const from = (py * page.width + px) * 4;
            const to = ((f.oy + v) * f.sw + f.ox + u) * 4;
            for (let c = 0; c < 4; ++c) back[to + c] = page.data[from + c];
        }
    }
    for (let i = 0; i < back.length; ++i) {
        if (back[i] !== w.data[i]) {
            const p = i >> 2;
            return 'pixel ' + (p % f.sw) + ', ' + Math.floor(p / f.sw) + ' channel ' + (i & 3) +
                ': ' + back[i] + ' != ' + w.data[i];
        }
    }
    return null;
};`;

async function openPage(out, body) {
    const html = `<!doctype html><html><body><script>${compare}</script>${body}</body></html>`;
    writeFileSync(join(out, 'index.html'), html);
    const page = await browser.open(pathToFileURL(join(out, 'index.html')).href);
    await page.waitFor('window.ready === true || window.failed !== undefined');
    assert.equal(await page.evaluate('window.failed'), undefined);
    return page;
}

// Each expected frame through the engine's lookup (a function of the name
// in the page giving {image, geometry} or null), compared.
async function expectEveryFrame(page, lookup) {
    const results = await page.evaluate(`(async () => {
        const lookup = ${lookup};
        const out = {};
        for (const e of ${JSON.stringify(expected)}) {
            const found = lookup(e.name);
            out[e.name] = found ? await differs(found.image, found.f, e.image) : 'not found';
        }
        return out;
    })()`);
    for (const e of expected) {
        assert.equal(results[e.name], null, e.name);
    }
    assert.deepEqual(page.errors, []);
}

const phaserFrame = `(name) => {
    const texture = window.scene.textures.get('sprites');
    if (!texture.has(name)) return null;
    const fr = texture.get(name);
    const trim = fr.data.trim;
    return {
        image: fr.source.image,
        f: {
            x: fr.cutX, y: fr.cutY, w: fr.cutWidth, h: fr.cutHeight, rotated: fr.rotated,
            ox: trim ? fr.data.spriteSourceSize.x : 0, oy: trim ? fr.data.spriteSourceSize.y : 0,
            sw: fr.realWidth, sh: fr.realHeight,
        },
    };
}`;

function phaserPage(out, preload) {
    return openPage(
        out,
        `<script src="${modules}/phaser/dist/phaser.min.js"></script>
        <script>
        new Phaser.Game({
            type: Phaser.CANVAS, width: 64, height: 64, banner: false, audio: { noAudio: true },
            scene: {
                preload() { ${preload} },
                create() { window.scene = this; window.ready = true; },
            },
        });
        </script>`,
    );
}

test('Phaser 3 loads a one-page sheet with load.atlas, hash and array maps', async () => {
    for (const style of ['hash', 'array']) {
        const out = sheet(`phaser-${style}`, '--json-style', style);
        const page = await phaserPage(out, `this.load.atlas('sprites', 'sprites.png', 'sprites.json');`);
        await expectEveryFrame(page, phaserFrame);
        assert.equal(await page.evaluate(`window.scene.textures.get('sprites').frameTotal`),
            expected.length + 1); // and its __BASE frame
    }
});

test('Phaser 3 loads a sheet of several pages with load.multiatlas', async () => {
    for (const [name, options] of [['phaser-multi', ['--max-size', '64']], ['phaser-turned', turned]]) {
        const out = sheet(name, ...options);
        if (options === turned) {
            assert.ok(turnedFrames(out) > 0);
        }
        const page = await phaserPage(out, `this.load.multiatlas('sprites', 'sprites.json');`);
        assert.ok((await page.evaluate(`window.scene.textures.get('sprites').source.length`)) > 1);
        await expectEveryFrame(page, phaserFrame);
    }
});

const pixiFrame = `(name) => {
    if (!PIXI.Cache.has(name)) return null;
    const t = PIXI.Sprite.from(name).texture;
    const turned = t.rotate !== 0;
    return {
        image: t.source.resource,
        f: {
            x: t.frame.x, y: t.frame.y,
            w: turned ? t.frame.height : t.frame.width, h: turned ? t.frame.width : t.frame.height,
            rotated: turned, ox: t.trim ? t.trim.x : 0, oy: t.trim ? t.trim.y : 0,
            sw: t.orig.width, sh: t.orig.height,
        },
    };
}`;

test('PixiJS 8 loads one page and several with Assets.load, every frame by name', async () => {
    for (const [name, options, map] of [
        ['pixi-one', [], 'sprites.json'],
        ['pixi-multi', ['--max-size', '64'], 'sprites-0.json'],
        ['pixi-turned', turned, 'sprites-0.json'],
    ]) {
        const out = sheet(name, ...options);
        if (options === turned) {
            assert.ok(turnedFrames(out) > 0);
        }
        const page = await openPage(
            out,
            `<script src="${modules}/pixi.js/dist/pixi.min.js"></script>
            <script>
            PIXI.Assets.load('${map}')
                .then((sheet) => { window.sheet = sheet; window.ready = true; })
                .catch((e) => { window.failed = String(e); });
            </script>`,
        );
        await expectEveryFrame(page, pixiFrame);
    }
});

test('melonJS takes an array-style map as a TextureAtlas', async () => {
    for (const [name, options] of [
        ['melon', ['--json-style', 'array']],
        ['melon-multi', ['--json-style', 'array', '--max-size', '64']],
    ]) {
        const out = sheet(name, ...options);
        const maps = options.includes('--max-size')
            ? [0, 1, 2, 3, 4].map((k) => `sprites-${k}.json`)
            : ['sprites.json'];
        const atlases = maps.map((m) => JSON.parse(readFileSync(join(out, m), 'utf8')));
        const page = await openPage(
            out,
            `<script type="module">
            import * as me from '${modules}/melonjs/build/index.js';
            window.me = me;
            (async () => {
                me.boot();
                me.video.init(64, 64, { parent: document.body, renderer: me.video.CANVAS });
                const atlases = ${JSON.stringify(atlases)};
                window.images = {};
                window.atlases = [];
                for (const a of atlases) {
                    const img = new Image();
                    img.src = a.meta.image;
                    await img.decode();
                    window.images[a.meta.image] = img;
                    window.atlases.push(new me.TextureAtlas(a, img));
                }
                window.ready = true;
            })().catch((e) => { window.failed = String(e); });
            </script>`,
        );
        await expectEveryFrame(
            page,
            `(name) => {
                for (const atlas of window.atlases) {
                    const r = atlas.getRegion(name);
                    if (!r) continue;
                    // The README's call makes a sprite of the frame.
                    if (!(atlas.createSpriteFromName(name) instanceof me.Sprite)) return null;
                    return {
                        image: window.images[r.texture],
                        f: {
                            x: r.offset.x, y: r.offset.y, w: r.width, h: r.height,
                            rotated: r.angle !== 0, ox: r.trimmed ? r.trim.x : 0,
                            oy: r.trimmed ? r.trim.y : 0, sw: r.sourceSize.w, sh: r.sourceSize.h,
                        },
                    };
                }
                return null;
            }`,
        );
    }
});

test("Phaser 3 makes an animation of each group of an Aseprite map with load.aseprite", async () => {
    // The sample with three more entries, WALK1 to WALK3, drawn as BALL,
    // STAR and GHOST: unpacked, added to the manifest, packed.
    const work = join(dir, 'walk');
    arc('unpack', '--quiet', '-o', work, sample);
    const manifestPath = join(work, 'manifest.json');
    const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
    for (const [k, from] of ['BALL', 'STAR', 'GHOST'].entries()) {
        const e = manifest.entries.find((x) => x.picture === `${from}.png`);
        manifest.entries.push({
            kind: 'rle', name: `WALK${k + 1}.RLE`, palette: e.palette,
            picture: e.picture, mask: e.mask,
        });
    }
    writeFileSync(manifestPath, JSON.stringify(manifest));
    const walkArc = join(dir, 'walk.arc');
    arc('pack', '--quiet', '-o', walkArc, work);
    const out = join(dir, 'phaser-aseprite');
    arc('sheet', '--format', 'aseprite', '-o', join(out, 'sprites.png'), walkArc);
    const ase = JSON.parse(readFileSync(join(out, 'sprites.aseprite.json'), 'utf8'));
    const page = await phaserPage(
        out,
        `this.load.aseprite('sprites', 'sprites.png', 'sprites.aseprite.json');`,
    );
    const walk = await page.evaluate(`(() => {
        const made = window.scene.anims.createFromAseprite('sprites').map((a) => a.key);
        const anim = window.scene.anims.get('WALK');
        return { made, frames: anim.frames.map((f) => f.textureFrame) };
    })()`);
    assert.deepEqual(walk.made, ['WALK']);
    assert.deepEqual(walk.frames.map((f) => ase.frames[Number(f)].name), ['WALK1', 'WALK2', 'WALK3']);
    // Each animation frame is the image of the entry it was made of.
    const images = Object.fromEntries(expected.map((e) => [e.name, e.image]));
    const pairs = ['BALL', 'STAR', 'GHOST'].map((n, k) => [walk.frames[k], images[n]]);
    const results = await page.evaluate(`(async () => {
        const lookup = ${phaserFrame};
        const out = [];
        for (const [frame, image] of ${JSON.stringify(pairs)}) {
            const found = lookup(frame);
            out.push(found ? await differs(found.image, found.f, image) : 'not found');
        }
        return out;
    })()`);
    assert.deepEqual(results, [null, null, null]);
    assert.deepEqual(page.errors, []);
});
