// The channel list page as the administrator uses it: upload, add, edit and save the table, filter,
// and give a row its own logo; each flow checks what the page shows and what the server stored.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { deflateSync } from 'node:zlib';
import {
    adminStorageState,
    backupNames,
    channelRowsShown,
    clickAndWait,
    flashes,
    launchBrowser,
    m3uText,
    openPage,
    readDataFile,
    startServer,
    writeDataFile,
} from './support.mjs';

let browser;
let server;
let storageState;
let scratchDir;

before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
    storageState = await adminStorageState(browser, server);
    scratchDir = mkdtempSync(path.join(tmpdir(), 'halvorn-e2e-files-'));
});

after(async () => {
    await browser?.close();
    await server?.stop();
    if (scratchDir) rmSync(scratchDir, { recursive: true, force: true });
});

const LINEUP = [
    {
        channel: '1',
        tvg_id: 'news.one',
        tvg_name: 'News One',
        name: 'News One',
        group: 'News',
        url: 'http://streams.example/news.ts',
    },
    { channel: '2', tvg_name: 'Film Zone', name: 'Film Zone', group: 'Films', url: 'http://streams.example/film.ts' },
    {
        channel: '3',
        tvg_id: 'kids.time',
        tvg_name: 'Kids Time',
        name: 'Kids Time',
        group: 'Kids',
        url: 'http://streams.example/kids.ts',
    },
];

const FIELDS = ['channel', 'name', 'group', 'tvg_id', 'tvg_name', 'logo', 'url'];

// Stores `rows` as the playlist and opens the channel list in a signed-in page.
async function openChannels(rows) {
    if (rows) writeDataFile(server, 'current.m3u', m3uText(rows));
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/channels`);
    await channelRowsShown(page);
    return page;
}

// The table as the page shows it: each row's element id, visibility and field values.
async function tableRows(page) {
    await channelRowsShown(page);
    return page.$$eval(
        '#channel-table tbody tr',
        (rows, fields) =>
            rows.map((row) => {
                const values = Object.fromEntries(
                    fields.map((field) => [field, row.querySelector(`input[name$="_${field}"]`)?.value ?? null]),
                );
                return { anchor: row.id, hidden: row.hidden, ...values };
            }),
        FIELDS,
    );
}

function rowInput(index, field) {
    return `#channel-table input[name="ch_${index}_${field}"]`;
}

function scratchFile(name, content) {
    const file = path.join(scratchDir, name);
    writeFileSync(file, content);
    return file;
}

// A valid 1x1 PNG image, made here so that the bytes the server hands back can be compared.
function tinyPng() {
    const crcTable = Array.from({ length: 256 }, (_, n) => {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        return c >>> 0;
    });
    const crc32 = (bytes) => {
        let c = 0xffffffff;
        for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
        return (c ^ 0xffffffff) >>> 0;
    };
    const chunk = (type, data) => {
        const length = Buffer.alloc(4);
        length.writeUInt32BE(data.length);
        const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
        const crc = Buffer.alloc(4);
        crc.writeUInt32BE(crc32(body));
        return Buffer.concat([length, body, crc]);
    };
    const header = Buffer.alloc(13);
    header.writeUInt32BE(1, 0); // width
    header.writeUInt32BE(1, 4); // height
    header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA, no interlace
    const pixels = deflateSync(Buffer.from([0, 0x2a, 0x7f, 0xd4, 0xff])); // filter byte, one pixel
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk('IHDR', header),
        chunk('IDAT', pixels),
        chunk('IEND', Buffer.alloc(0)),
    ]);
}

describe('playlist upload', () => {
    test('an uploaded M3U replaces the line-up; one without playable rows changes nothing', async () => {
        // A provider's file: byte-order mark, CR LF, directives and attributes the playlist does not keep.
        const providerFile = [
            '\ufeff#EXTM3U x-tvg-url="http://guide.example/xmltv.xml"',
            '#EXTINF:-1 tvg-id="news.one" tvg-chno="1" tvg-name="News One" group-title="News",News One',
            '#EXTVLCOPT:http-user-agent=Test',
            'http://streams.example/news.ts',
            '#EXTINF:-1 tvg-chno="2" tvg-name="Film Zone" group-title="Films" catchup="default",Film Zone',
            'http://streams.example/film.ts',
            '#EXTINF:-1 tvg-name="Kids Time" tvg-chno="3" group-title="Kids" tvg-id="kids.time",Kids Time',
            'http://streams.example/kids.ts',
        ].join('\r\n');
        const previous = [{ channel: '9', name: 'Old Channel', url: 'http://old.example/' }];
        writeDataFile(server, 'current.m3u', m3uText(previous));
        const page = await openChannels();
        const backupsBefore = backupNames(server);

        await page.setInputFiles('#playlist-file', scratchFile('provider.m3u', providerFile));
        await clickAndWait(page, '.channel-upload-form button[type="submit"]');
        assert.equal(new URL(page.url()).pathname, '/');
        assert.deepEqual(await flashes(page), [
            ['success', 'Loaded 3 channels.'],
            [
                'warning',
                'Not kept from this playlist: attribute catchup (1 channel); directive line #EXTVLCOPT (1 channel). ' +
                    "Only each channel's number, name, group, guide id, guide name, logo and stream URL are stored.",
            ],
        ]);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(LINEUP));
        const newBackups = backupNames(server).filter((name) => !backupsBefore.includes(name));
        assert.equal(newBackups.length, 1, 'the replaced playlist is backed up');
        assert.equal(readDataFile(server, `backups/${newBackups[0]}`), m3uText(previous));

        await page.goto(`${server.baseUrl}/channels`);
        assert.match(await page.textContent('.page-header .muted'), /^3 channels/);
        assert.deepEqual(
            (await tableRows(page)).map(({ anchor, channel, name, group }) => [anchor, channel, name, group]),
            [
                ['channel-1', '1', 'News One', 'News'],
                ['channel-2', '2', 'Film Zone', 'Films'],
                ['channel-3', '3', 'Kids Time', 'Kids'],
            ],
        );

        const namesOnly = scratchFile('names-only.m3u', '#EXTM3U\n#EXTINF:-1,Lonely\n#EXTINF:-1,Name\n');
        await page.setInputFiles('#playlist-file', namesOnly);
        await clickAndWait(page, '.channel-upload-form button[type="submit"]');
        assert.deepEqual(await flashes(page), [['error', 'No playable M3U channel entries were found.']]);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(LINEUP));
        assert.deepEqual(page.scriptErrors, []);
    });
});

