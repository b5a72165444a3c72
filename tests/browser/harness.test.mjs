// The driver itself: a page's script runs, its errors are seen, and a
// screenshot's pixels come back exact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './cdp.mjs';

test('a page runs, reports its errors and is seen pixel for pixel', async () => {
    const browser = await launch();
    try {
        const html =
            '<body style="margin:0;background:#000">' +
            '<div style="width:3px;height:2px;background:#ff8000"></div>' +
            '<script>console.error("seen"); window.answer = 6 * 7;</script></body>';
        const page = await browser.open(`data:text/html,${encodeURIComponent(html)}`);
        assert.equal(await page.evaluate('window.answer'), 42);
        assert.deepEqual(page.errors, ['seen']);
        await page.setViewport(8, 8);
        const shot = await browser.pixels(await page.screenshot({ x: 0, y: 0, width: 4, height: 2 }));
        assert.equal(shot.width, 4);
        assert.deepEqual(shot.data.slice(0, 4), [255, 128, 0, 255]);
        assert.deepEqual(shot.data.slice(12, 16), [0, 0, 0, 255]);
    } finally {
        await browser.close();
    }
});
