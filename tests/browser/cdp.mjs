// A small driver of headless Chromium over its DevTools protocol, on the
// pipe the browser opens with --remote-debugging-pipe (file descriptors 3
// and 4, messages ended by a NUL byte): no WebSocket, no downloaded
// browser, nothing but Node's own modules.
//
//   const browser = await launch();
//   const page = await browser.open('file:///.../index.html');
//   await page.evaluate('document.title');
//   const png = await page.screenshot();      // Buffer of a PNG
//   const px = await browser.pixels(png);     // {width, height, data: RGBA}
//   page.errors                                // console errors and exceptions
//   await browser.close();
//
// The browser is found on PATH as chromium (CHROMIUM=path overrides).
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function findChromium() {
    if (process.env.CHROMIUM) {
        return process.env.CHROMIUM;
    }
    for (const dir of (process.env.PATH || '').split(':')) {
        for (const name of ['chromium', 'chromium-browser']) {
            const candidate = join(dir, name);
            try {
                accessSync(candidate, constants.X_OK);
                return candidate;
            } catch {
                // not in this directory
            }
        }
    }
    throw new Error('chromium not found on PATH (set CHROMIUM to its path)');
}

class Connection {
    constructor(child) {
        this.child = child;
        this.nextId = 1;
        this.pending = new Map();
        this.listeners = [];
        this.buffer = Buffer.alloc(0);
        child.stdio[4].on('data', (chunk) => this.receive(chunk));
    }

    receive(chunk) {
        this.buffer = Buffer.concat([this.buffer, chunk]);
        let end;
        while ((end = this.buffer.indexOf(0)) >= 0) {
            const message = JSON.parse(this.buffer.subarray(0, end).toString('utf8'));
            this.buffer = this.buffer.subarray(end + 1);
            if (message.id !== undefined && this.pending.has(message.id)) {
                const { resolve, reject, method } = this.pending.get(message.id);
                this.pending.delete(message.id);
                if (message.error) {
                    reject(new Error(`${method}: ${message.error.message}`));
                } else {
                    resolve(message.result);
                }
            } else if (message.method) {
                for (const listener of this.listeners) {
                    listener(message);
                }
            }
        }
    }

    send(method, params = {}, sessionId = undefined) {
        const id = this.nextId++;
        const message = { id, method, params };
        if (sessionId) {
            message.sessionId = sessionId;
        }
        return new Promise((resolve, reject) => {
            this.pending.set(id, { resolve, reject, method });
            this.child.stdio[3].write(JSON.stringify(message) + '\0');
        });
    }

    on(listener) {
        this.listeners.push(listener);
    }
}

class Page {
    constructor(connection, sessionId) {
        this.connection = connection;
        this.sessionId = sessionId;
        this.errors = [];
        this.loaded = null;
        connection.on((m) => {
            if (m.sessionId !== sessionId) {
                return;
            }
            if (m.method === 'Runtime.exceptionThrown') {
                const d = m.params.exceptionDetails;
                this.errors.push(d.exception?.description || d.text);
            } else if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error') {
                this.errors.push(m.params.args.map((a) => a.value ?? a.description).join(' '));
            } else if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') {
                this.errors.push(`${m.params.entry.text} ${m.params.entry.url || ''}`.trim());
            } else if (m.method === 'Page.loadEventFired' && this.loaded) {
                this.loaded();
                this.loaded = null;
            }
        });
    }

    send(method, params = {}) {
        return this.connection.send(method, params, this.sessionId);
    }

    // Goes to url and waits for its load event.
    async goto(url) {
        const loaded = new Promise((resolve) => (this.loaded = resolve));
        await this.send('Page.navigate', { url });
        await loaded;
    }

    // The value of a JavaScript expression in the page; a promise is
    // awaited. An exception is thrown here.
    async evaluate(expression) {
        const r = await this.send('Runtime.evaluate', {
            expression,
            awaitPromise: true,
            returnByValue: true,
        });
        if (r.exceptionDetails) {
            throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
        }
        return r.result.value;
    }

    // Waits until the expression is true, polling in real time.
    async waitFor(expression, timeoutMs = 20000) {
        const start = Date.now();
        for (;;) {
            if (await this.evaluate(expression)) {
                return;
            }
            if (Date.now() - start > timeoutMs) {
                throw new Error(`timed out waiting for ${expression}`);
            }
            await new Promise((r) => setTimeout(r, 50));
        }
    }

    async setViewport(width, height) {
        await this.send('Emulation.setDeviceMetricsOverride', {
            width,
            height,
            deviceScaleFactor: 1,
            mobile: false,
        });
    }

    // A PNG of the viewport (or of clip {x, y, width, height}), as a Buffer.
    async screenshot(clip = undefined) {
        const params = { format: 'png' };
        if (clip) {
            params.clip = { ...clip, scale: 1 };
        }
        const r = await this.send('Page.captureScreenshot', params);
        return Buffer.from(r.data, 'base64');
    }

    async metrics() {
        const r = await this.send('Performance.getMetrics');
        return Object.fromEntries(r.metrics.map((m) => [m.name, m.value]));
    }
}