describe('channel editing', () => {
    test('the add form appends a row and lands on it; a number in use is refused', async () => {
        const page = await openChannels(LINEUP);
        const addForm = 'form[action="/channels/add"]';
        // With channels on the page the form starts folded away.
        assert.equal(await page.isVisible(`${addForm} #add-name`), false);
        await page.click('summary:has-text("Add a channel")');

        await page.fill('#add-channel', '2');
        await page.fill('#add-name', 'Second Two');
        await page.fill('#add-url', 'http://streams.example/two.ts');
        await clickAndWait(page, `${addForm} button[type="submit"]`);
        assert.deepEqual(await flashes(page), [['error', 'Channel number 2 is already in use.']]);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(LINEUP));

        await page.click('summary:has-text("Add a channel")');
        await page.fill('#add-name', '  Weather Now ');
        await page.fill('#add-group', 'News');
        await page.fill('#add-url', 'http://streams.example/weather.ts');
        await clickAndWait(page, `${addForm} button[type="submit"]`);
        const landed = new URL(page.url());
        assert.equal(landed.pathname + landed.hash, '/channels#channel-4');
        assert.deepEqual(await flashes(page), [['success', 'Added channel 4 — Weather Now.']]);
        const added = {
            channel: '4',
            name: 'Weather Now',
            tvg_name: 'Weather Now',
            group: 'News',
            url: 'http://streams.example/weather.ts',
        };
        const rows = await tableRows(page);
        assert.deepEqual(rows.at(-1), { anchor: 'channel-4', hidden: false, tvg_id: '', logo: '', ...added });
        assert.equal(readDataFile(server, 'current.m3u'), m3uText([...LINEUP, added]));
        assert.deepEqual(page.scriptErrors, []);
    });

    test('saving the table stores edits and deletions and backs up the old playlist', async () => {
        const page = await openChannels(LINEUP);
        const backupsBefore = backupNames(server);

        await page.fill(rowInput(0, 'name'), 'News One HD');
        await page.fill(rowInput(1, 'channel'), '20');
        await page.check(rowInput(2, 'deleted'));
        await clickAndWait(page, '#channel-table-form button[type="submit"]:has-text("Save changes")');

        assert.equal(new URL(page.url()).pathname, '/channels');
        assert.deepEqual(await flashes(page), [['success', 'Saved 2 channels.']]);
        const saved = [
            { ...LINEUP[0], name: 'News One HD' },
            { ...LINEUP[1], channel: '20' },
        ];
        // Every field of every kept row goes back to the server, untouched ones included.
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(saved));
        assert.deepEqual(
            (await tableRows(page)).map(({ channel, name, tvg_name }) => [channel, name, tvg_name]),
            [
                ['1', 'News One HD', 'News One'],
                ['20', 'Film Zone', 'Film Zone'],
            ],
        );

        const newBackups = backupNames(server).filter((name) => !backupsBefore.includes(name));
        assert.equal(newBackups.length, 1);
        assert.match(newBackups[0], /^current-\d{8}-\d{6}(-\d+)?\.m3u$/);
        assert.equal(readDataFile(server, `backups/${newBackups[0]}`), m3uText(LINEUP));
        assert.deepEqual(page.scriptErrors, []);
    });

    test('a save from a tab opened before another save is refused and changes nothing', async () => {
        const tabA = await openChannels(LINEUP);
        const tabB = await openPage(browser, { storageState });
        await tabB.goto(`${server.baseUrl}/channels`);
        await channelRowsShown(tabB);
        const saveButton = '#channel-table-form button[type="submit"]:has-text("Save changes")';

        await tabA.check(rowInput(0, 'deleted'));
        await clickAndWait(tabA, saveButton);
        assert.deepEqual(await flashes(tabA), [['success', 'Saved 2 channels.']]);
        const afterA = m3uText(LINEUP.slice(1));
        assert.equal(readDataFile(server, 'current.m3u'), afterA);
        const backupsAfterA = backupNames(server);

        // Tab B still shows three rows; matched by position its rename would land on another row.
        await tabB.fill(rowInput(2, 'name'), 'Kids Time Two');
        await clickAndWait(tabB, saveButton);
        assert.deepEqual(await flashes(tabB), [
            ['error', 'The playlist changed since this page was loaded. Reload it and apply your changes again.'],
        ]);
        assert.equal(readDataFile(server, 'current.m3u'), afterA);
        assert.deepEqual(backupNames(server), backupsAfterA);

        // The answer is the current list; the edit applied there is saved.
        assert.deepEqual(
            (await tableRows(tabB)).map(({ name }) => name),
            ['Film Zone', 'Kids Time'],
        );
        await tabB.fill(rowInput(1, 'name'), 'Kids Time Two');
        await clickAndWait(tabB, saveButton);
        assert.deepEqual(await flashes(tabB), [['success', 'Saved 2 channels.']]);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText([LINEUP[1], { ...LINEUP[2], name: 'Kids Time Two' }]));
        assert.deepEqual([...tabA.scriptErrors, ...tabB.scriptErrors], []);
    });

    test('the filter box shows only the rows that match every word', async () => {
        const page = await openChannels(LINEUP);
        // The list is read live, so a name typed into the table but not saved is found too.
        await page.fill(rowInput(1, 'name'), 'Cinema Max');

        const cases = [
            { filter: 'cinema', shown: ['Cinema Max'] },
            { filter: 'NEWS', shown: ['News One'] },
            { filter: 'kids.time', shown: ['Kids Time'] }, // guide ID
            { filter: '3', shown: ['Kids Time'] }, // number
            { filter: 'one news', shown: ['News One'] },
            { filter: 'news kids', shown: [] },
        ];
        const shownNames = () =>
            page.$$eval('#channel-table tbody tr', (rows) =>
                rows.filter((row) => !row.hidden).map((row) => row.querySelector('input[name$="_name"]').value),
            );
        for (const { filter, shown } of cases) {
            // Escape clears the filter at once; the count then stays empty until the typed filter has run.
            await page.press('#channel-filter', 'Escape');
            await page.fill('#channel-filter', filter);
            await page.waitForFunction(() => document.getElementById('channel-filter-count').textContent !== '');
            assert.deepEqual(await shownNames(), shown, filter);
            assert.equal(await page.textContent('#channel-filter-count'), `${shown.length} of 3 shown`, filter);
            // Hidden means not displayed, not merely marked.
            assert.equal(await page.locator('#channel-table tbody tr:visible').count(), shown.length, filter);
        }

        await page.press('#channel-filter', 'Escape');
        assert.equal(await page.inputValue('#channel-filter'), '');
        assert.equal(await page.textContent('#channel-filter-count'), '');
        assert.equal(await page.locator('#channel-table tbody tr:visible').count(), 3);
        assert.deepEqual(page.scriptErrors, []);
    });
});

