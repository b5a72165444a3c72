// spritearc gallery in headless Chromium, from file://: the page loads
// without errors, lists every entry, narrows the list by the filter, plays
// the animation groups, and shows each entry's pixels as the RGBA image
// unpack writes, at zoom 1 and 4; on 45,000 entries it paints within 2 s
// and keeps only the entries in view in the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launch } from './cdp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.env.SPRITEARC_BUILD || join(here, '../../build/default'));
const spritearc = join(build, 'spritearc');
const sample = join(here, '../../examples/sprites.arc');
const work = mkdtempSync(join(tmpdir(), 'spritearc-gallery-'));
let browser;

function run(program, ...args) {
    return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A gallery of the archives in its own directory; the URL of its page.
function gallery(name, ...archives) {
    const dir = join(work, name);
    run(spritearc, 'gallery', '-o', dir, ...archives);
    return pathToFileURL(join(dir, 'index.html')).href;
}

// A tab that draws: the one in front (the driver's own decoding tab may
// have been brought in front of it).
async function front(page) {
    await page.send('Page.bringToFront');
}

async function openPage(url) {
    const page = await browser.open();
    await front(page);
    await page.setViewport(1200, 900);
    await page.goto(url);
    await page.waitFor('window.gallery !== undefined');
    return page;
}

async function typeFilter(page, text) {
    await page.evaluate(`(() => {
        const box = document.getElementById('filter');
        box.value = ${JSON.stringify(text)};
        box.dispatchEvent(new Event('input'));
    })()`);
}

// The names on the entry cards in the page now.
function cardNames(page) {
    return page.evaluate(`[...document.querySelectorAll('.card:not(.anim) .name')]
        .map((n) => n.textContent)`);
}

before(async () => {
    browser = await launch();
});

after(async () => {
    await browser?.close();
    rmSync(work, { recursive: true, force: true });
});

test('the sample: every entry listed, the filter narrows, no console errors', async () => {
    const page = await openPage(gallery('sample', sample));
    assert.deepEqual(page.errors, []);
    assert.equal(await page.evaluate('window.gallery.shown'), 5);
    assert.deepEqual(await cardNames(page),
                     ['BALL.RLE', 'STAR.RLE', 'GHOST.RLE', 'BRICK.IMG', 'CHECKER.IMG']);
    const fields = await page.evaluate(`document.querySelector('[data-index="2"] .fields').textContent`);
    assert.equal(fields, '#2 rle 45\u00d753 pal 1');
    await typeFilter(page, 'b*');
    assert.deepEqual(await cardNames(page), ['BALL.RLE', 'BRICK.IMG']);
    await typeFilter(page, '*.[!R]*');
    assert.deepEqual(await cardNames(page), ['BRICK.IMG', 'CHECKER.IMG']);
    await typeFilter(page, 'ghost');
    assert.deepEqual(await cardNames(page), ['GHOST.RLE']);
    await typeFilter(page, '');
    assert.equal(await page.evaluate('window.gallery.shown'), 5);

    // The views by their buttons: each card shows that view's file (a
    // bitmap entry has no mask: its box is plain white), on the background
    // chosen.
    const sources = () => page.evaluate(`[...document.querySelectorAll('.card:not(.anim) img')]
        .map((i) => decodeURIComponent((i.getAttribute('src') || '').split('/').pop()))`);
    const click = (selector) => page.evaluate(`document.querySelector('${selector}').click()`);
    assert.deepEqual(await sources(), ['BALL.rgba.png', 'STAR.rgba.png', 'GHOST.rgba.png',
                                       'BRICK.png', 'CHECKER.png']);
    await click('[data-view=mask]');
    assert.deepEqual(await sources(), ['BALL.mask.png', 'STAR.mask.png', 'GHOST.mask.png', '', '']);
    await click('[data-view=picture]');
    assert.deepEqual(await sources(), ['BALL.png', 'STAR.png', 'GHOST.png', 'BRICK.png', 'CHECKER.png']);
    await click('[data-bg=magenta]');
    assert.equal(await page.evaluate(`getComputedStyle(document.querySelector('.pic')).backgroundColor`),
                 'rgb(255, 0, 255)');
    assert.deepEqual(page.errors, []);
});

// unpack's RGBA image of an entry, decoded by the browser.
async function rgbaOf(dir, stem, kind) {
    const file = join(dir, kind === 'rle' ? `${stem}.rgba.png` : `${stem}.png`);
    return browser.pixels(readFileSync(file));
}

// The entry's image as the page shows it at the zoom, on black.
async function shownPixels(page, index, zoom) {
    await front(page);
    await page.evaluate(`window.gallery.set({ view: 'rgba', bg: 'black', zoom: ${zoom} })`);
    const rect = await page.evaluate(`(async () => {
        const card = window.gallery.reveal(0, ${index});
        const img = card.querySelector('img');
        await img.decode();
        const b = img.getBoundingClientRect();
        return { x: b.left, y: b.top, width: b.width, height: b.height };
    })()`);
    return browser.pixels(await page.screenshot(rect));
}

test('the pixels on screen are the RGBA images, at zoom 1 and 4', async () => {
    const url = gallery('pixels', sample);
    const unpacked = join(work, 'unpacked');
    run(spritearc, 'unpack', '--rgba', '-o', unpacked, sample);
    const page = await openPage(url);
    for (const [index, stem, kind] of [[0, 'BALL', 'rle'], [2, 'GHOST', 'rle'], [3, 'BRICK', 'bitmap']]) {
        const want = await rgbaOf(unpacked, stem, kind);
        for (const zoom of [1, 4]) {
            const got = await shownPixels(page, index, zoom);
            assert.equal(got.width, want.width * zoom, `${stem} at ${zoom}x`);
            assert.equal(got.height, want.height * zoom, `${stem} at ${zoom}x`);
            let worst = 0;
            for (let y = 0; y < got.height; ++y) {
                for (let x = 0; x < got.width; ++x) {
                    const w = ((y / zoom | 0) * want.width + (x / zoom | 0)) * 4;
                    const g = (y * got.width + x) * 4;
                    const a = want.data[w + 3];
                    for (let k = 0; k < 3; ++k) {
                        // On black: the colour times its alpha; a
                        // half-transparent pixel may round either way.
                        const expected = Math.round(want.data[w + k] * a / 255);
                        const off = Math.abs(got.data[g + k] - expected);
                        assert.ok(off <= (a === 255 || a === 0 ? 0 : 1),
                                  `${stem} at ${zoom}x, pixel ${x},${y}: ${got.data[g + k]} for ${expected}`);
                        worst = Math.max(worst, off);
                    }
                }
            }
        }
    }
    assert.deepEqual(page.errors, []);
});

test('45,000 entries: first paint within 2 s, the filter, the groups playing', async () => {
    const archive = join(work, 'many.arc');
    run(join(build, 'make_sequences'), archive, '45000', '8');
    const url = gallery('many', archive);
    const page = await browser.open();
    await front(page);
    await page.setViewport(1200, 900);
    const started = Date.now();
    await page.goto(url);
    await page.waitFor(`performance.getEntriesByName('first-contentful-paint').length > 0`);
    const paint = await page.evaluate(`performance.getEntriesByName('first-contentful-paint')[0].startTime`);
    // The first cards are on screen at the first frame after the layout.
    const cards = await page.evaluate(`new Promise((r) => requestAnimationFrame(() =>
        r(performance.getEntriesByName('gallery-laid-out')[0].startTime)))`);
    const loaded = Date.now() - started;
    assert.deepEqual(page.errors, []);
    assert.equal(await page.evaluate('window.gallery.shown'), 45000);
    const metrics = await page.metrics();
    console.log(`45,000 entries: first contentful paint ${paint.toFixed(0)} ms, cards laid out ` +
                `${cards.toFixed(0)} ms, load ${loaded} ms, ` +
                `JS heap ${(metrics.JSHeapUsedSize / 1048576).toFixed(1)} MiB, ` +
                `${metrics.Nodes} DOM nodes, ${await page.evaluate('document.images.length')} images`);
    assert.ok(paint < 2000, `first paint after ${paint} ms`);
    assert.ok(cards < 2000, `cards laid out after ${cards} ms`);
    assert.ok(await page.evaluate('document.images.length') < 1000, 'only the entries in view are made');

    // The groups play: a group's image changes frame.
    const first = await page.evaluate(`document.querySelector('.card.anim img').getAttribute('src')`);
    await page.waitFor(`document.querySelector('.card.anim img').getAttribute('src') !== ${JSON.stringify(first)}`, 2000);
    assert.equal(await page.evaluate(`document.querySelectorAll('.card.anim').length > 0`), true);

    // The last entry can be reached, and the filter narrows to one sequence.
    assert.equal(await page.evaluate(`window.gallery.reveal(0, 44999).querySelector('.name').textContent`),
                 'A05624_08.IMG');
    await typeFilter(page, 'A01234_*');
    assert.equal(await page.evaluate('window.gallery.shown'), 8);
    assert.equal(await page.evaluate(`document.querySelectorAll('.card.anim').length`), 1);
    assert.deepEqual(page.errors, []);
});
