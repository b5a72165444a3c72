// spritearc gallery: lays out the archives' entries and shows only those in
// view. Every card's place is computed from the entries' sizes alone (rows
// filled left to right), so that 45,000 entries cost one pass of
// arithmetic; the cards and their images exist only while they are within
// a screen of the view, and an image is loaded when its card is made.
'use strict';
(() => {
    const sections = JSON.parse(document.getElementById('gallery-data').textContent);
    const grid = document.getElementById('grid');
    const gap = 8;
    const border = 5; // a card's padding and border, each side
    const captionHeight = 36;
    const sectionHeight = 40;
    const minCardWidth = 120;
    const fps = 10;

    // The entry rows' fields (gallery.cpp).
    const NAME = 0, INDEX = 1, KIND = 2, WIDTH = 3, HEIGHT = 4, PAL = 5, STEM = 6;

    const state = { view: 'rgba', bg: 'checker', zoom: 1, filter: '' };
    let items = [];   // what is laid out: {kind, section, entry | group, x, y, w, h}
    let rows = [];    // {y, h, first, last}: items first..last share a row
    let height = 0;
    const live = new Map(); // item key -> element

    // A glob as spritearc's --select reads it (* ? [...], letters in any
    // case); a text without * ? or [ matches where it stands in a name.
    function globRegExp(text) {
        if (!/[*?[]/.test(text)) {
            text = '*' + text + '*';
        }
        let re = '';
        for (let i = 0; i < text.length; ++i) {
            const c = text[i];
            if (c === '*') {
                re += '[^]*';
            } else if (c === '?') {
                re += '[^]';
            } else if (c === '\\' && i + 1 < text.length) {
                re += text[++i].replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
            } else if (c === '[') {
                const end = text.indexOf(']', i + (text[i + 1] === '!' || text[i + 1] === '^' ? 3 : 2));
                if (end < 0) {
                    re += '\\[';
                    continue;
                }
                let body = text.slice(i + 1, end);
                let negate = false;
                if (body[0] === '!' || body[0] === '^') {
                    negate = true;
                    body = body.slice(1);
                }
                re += '[' + (negate ? '^' : '') + body.replace(/[\\\]^]/g, '\\$&') + ']';
                i = end;
            } else {
                re += c.replace(/[.+^${}()|\]\\/]/g, '\\$&');
            }
        }
        return new RegExp('^' + re + '$', 'i');
    }

    function url(section, stem, suffix) {
        return encodeURIComponent(section.dir) + '/' + encodeURIComponent(stem) + suffix;
    }

    // The file an entry shows in the view.
    function imageOf(section, e, view) {
        if (e[STEM] === null) {
            return null;
        }
        if (e[KIND] === 'bitmap') {
            return view === 'mask' ? null : url(section, e[STEM], '.png');
        }
        const suffix = { picture: '.png', mask: '.mask.png', rgba: '.rgba.png' }[view];
        return url(section, e[STEM], suffix);
    }

    function cardSize(w, h) {
        const z = state.zoom;
        return { w: Math.max(minCardWidth, w * z + 2 * border), h: h * z + 2 * border + captionHeight };
    }

    // Items and rows for the filter, the zoom and the grid's width.
    function layout() {
        const width = Math.max(minCardWidth, grid.clientWidth);
        const test = state.filter ? globRegExp(state.filter) : null;
        items = [];
        rows = [];
        let y = 0;
        let shown = 0;
        let total = 0;
        const row = { first: 0, h: 0, x: 0 };
        const endRow = () => {
            if (items.length > row.first) {
                rows.push({ y, h: row.h, first: row.first, last: items.length - 1 });
                y += row.h + gap;
            }
            row.first = items.length;
            row.h = 0;
            row.x = 0;
        };
        const place = (item) => {
            if (row.x > 0 && row.x + item.w > width) {
                endRow();
            }
            item.x = row.x;
            item.y = y;
            items.push(item);
            row.x += item.w + gap;
            row.h = Math.max(row.h, item.h);
        };
        sections.forEach((section, s) => {
            endRow();
            const head = { kind: 'section', section: s, key: 's' + s, w: width, h: sectionHeight };
            place(head);
            endRow();
            const byIndex = new Map(section.entries.map((e) => [e[INDEX], e]));
            section.groups.forEach((g, k) => {
                const frames = g[1].map((i) => byIndex.get(i));
                if (test && !test.test(g[0]) && !frames.some((e) => test.test(e[NAME]))) {
                    return;
                }
                const w = Math.max(...frames.map((e) => e[WIDTH]));
                const h = Math.max(...frames.map((e) => e[HEIGHT]));
                place({ kind: 'group', section: s, group: g, frames, fw: w, fh: h,
                        key: `g${s}.${k}`, ...cardSize(w, h) });
            });
            endRow();
            let matching = 0;
            for (const e of section.entries) {
                if (test && !test.test(e[NAME])) {
                    continue;
                }
                ++matching;
                place({ kind: 'entry', section: s, entry: e, key: `e${s}.${e[INDEX]}`,
                        ...cardSize(e[WIDTH], e[HEIGHT]) });
            }
            head.matching = matching;
            shown += matching;
            total += section.entries.length;
        });
        endRow();
        height = y;
        grid.style.height = height + 'px';
        grid.style.width = Math.max(width, ...rows.map((r) => {
            const last = items[r.last];
            return last.x + last.w;
        })) + 'px';
        document.getElementById('count').textContent = test
            ? `${shown} of ${total} entries match` : `${total} entries`;
        gallery.shown = shown;
        for (const el of live.values()) {
            el.remove();
        }
        live.clear();
        render();
    }

    function text(tag, className, content) {
        const el = document.createElement(tag);
        el.className = className;
        el.textContent = content;
        return el;
    }

    function sectionElement(item) {
        const section = sections[item.section];
        const el = text('div', 'section', section.archive);
        el.appendChild(text('span', 'note', `${section.entries.length} entries, ` +
            `${section.groups.length} animations` +
            (state.filter ? `, ${item.matching} match` : '')));
        if (section.error) {
            el.appendChild(text('span', 'error', section.error));
        }
        return el;
    }

    function picture(w, h) {
        const pic = document.createElement('div');
        pic.className = 'pic';
        pic.style.width = w * state.zoom + 'px';
        pic.style.height = h * state.zoom + 'px';
        return pic;
    }

    function showImage(img, src, w, h, x, y) {
        const z = state.zoom;
        img.width = w * z;
        img.height = h * z;
        img.style.left = x * z + 'px';
        img.style.top = y * z + 'px';
        if (src) {
            img.src = src;
        } else {
            img.removeAttribute('src');
        }
        img.style.visibility = src ? '' : 'hidden';
    }

    function entryElement(item) {
        const section = sections[item.section];
        const e = item.entry;
        const el = document.createElement('div');
        el.className = 'card';
        el.dataset.section = item.section;
        el.dataset.index = e[INDEX];
        const pic = picture(e[WIDTH], e[HEIGHT]);
        const src = imageOf(section, e, state.view);
        if (e[STEM] !== null) {
            const img = document.createElement('img');
            img.alt = e[NAME];
            img.decoding = 'async';
            showImage(img, src, e[WIDTH], e[HEIGHT], 0, 0);
            if (!src) {
                pic.style.background = '#fff'; // a bitmap entry's mask: all opaque
            }
            pic.appendChild(img);
        }
        el.appendChild(pic);
        const cap = document.createElement('div');
        cap.className = 'cap';
        cap.title = e[NAME];
        cap.appendChild(text('div', 'name', e[NAME]));
        cap.appendChild(text('div', 'fields',
            `#${e[INDEX]} ${e[KIND]} ${e[WIDTH]}\u00d7${e[HEIGHT]} pal ${e[PAL]}`));
        el.appendChild(cap);
        return el;
    }

    // A group plays its frames, each centred on the largest.
    function groupElement(item) {
        const section = sections[item.section];
        const el = document.createElement('div');
        el.className = 'card anim';
        el.dataset.section = item.section;
        el.dataset.group = item.group[0];
        const pic = picture(item.fw, item.fh);
        const img = document.createElement('img');
        img.alt = item.group[0];
        pic.appendChild(img);
        el.appendChild(pic);
        // The frames loaded once, then shown in turn.
        const frames = item.frames.map((e) => {
            const src = imageOf(section, e, state.view);
            if (src) {
                new Image().src = src;
            }
            return { e, src };
        });
        el.frame = 0;
        el.step = () => {
            const { e, src } = frames[el.frame];
            showImage(img, src, e[WIDTH], e[HEIGHT], Math.floor((item.fw - e[WIDTH]) / 2),
                      Math.floor((item.fh - e[HEIGHT]) / 2));
            el.frame = (el.frame + 1) % frames.length;
        };
        el.step();
        const cap = document.createElement('div');
        cap.className = 'cap';
        cap.appendChild(text('div', 'name', `\u25b6 ${item.group[0]}`));
        cap.appendChild(text('div', 'fields', `${frames.length} frames, ${item.fw}\u00d7${item.fh}`));
        el.appendChild(cap);
        return el;
    }

    // The first row that ends below y.
    function firstRowBelow(y) {
        let lo = 0;
        let hi = rows.length;
        while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (rows[mid].y + rows[mid].h < y) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    // Makes the cards within a screen of the view, drops the others.
    function render() {
        const top = window.scrollY - grid.offsetTop;
        const screen = window.innerHeight;
        const wanted = new Set();
        for (let r = firstRowBelow(top - screen); r < rows.length && rows[r].y < top + 2 * screen; ++r) {
            for (let i = rows[r].first; i <= rows[r].last; ++i) {
                const item = items[i];
                wanted.add(item.key);
                if (live.has(item.key)) {
                    continue;
                }
                const el = item.kind === 'section' ? sectionElement(item)
                    : item.kind === 'group' ? groupElement(item) : entryElement(item);
                el.style.left = item.x + 'px';
                el.style.top = item.y + 'px';
                el.style.width = item.w + 'px';
                if (item.kind !== 'section') {
                    el.style.height = item.h + 'px';
                }
                grid.appendChild(el);
                live.set(item.key, el);
            }
        }
        for (const [key, el] of live) {
            if (!wanted.has(key)) {
                el.remove();
                live.delete(key);
            }
        }
    }

    let pending = false;
    function renderSoon() {
        if (!pending) {
            pending = true;
            requestAnimationFrame(() => {
                pending = false;
                render();
            });
        }
    }

    setInterval(() => {
        for (const el of live.values()) {
            if (el.step) {
                el.step();
            }
        }
    }, 1000 / fps);

    function press(attribute, value) {
        for (const b of document.querySelectorAll(`[${attribute}]`)) {
            b.setAttribute('aria-pressed', String(b.getAttribute(attribute) === value));
        }
    }

    function set(change) {
        Object.assign(state, change);
        document.body.className = 'bg-' + state.bg;
        press('data-view', state.view);
        press('data-bg', state.bg);
        const zoom = document.getElementById('zoom');
        zoom.value = state.zoom;
        document.getElementById('zoom-value').textContent = state.zoom + '\u00d7';
        if (!('bg' in change) || Object.keys(change).length > 1) {
            layout();
        }
    }

    document.getElementById('bar').addEventListener('click', (event) => {
        const b = event.target.closest('button');
        if (b && b.dataset.view) {
            set({ view: b.dataset.view });
        } else if (b && b.dataset.bg) {
            set({ bg: b.dataset.bg });
        }
    });
    document.getElementById('zoom').addEventListener('input', (event) => {
        set({ zoom: Number(event.target.value) });
    });
    document.getElementById('filter').addEventListener('input', (event) => {
        set({ filter: event.target.value.trim() });
    });
    window.addEventListener('scroll', renderSoon, { passive: true });
    window.addEventListener('resize', () => layout());

    // For scripts and tests: the number of entries shown, the state, and
    // the card of an entry scrolled into view.
    const gallery = {
        shown: 0,
        set,
        reveal(section, index) {
            const item = items.find((it) => it.kind === 'entry' && it.section === section &&
                                           it.entry[INDEX] === index);
            if (!item) {
                return null;
            }
            window.scrollTo(0, item.y + grid.offsetTop - document.getElementById('bar').offsetHeight - gap);
            render();
            return live.get(item.key);
        },
    };
    window.gallery = gallery;
    layout();
    performance.mark('gallery-laid-out');
})();