describe('channel logos', () => {
    // Presses a row's Upload button and picks the file in the chooser it opens.
    async function uploadLogo(page, index, file) {
        const [chooser] = await Promise.all([
            page.waitForEvent('filechooser'),
            page.click(`[data-logo-upload="${index}"]`),
        ]);
        await Promise.all([page.waitForNavigation(), chooser.setFiles(file)]);
    }

    test('an uploaded logo is hosted and linked from the row; removing it deletes the file', async () => {
        const page = await openChannels(LINEUP);
        const png = tinyPng();

        // A JPEG sent as .png is refused before anything is written.
        const jpegBytes = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46]);
        await uploadLogo(page, 0, { name: 'news.png', mimeType: 'image/png', buffer: jpegBytes });
        assert.deepEqual(await flashes(page), [['error', 'The uploaded file does not match its image extension.']]);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(LINEUP));

        await uploadLogo(page, 0, { name: 'Station Logo.PNG', mimeType: 'image/png', buffer: png });
        const landed = new URL(page.url());
        assert.equal(landed.pathname + landed.hash, '/channels#channel-1');
        assert.deepEqual(await flashes(page), [['success', 'Updated logo for News One.']]);

        const logo = await page.inputValue(rowInput(0, 'logo'));
        const logoUrl = new URL(logo);
        assert.equal(logoUrl.hostname, '127.0.0.1');
        assert.equal(logoUrl.pathname, '/logos/news.one.png', 'named after the guide ID, extension lower-cased');
        assert.equal(await page.getAttribute('#channel-1 .channel-logo img', 'src'), logo);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText([{ ...LINEUP[0], logo }, ...LINEUP.slice(1)]));

        // Public: players fetch it without signing in.
        const served = await fetch(`${server.baseUrl}${logoUrl.pathname}`);
        assert.equal(served.status, 200);
        assert.equal(served.headers.get('content-type'), 'image/png');
        assert.deepEqual(Buffer.from(await served.arrayBuffer()), png);

        await clickAndWait(page, '#channel-1 button[formaction="/logo/0/remove"]');
        assert.deepEqual(await flashes(page), [['success', 'Removed logo for News One.']]);
        assert.equal(await page.inputValue(rowInput(0, 'logo')), '');
        assert.equal(await page.locator('#channel-1 .channel-logo img').count(), 0);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(LINEUP));
        assert.equal((await fetch(`${server.baseUrl}${logoUrl.pathname}`)).status, 404);
        assert.deepEqual(page.scriptErrors, []);
    });
});