class Browser {
    constructor(child, connection, profile) {
        this.child = child;
        this.connection = connection;
        this.profile = profile;
        this.decoder = null;
    }

    // A new tab at url, attached, with its console errors collected.
    async open(url = 'about:blank') {
        const { targetId } = await this.connection.send('Target.createTarget', {
            url: 'about:blank',
        });
        const { sessionId } = await this.connection.send('Target.attachToTarget', {
            targetId,
            flatten: true,
        });
        const page = new Page(this.connection, sessionId);
        await page.send('Page.enable');
        await page.send('Runtime.enable');
        await page.send('Log.enable');
        await page.send('Performance.enable');
        if (url !== 'about:blank') {
            await page.goto(url);
        }
        return page;
    }

    // The RGBA pixels of a PNG, decoded by the browser itself:
    // {width, height, data} with data an array of bytes.
    async pixels(png) {
        if (!this.decoder) {
            this.decoder = await this.open();
        }
        const url = `data:image/png;base64,${png.toString('base64')}`;
        return this.decoder.evaluate(`(async () => {
            const img = new Image();
            img.src = ${JSON.stringify(url)};
            await img.decode();
            const c = document.createElement('canvas');
            c.width = img.naturalWidth;
            c.height = img.naturalHeight;
            const g = c.getContext('2d');
            g.drawImage(img, 0, 0);
            const d = g.getImageData(0, 0, c.width, c.height);
            return { width: d.width, height: d.height, data: Array.from(d.data) };
        })()`);
    }

    async close() {
        try {
            await Promise.race([
                this.connection.send('Browser.close'),
                new Promise((r) => setTimeout(r, 2000)),
            ]);
        } catch {
            // already gone
        }
        // The profile goes once the browser is gone: its helpers may still
        // be writing there a moment after the kill.
        const exited = new Promise((r) => this.child.once('exit', r));
        this.child.kill('SIGKILL');
        if (this.child.exitCode === null && this.child.signalCode === null) {
            await exited;
        }
        try {
            rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        } catch {
            // A helper still writes there: the profile stays in the temporary
            // directory, which is no failure of the test.
        }
    }
}

// Starts headless Chromium with a new, empty profile. The flags keep it off
// the network (the background services would otherwise try to connect);
// --no-sandbox only when running as root, where Chromium needs it.
export async function launch() {
    const profile = mkdtempSync(join(tmpdir(), 'spritearc-chromium-'));
    const args = [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--allow-file-access-from-files',
        '--remote-debugging-pipe',
        `--user-data-dir=${profile}`,
        'about:blank',
    ];
    if (process.getuid?.() === 0) {
        args.unshift('--no-sandbox');
    }
    const child = spawn(findChromium(), args, {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
    });
    const connection = new Connection(child);
    await connection.send('Browser.getVersion');
    return new Browser(child, connection, profile);
}
