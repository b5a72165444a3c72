// spritearc sheet beside free-tex-packer-core on the same images, both with
// trim on, the same page limit and padding, no rotation: pages, how much of
// the pages the frames fill, and the bytes of the pages. Prints the figures.
//
//   node bench/packers/compare.mjs SPRITEARC ARCHIVE [COUNT]
//
// The images are the first COUNT entries (default 4000) as `spritearc unpack
// --rgba` writes them; each packer gets those files. PACKERS=a,b picks
// free-tex-packer's packers (default MaxRectsBin,MaxRectsPacker; its
// OptimalPacker takes minutes past a few hundred images).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const { packAsync } = require('free-tex-packer-core');

const [spritearc, archive, countArg] = process.argv.slice(2);
if (!spritearc || !archive) {
    console.error('usage: node compare.mjs SPRITEARC ARCHIVE [COUNT]');
    process.exit(2);
}
const count = Number(countArg || 4000);
const maxSize = 4096;
const padding = 1;
const dir = mkdtempSync(join(tmpdir(), 'spritearc-packers-'));

function figures(name, pages, seconds) {
    let area = 0;
    let filled = 0;
    let bytes = 0;
    for (const p of pages) {
        area += p.w * p.h;
        filled += p.filled;
        bytes += p.bytes;
    }
    console.log(
        `  ${name.padEnd(24)} ${String(pages.length).padStart(3)} pages  ` +
            `${(100 * filled / area).toFixed(1).padStart(5)} % filled  ` +
            `${bytes.toLocaleString('en').padStart(11)} bytes  ${seconds.toFixed(2)} s  ` +
            pages.map((p) => `${p.w}x${p.h}`).join(' '),
    );
    return { filled: filled / area, bytes };
}

function framesFilled(frames) {
    return Object.values(frames).reduce((n, f) => n + f.frame.w * f.frame.h, 0);
}

try {
    const range = `0-${count - 1}`;
    execFileSync(spritearc, ['unpack', '--rgba', '--quiet', '--index', range, '-o', join(dir, 'u'), archive]);
    const manifest = JSON.parse(readFileSync(join(dir, 'u', 'manifest.json'), 'utf8'));
    const images = manifest.entries
        .filter((e) => e.picture !== null && e.left_out !== true)
        .map((e) => ({
            path: e.picture,
            contents: readFileSync(join(dir, 'u', e.rgba ?? e.picture)),
        }));
    console.log(`${images.length} images of ${archive}, pages of at most ${maxSize} x ${maxSize}, padding ${padding}, trim on`);

    let start = Date.now();
    execFileSync(spritearc, ['sheet', '--index', range, '--max-size', String(maxSize), '--padding', String(padding),
        '-o', join(dir, 's', 'sheet.png'), archive]);
    const oursSeconds = (Date.now() - start) / 1000;
    const ours = [];
    for (const f of readdirSync(join(dir, 's')).sort()) {
        const map = f.endsWith('.json') ? JSON.parse(readFileSync(join(dir, 's', f), 'utf8')) : null;
        if (map && map.frames) {
            ours.push({
                w: map.meta.size.w, h: map.meta.size.h, filled: framesFilled(map.frames),
                bytes: statSync(join(dir, 's', map.meta.image)).size,
            });
        }
    }

    const a = figures('spritearc sheet', ours, oursSeconds);
    // Theirs with its default packer and with the one that tries them all.
    for (const packer of (process.env.PACKERS || 'MaxRectsBin,MaxRectsPacker').split(',')) {
        start = Date.now();
        const files = await packAsync(images, {
            textureName: 'sheet', width: maxSize, height: maxSize, padding, allowRotation: false,
            detectIdentical: false, allowTrim: true, trimMode: 'trim', removeFileExtension: true,
            prependFolderName: false, exporter: 'JsonHash', packer,
        });
        const seconds = (Date.now() - start) / 1000;
        const byName = Object.fromEntries(files.map((f) => [f.name, f.buffer]));
        const theirs = [];
        for (const f of files.filter((x) => x.name.endsWith('.json'))) {
            const map = JSON.parse(f.buffer.toString('utf8'));
            writeFileSync(join(dir, f.name), f.buffer);
            theirs.push({
                w: map.meta.size.w, h: map.meta.size.h, filled: framesFilled(map.frames),
                bytes: byName[map.meta.image].length,
            });
        }
        const b = figures(`free-tex-packer ${packer}`, theirs, seconds);
        console.log(`    spritearc's fill ${a.filled >= b.filled ? 'at least as high' : 'LOWER'}, ` +
            `bytes ${a.bytes <= b.bytes ? 'no more' : 'MORE'} (${(100 * a.bytes / b.bytes).toFixed(1)} % of theirs)`);
    }
} finally {
    if (!process.env.KEEP) rmSync(dir, { recursive: true, force: true });
    else console.log(dir);
}