describe('a long line-up', () => {
    const ROWS = 2000;
    const HELPER_OPEN = '<script id="halvorn-csrf-helper">';
    const WATCHER_OPEN = '<script id="halvorn-shutdown-watcher">';
    const INJECTED = /<script id="halvorn-(csrf-helper|shutdown-watcher)">[\s\S]*?<\/script>/g;

    // Marks the start and end of each injected script inside its own element: an added script
    // element would itself change where the parser yields, and with it when the table is laid out.
    function withMarks(html) {
        for (const [open, name] of [
            [HELPER_OPEN, 'csrf-helper'],
            [WATCHER_OPEN, 'shutdown-watcher'],
        ]) {
            const start = html.indexOf(open);
            assert.ok(start >= 0, `${name} is on the page`);
            const end = html.indexOf('</script>', start);
            html =
                html.slice(0, start + open.length) +
                `performance.mark('${name}-start');` +
                html.slice(start + open.length, end) +
                `performance.mark('${name}-end');\n` +
                html.slice(end);
        }
        return html;
    }

    async function loadChannels(variant) {
        const page = await openPage(browser, { storageState });
        // Both variants go through the same route, so delivery is alike and only the scripts differ.
        await page.route(`${server.baseUrl}/channels`, async (route) => {
            const response = await route.fetch();
            const html = await response.text();
            await route.fulfill({ response, body: variant === 'served' ? withMarks(html) : html.replace(INJECTED, '') });
        });
        await page.goto(`${server.baseUrl}/channels`);
        await channelRowsShown(page);
        const timing = await page.evaluate(async () => {
            // One frame after the rows are built: the table has been styled and laid out by then.
            const settled = await new Promise((resolve) =>
                requestAnimationFrame(() => setTimeout(() => resolve(performance.now()))),
            );
            const navigation = performance.getEntriesByType('navigation')[0];
            const span = (name) => {
                const [start] = performance.getEntriesByName(`${name}-start`);
                const [end] = performance.getEntriesByName(`${name}-end`);
                return start && end ? end.startTime - start.startTime : null;
            };
            return {
                domContentLoaded: navigation.domContentLoadedEventEnd,
                load: navigation.loadEventEnd,
                settled,
                helper: span('csrf-helper'),
                watcher: span('shutdown-watcher'),
            };
        });
        return { page, timing };
    }

    test(`the channel list with ${ROWS} rows: load time and the injected scripts' share`, async (t) => {
        const rows = Array.from({ length: ROWS }, (_, i) => ({
            channel: String(i + 1),
            tvg_id: `ch${i + 1}.example`,
            tvg_name: `Channel ${i + 1}`,
            name: `Channel ${i + 1}`,
            group: `Group ${i % 20}`,
            url: `http://streams.example/${i + 1}.ts`,
        }));
        writeDataFile(server, 'current.m3u', m3uText(rows));

        // One load of each keeps the suite quick; HALVORN_E2E_PERF_ROUNDS gives steadier figures.
        const rounds = Number(process.env.HALVORN_E2E_PERF_ROUNDS || 1);
        const runs = { served: [], stripped: [] };
        for (let round = 0; round < rounds; round++) {
            for (const variant of ['served', 'stripped']) {
                const { page, timing } = await loadChannels(variant);
                runs[variant].push(timing);
                if (variant === 'served') {
                    // Only the rows in view are built; the rest wait in the table data.
                    const built = await page.locator('#channel-table tbody tr').count();
                    assert.ok(built > 0 && built < 200, `${built} rows built`);
                    assert.equal(
                        await page.evaluate(() =>
                            fetch(document.querySelector('script[data-src]').dataset.src)
                                .then((response) => response.json())
                                .then((data) => data.rows.length),
                        ),
                        ROWS,
                    );
                    // The helper did its work on this page: one token field in the table form.
                    assert.equal(await page.locator('#channel-table-form input[name="csrf_token"]').count(), 1);
                    assert.ok(timing.helper !== null && timing.watcher !== null);
                    assert.deepEqual(page.scriptErrors, []);
                }
                await page.context().close();
            }
        }
        // Read "settled", not DOMContentLoaded: a script that runs a few milliseconds at the end of
        // the body lets the parser yield, so the first layout of the table (about a second) runs
        // before DOMContentLoaded instead of after it. That moves the event, not the finished page.
        const best = (variant, key) => Math.round(Math.min(...runs[variant].map((run) => run[key])));
        for (const variant of ['served', 'stripped']) {
            const keys = ['domContentLoaded', 'load', 'settled', ...(variant === 'served' ? ['helper', 'watcher'] : [])];
            const figures = keys.map((key) => `${key} ${best(variant, key)} ms`).join(', ');
            t.diagnostic(`${variant}, best of ${rounds}: ${figures}`);
        }
    });
});

