// The PNG writer's files as Chromium decodes them: the large ones written
// in pieces at the default level and at max, and a small one of libspng's,
// drawn on a canvas and compared in the page with the pixels they were made
// from (tests/png_samples.cpp). A canvas holds colours premultiplied by
// alpha, so in an RGBA image the colours are compared where alpha is 255
// and the alpha everywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch } from './cdp.mjs';

const build = process.env.SPRITEARC_BUILD || join(process.cwd(), '..', '..', 'build', 'default');

test('Chromium reads every pixel of the PNG writer\'s files', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'spritearc-png-'));
    const browser = await launch();
    try {
        const listing = execFileSync(join(build, 'tests', 'spritearc_png_samples'), [dir], {
            encoding: 'utf8',
        });
        const cases = listing.trim().split('\n').map((line) => line.split(' '));
        assert.ok(cases.length >= 10);
        // A page of the files' own directory, which may fetch them.
        const page = await browser.open(pathToFileURL(`${dir}/`).href);
        for (const [name, format, width, height] of cases) {
            const png = pathToFileURL(join(dir, `${name}.png`)).href;
            const raw = pathToFileURL(join(dir, `${name}.${format}`)).href;
            const result = await page.evaluate(`(async () => {
                const img = new Image();
                img.src = ${JSON.stringify(png)};
                await img.decode();
                const c = document.createElement('canvas');
                c.width = img.naturalWidth;
                c.height = img.naturalHeight;
                const g = c.getContext('2d', { willReadFrequently: true });
                g.drawImage(img, 0, 0);
                const got = g.getImageData(0, 0, c.width, c.height).data;
                const want = new Uint8Array(await (await fetch(${JSON.stringify(raw)})).arrayBuffer());
                const channels = { rgb: 3, gray: 1, rgba: 4 }[${JSON.stringify(format)}];
                let wrong = 0;
                for (let i = 0, j = 0; i < got.length; i += 4, j += channels) {
                    const r = want[j], gr = channels === 1 ? r : want[j + 1];
                    const b = channels === 1 ? r : want[j + 2];
                    const a = channels === 4 ? want[j + 3] : 255;
                    if (got[i + 3] !== a) { ++wrong; continue; }
                    if (a === 255 && (got[i] !== r || got[i + 1] !== gr || got[i + 2] !== b)) { ++wrong; }
                }
                return { width: c.width, height: c.height, wrong };
            })()`);
            assert.deepEqual(result, { width: Number(width), height: Number(height), wrong: 0 }, name);
        }
        assert.deepEqual(page.errors, []);
    } finally {
        await browser.close();
        rmSync(dir, { recursive: true, force: true });
    }
});