describe('the rows, fetched beside the page', () => {
    const STATUS = '#channel-table-status';
    const DATA = /\/channels\/table-data\?/;
    const saveDisabled = (page) => page.$$eval('#channel-table-form .channel-table-actions button', (buttons) => buttons.map((b) => b.disabled));
    // The notice's own text, without its Reload button.
    const notice = (page) => page.$eval(STATUS, (box) => (box.hidden ? null : box.firstChild.textContent.trim()));
    const builtRows = (page) => page.locator('#channel-table tbody tr').count();

    // Opens the channel list with the request for its rows held until release() is called.
    async function openHeld(rows) {
        writeDataFile(server, 'current.m3u', m3uText(rows));
        const page = await openPage(browser, { storageState });
        let release;
        const released = new Promise((resolve) => (release = resolve));
        let arrived;
        const held = new Promise((resolve) => (arrived = resolve));
        await page.route(DATA, async (route) => {
            arrived();
            await released;
            await route.continue();
        });
        await page.goto(`${server.baseUrl}/channels`);
        await held;
        return { page, release };
    }

    test('until the rows are in, the list says it is loading and cannot be saved', async () => {
        const { page, release } = await openHeld(LINEUP);
        assert.equal(await notice(page), 'Loading channels…');
        assert.equal(await builtRows(page), 0);
        assert.deepEqual(await saveDisabled(page), [true, true]);
        // Words typed into the filter meanwhile filter the rows once they are in.
        await page.fill('#channel-filter', 'kids');
        release();
        await channelRowsShown(page);
        assert.equal(await notice(page), null);
        assert.deepEqual(await saveDisabled(page), [false, false]);
        assert.deepEqual(
            (await tableRows(page)).filter((row) => !row.hidden).map((row) => row.name),
            ['Kids Time'],
        );
        assert.deepEqual(page.scriptErrors, []);
    });

    test('rows of a playlist that changed after the page was made are never shown', async () => {
        const { page, release } = await openHeld(LINEUP);
        // A save from elsewhere lands between the page and its rows.
        writeDataFile(server, 'current.m3u', m3uText(LINEUP.slice(1)));
        release();
        await page.waitForSelector(`${STATUS}.notice-warning`);
        assert.equal(await notice(page), 'The playlist changed since this page was loaded. Reload the page.');
        assert.equal(await builtRows(page), 0);
        assert.deepEqual(await saveDisabled(page), [true, true]);

        await page.unroute(DATA);
        await Promise.all([page.waitForNavigation(), page.click(`${STATUS} button:has-text("Reload")`)]);
        assert.deepEqual(
            (await tableRows(page)).map((row) => row.name),
            ['Film Zone', 'Kids Time'],
        );
        assert.deepEqual(page.scriptErrors, []);
    });

    test('rows that cannot be had are reported, not shown as an empty list', async () => {
        const failures = {
            'no connection': (route) => route.abort('connectionrefused'),
            'a sign-in page instead': (route) =>
                route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>Sign in</title>' }),
            'a server error': (route) => route.fulfill({ status: 500, contentType: 'text/html', body: 'Internal Server Error' }),
            'cut-off data': (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":"' }),
        };
        writeDataFile(server, 'current.m3u', m3uText(LINEUP));
        for (const [what, answer] of Object.entries(failures)) {
            const page = await openPage(browser, { storageState });
            await page.route(DATA, answer);
            await page.goto(`${server.baseUrl}/channels`);
            await page.waitForSelector(`${STATUS}.notice-error`);
            assert.equal(await notice(page), 'The channel list could not be loaded.', what);
            assert.equal(await builtRows(page), 0, what);
            assert.deepEqual(await saveDisabled(page), [true, true], what);
            assert.deepEqual(page.scriptErrors, [], what);
            await page.context().close();
        }
    });
});

describe('a table that builds only the rows in view', () => {
    const ROWS = 600;
    const lineup = Array.from({ length: ROWS }, (_, i) => ({
        channel: String(i + 1),
        tvg_id: `ch${i + 1}.example`,
        tvg_name: `Channel ${i + 1}`,
        name: `Channel ${i + 1}`,
        group: `Group ${i % 9}`,
        logo: i % 50 === 0 ? `http://logos.example/${i + 1}.png` : '',
        url: `http://streams.example/${i + 1}.ts`,
    }));

    const builtCount = async (page) => {
        await channelRowsShown(page);
        return page.locator('#channel-table tbody tr').count();
    };
    async function scrollTable(page, where) {
        await page.evaluate((to) => {
            const scroller = document.getElementById('channel-table-scroller');
            scroller.scrollTop = to === 'end' ? scroller.scrollHeight : to;
            scroller.dispatchEvent(new Event('scroll'));
        }, where);
    }

    test('edits in rows built, scrolled away, filtered out and never built are all saved', async () => {
        const page = await openChannels(lineup);
        const built = await builtCount(page);
        assert.ok(built > 0 && built < 120, `${built} of ${ROWS} rows built`);

        // Row 0 is edited and then scrolled out of view (its row is dropped and built again later).
        await page.fill(rowInput(0, 'name'), 'First Edited');
        await scrollTable(page, 'end');
        assert.equal(await page.locator(rowInput(0, 'name')).count(), 0, 'row 0 is no longer built');
        await page.fill(rowInput(ROWS - 1, 'url'), 'http://streams.example/last-edited.ts');
        await page.check(rowInput(ROWS - 2, 'deleted'));
        assert.ok((await builtCount(page)) < 120);

        // A row in the middle, reached through the filter, then the filter cleared again.
        await page.fill('#channel-filter', 'ch301.example');
        assert.equal(await page.textContent('#channel-filter-count'), `1 of ${ROWS} shown`);
        await page.fill(rowInput(300, 'group'), 'Middle');
        await page.press('#channel-filter', 'Escape');
        await scrollTable(page, 0);
        assert.equal(await page.inputValue(rowInput(0, 'name')), 'First Edited', 'a rebuilt row shows its edit');
        assert.equal(await page.locator(rowInput(300, 'group')).count(), 0, 'row 300 is not built when saved');
        assert.equal(await page.locator(rowInput(ROWS - 1, 'url')).count(), 0, 'nor is the last row');

        await clickAndWait(page, '#channel-table-form button[type="submit"]:has-text("Save changes")');
        assert.deepEqual(await flashes(page), [['success', `Saved ${ROWS - 1} channels.`]]);
        const expected = lineup
            .map((row, i) => {
                if (i === 0) return { ...row, name: 'First Edited' };
                if (i === 300) return { ...row, group: 'Middle' };
                if (i === ROWS - 1) return { ...row, url: 'http://streams.example/last-edited.ts' };
                return row;
            })
            .filter((_, i) => i !== ROWS - 2);
        // Every field of every row went back, the rows never built included.
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(expected));
        assert.deepEqual(page.scriptErrors, []);
    });

    // The page posts the save itself; an answer other than the redirect makes it submit the form
    // the browser's way. Either way the rows never built go with it.
    test('a save answered with anything but a redirect is sent again as the form, every row with it', async () => {
        const page = await openChannels(lineup);
        await page.fill('#channel-filter', 'ch301.example');
        await page.fill(rowInput(300, 'name'), 'Middle Edited');
        await page.press('#channel-filter', 'Escape');
        assert.equal(await page.locator(rowInput(300, 'name')).count(), 0, 'row 300 is not built when saved');
        const posts = [];
        await page.route('**/save', async (route) => {
            posts.push(route.request().resourceType());
            if (posts.length === 1) await route.fulfill({ status: 503, contentType: 'text/html', body: 'Busy' });
            else await route.continue();
        });
        await clickAndWait(page, '#channel-table-form button[type="submit"]:has-text("Save changes")');
        assert.deepEqual(posts, ['fetch', 'document']);
        assert.deepEqual(await flashes(page), [['success', `Saved ${ROWS} channels.`]]);
        const expected = lineup.map((row, i) => (i === 300 ? { ...row, name: 'Middle Edited' } : row));
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(expected));
        assert.deepEqual(page.scriptErrors, []);
    });

    test('a clone lands on its row far down the list, built and marked', async () => {
        const page = await openChannels(lineup);
        await clickAndWait(page, `#channel-table button[formaction="/channels/duplicate/1"]`);
        const landed = new URL(page.url());
        assert.equal(landed.pathname + landed.hash, `/channels#channel-${ROWS + 1}`);
        const row = page.locator(`#channel-${ROWS + 1}`);
        assert.equal(await row.count(), 1);
        assert.ok(await row.isVisible());
        assert.match(await row.getAttribute('class'), /channel-target/);
        assert.equal(await row.locator('input[name$="_name"]').first().inputValue(), 'Channel 2 Copy');
        assert.deepEqual(page.scriptErrors, []);
    });
});

describe('unsaved changes', () => {
    const saveButton = '#channel-table-form button[type="submit"]:has-text("Save changes")';

    // Records every dialog the page opens and answers it with the next of `answers` (true accepts).
    function answerDialogs(page, answers) {
        const seen = [];
        page.on('dialog', async (dialog) => {
            seen.push([dialog.type(), dialog.message()]);
            if (answers.shift()) await dialog.accept();
            else await dialog.dismiss();
        });
        return seen;
    }

    test('leaving the page, cloning or a logo action with unsaved edits asks first', async () => {
        const page = await openChannels(LINEUP);
        const dialogs = answerDialogs(page, [false, false, false, false, true]);
        const before = readDataFile(server, 'current.m3u');

        await page.fill(rowInput(1, 'name'), 'Film Zone Two');
        assert.equal(await page.isVisible('#channel-unsaved'), true);

        // Leaving through the navigation: the browser asks; staying keeps the edit.
        await page.click('.app-nav a[href="/epg"]');
        await page.waitForTimeout(200);
        assert.equal(new URL(page.url()).pathname, '/channels');
        assert.equal(await page.inputValue(rowInput(1, 'name')), 'Film Zone Two');

        // Clone and logo removal reload the list: refused, nothing is posted.
        await page.click('#channel-table button[formaction="/channels/duplicate/0"]');
        await page.waitForTimeout(200);
        assert.equal(new URL(page.url()).pathname, '/channels');
        assert.equal(readDataFile(server, 'current.m3u'), before);

        // The logo upload asks before the file picker opens.
        let chooserOpened = false;
        page.once('filechooser', () => (chooserOpened = true));
        await page.click('[data-logo-upload="2"]');
        await page.waitForTimeout(200);
        assert.equal(chooserOpened, false);

        // Another form of the page leaves it too: the browser asks, and staying keeps everything.
        await page.click('summary:has-text("Rename or renumber a group")');
        await page.selectOption('#rename-old-group', 'Kids');
        await page.fill('#rename-new-group', 'Children');
        await page.click('form[action="/channels/group/rename"] button[type="submit"]');
        await page.waitForTimeout(200);
        assert.equal(readDataFile(server, 'current.m3u'), before);

        // Accepted, the clone goes ahead (the edit is lost, as the prompt said) and nothing more is asked.
        await clickAndWait(page, '#channel-table button[formaction="/channels/duplicate/0"]');
        assert.deepEqual(await flashes(page), [
            ['success', 'Cloned "News One" as 4 — News One Copy. TVG ID was left blank to prevent an EPG collision.'],
        ]);
        assert.doesNotMatch(readDataFile(server, 'current.m3u'), /Film Zone Two/);

        const loss = (what) =>
            `You have unsaved changes in the table. ${what} reloads the list without them. Continue and lose your changes?`;
        assert.deepEqual(dialogs, [
            ['beforeunload', ''],
            ['confirm', loss('Cloning a channel')],
            ['confirm', loss('Uploading a logo')],
            ['beforeunload', ''],
            ['confirm', loss('Cloning a channel')],
        ]);
        assert.deepEqual(page.scriptErrors, []);
    });

    test('an untouched table, and a save, leave without asking', async () => {
        const page = await openChannels(LINEUP);
        const dialogs = answerDialogs(page, []);
        await clickAndWait(page, '.app-nav a[href="/epg"]');
        assert.equal(new URL(page.url()).pathname, '/epg');

        await page.goto(`${server.baseUrl}/channels`);
        await page.fill(rowInput(0, 'name'), 'News One HD');
        await clickAndWait(page, saveButton);
        assert.deepEqual(await flashes(page), [['success', 'Saved 3 channels.']]);
        await clickAndWait(page, '.app-nav a[href="/epg"]');
        assert.equal(new URL(page.url()).pathname, '/epg');
        assert.deepEqual(dialogs, []);
        assert.deepEqual(page.scriptErrors, []);
    });
});

// The channel table gives the rows that leave its window to the rows that enter it. A row built for
// one channel and filled in with another's must show, and post, only that other channel's values,
// and the field being edited must never change rows under the user's hands.
//
// Odd and even rows alternate, a third of them have a logo and every tenth shares its number with
// the row before it, so a filter puts rows with and without a logo, a duplicate badge and a ticked
// box in each other's places.
const REUSE_ROWS = 120;
const REUSE_LINEUP = Array.from({ length: REUSE_ROWS }, (_, i) => ({
    channel: String(i % 10 === 3 ? i : i + 1),
    name: `${i % 2 ? 'Odd' : 'Even'} ${i}`,
    group: `G${i % 3}`,
    tvg_id: `id${i}.example`,
    tvg_name: `Guide ${i}`,
    logo: i % 3 === 0 ? `http://logos.example/${i}.png` : '',
    url: `http://streams.example/${i}.ts`,
}));

async function openReuseList() {
    writeDataFile(server, 'current.m3u', m3uText(REUSE_LINEUP));
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/channels`);
    await channelRowsShown(page);
    return page;
}

// What the page's table data says each row holds, indexed like the form fields.
function tableData(page) {
    return page.evaluate(() => fetch(document.querySelector('script[data-src]').dataset.src).then((response) => response.json()));
}

// Every built row as the user and the form see it.
function builtRows(page) {
    return page.$$eval('#channel-table tbody tr', (rows) =>
        rows.map((row) => {
            const image = row.querySelector('.channel-logo img');
            const removeLogo = row.querySelector('button[formaction$="/remove"]');
            return {
                id: row.id,
                duplicate: row.classList.contains('channel-duplicate'),
                badge: row.querySelectorAll('.badge').length,
                fields: Array.from(row.querySelectorAll('input'), (input) => [
                    input.name,
                    input.type === 'checkbox' ? input.checked : input.value,
                ]),
                logo: image ? image.getAttribute('src') : null,
                removeLogo: removeLogo ? removeLogo.getAttribute('formaction') : null,
                upload: row.querySelector('[data-logo-upload]').getAttribute('data-logo-upload'),
                clone: row.querySelector('button[formaction^="/channels/duplicate/"]').getAttribute('formaction'),
            };
        }),
    );
}

// The same, as the row of `index` in `data` (with `edits` typed into it) must show it.
function expectedRow(data, index, { edits = {}, ticked = new Set() } = {}) {
    const row = data.rows[index];
    const width = data.fields.length;
    const logo = row[data.fields.indexOf('logo')];
    const value = (field) => edits[`${index}.${field}`] ?? row[data.fields.indexOf(field)];
    const order = ['channel', 'name', 'group', 'tvg_id', 'tvg_name', 'logo', 'url'];
    return {
        id: row[width],
        duplicate: Boolean(row[width + 1]),
        badge: row[width + 1] ? 1 : 0,
        fields: [...order.map((field) => [`ch_${index}_${field}`, value(field)]), [`ch_${index}_deleted`, ticked.has(index)]],
        logo: logo || null,
        removeLogo: logo ? `/logo/${index}/remove` : null,
        upload: String(index),
        clone: `/channels/duplicate/${index}`,
    };
}

const indexOfRow = (row) => Number(/^ch_(\d+)_/.exec(row.fields[0][0])[1]);

// Filters the list as typing would, without moving the focus.
function filterTo(page, text) {
    return page.evaluate((value) => {
        const box = document.getElementById('channel-filter');
        box.value = value;
        box.dispatchEvent(new Event('input'));
    }, text);
}

// Tags the built <tr> elements with the row they show, and later counts the tagged ones in the
// table that show another row now.
const tagRows = (page) =>
    page.evaluate(() => {
        window.__tagged = new Map();
        for (const row of document.querySelectorAll('#channel-table tbody tr')) window.__tagged.set(row, row.id);
    });
const rowsGivenAway = (page) =>
    page.evaluate(
        () =>
            Array.from(document.querySelectorAll('#channel-table tbody tr')).filter(
                (row) => window.__tagged.has(row) && window.__tagged.get(row) !== row.id,
            ).length,
    );

describe('rows given to other rows as the list is filtered', () => {
    test('each row shows and posts its own values, also edits typed into a row built for another', async () => {
        const page = await openReuseList();
        const data = await tableData(page);
        assert.equal(data.rows.length, REUSE_ROWS);
        const typed = { edits: {}, ticked: new Set() };
        // The filter searches the number, name, group and guide ID, as edited.
        const searched = (index) =>
            ['channel', 'name', 'group', 'tvg_id']
                .map((field) => typed.edits[`${index}.${field}`] ?? data.rows[index][data.fields.indexOf(field)])
                .join('\n')
                .toLowerCase();
        const matching = (words) =>
            data.rows.map((_, index) => index).filter((index) => words.every((word) => searched(index).includes(word)));
        const check = async (filter) => {
            const rows = await builtRows(page);
            assert.ok(rows.length > 0, `${filter}: no rows built`);
            const indexes = rows.map(indexOfRow);
            const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
            assert.deepEqual(indexes, matching(words).slice(0, indexes.length), filter);
            assert.deepEqual(rows, indexes.map((index) => expectedRow(data, index, typed)), filter);
        };

        await check('');
        // Odd rows take the places of the even ones (and their logos, badges and boxes) and back.
        let givenAway = 0;
        for (const filter of ['odd', 'even', 'g1', 'odd g2', '']) {
            await tagRows(page);
            await filterTo(page, filter);
            await check(filter);
            givenAway += await rowsGivenAway(page);
        }
        assert.ok(givenAway > 20, `${givenAway} rows built for one row were given to another`);

        // Edits in rows that were built for other rows, then given away and built again.
        await filterTo(page, 'odd');
        const odd = (await builtRows(page)).map(indexOfRow);
        const [edited, ticked] = [odd[1], odd[2]];
        await page.fill(`input[name="ch_${edited}_name"]`, 'Renamed');
        typed.edits[`${edited}.name`] = 'Renamed';
        await page.check(`input[name="ch_${ticked}_deleted"]`);
        typed.ticked.add(ticked);
        for (const filter of ['even', 'renamed', 'odd', '']) {
            await filterTo(page, filter);
            await check(filter);
        }

        await clickAndWait(page, '#channel-table-form button[type="submit"]:has-text("Save changes")');
        assert.deepEqual(await flashes(page), [['success', `Saved ${REUSE_ROWS - 1} channels.`]]);
        const expected = REUSE_LINEUP.map((row, i) => (i === edited ? { ...row, name: 'Renamed' } : row)).filter((_, i) => i !== ticked);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(expected));
        assert.deepEqual(page.scriptErrors, []);
    });

    test('the field being edited never changes rows: kept through a filter, dropped when its row goes', async () => {
        const page = await openReuseList();
        const data = await tableData(page);
        const focused = () =>
            page.evaluate(() => {
                const field = document.activeElement;
                return field && field.closest('#channel-table') ? { name: field.name, value: field.value } : null;
            });

        // Row 1 matches "odd": its field keeps the focus and what is typed next.
        await page.click('input[name="ch_1_name"]');
        await filterTo(page, 'odd');
        assert.deepEqual(await focused(), { name: 'ch_1_name', value: 'Odd 1' });
        await page.keyboard.press('End');
        await page.keyboard.type(' HD');
        assert.equal(await page.inputValue('input[name="ch_1_name"]'), 'Odd 1 HD');

        // Row 1 does not match "even": the focus goes with its row instead of staying in a field
        // that now shows another row, and keys typed then change no row.
        await filterTo(page, 'even');
        assert.equal(await focused(), null);
        await page.keyboard.type('stray');
        await filterTo(page, '');
        const edits = { '1.name': 'Odd 1 HD' };
        assert.deepEqual(await builtRows(page), (await builtRows(page)).map((row) => expectedRow(data, indexOfRow(row), { edits })));

        // Scrolled out of view, a row with the focus goes the same way.
        await page.click('input[name="ch_2_url"]');
        await page.evaluate(() => {
            const scroller = document.getElementById('channel-table-scroller');
            scroller.scrollTop = scroller.scrollHeight / 2;
            scroller.dispatchEvent(new Event('scroll'));
        });
        assert.equal(await focused(), null);
        await page.keyboard.type('stray');
        const rows = await builtRows(page);
        assert.ok(!rows.some((row) => indexOfRow(row) === 2), 'row 2 is no longer built');
        assert.deepEqual(rows, rows.map((row) => expectedRow(data, indexOfRow(row), { edits })));
        assert.deepEqual(page.scriptErrors, []);
    });
});
