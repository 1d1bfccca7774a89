// The Jellyfin page as an administrator uses it on a phone: connect to a Jellyfin server (a small fake
// speaking Jellyfin's API on loopback), test and save the connection, read the checks and the channel
// comparison, and switch sharing back to this machine only. The API key never shows in the page.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import {
    clickAndWait,
    createAdmin,
    flashes,
    launchBrowser,
    m3uText,
    openPage,
    readDataFile,
    startServer,
    writeDataFile,
} from './support.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const KEY = 'e2e-household-key-5f1a9c3b7d';
const CHANNELS = [
    { Id: 'a1', Name: 'News One', ChannelNumber: '1' },
    { Id: 'b2', Name: 'Film Zone', ChannelNumber: '2' },
    { Id: 'z9', Name: 'Teleshopping Around The Clock With A Very Long Name', ChannelNumber: '999' },
];

// Public information for anyone; everything else wants the key in X-Emby-Token, as Jellyfin does.
function startFakeJellyfin() {
    const fake = createServer((request, response) => {
        const url = new URL(request.url, 'http://fake');
        const path = url.pathname.toLowerCase();
        const reply = (status, body) => {
            response.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
            response.end(body === undefined ? '' : JSON.stringify(body));
        };
        const info = { ServerName: 'Attic', Version: '10.11.11', ProductName: 'Jellyfin Server', OperatingSystem: '' };
        if (path === '/system/info/public') return reply(200, info);
        if (request.headers['x-emby-token'] !== KEY) return reply(401);
        const limit = Number(url.searchParams.get('Limit') ?? CHANNELS.length);
        switch (path) {
            case '/system/info':
                return reply(200, { ...info, OperatingSystemDisplayName: 'Debian GNU/Linux 12 (bookworm)' });
            case '/livetv/info':
                return reply(200, { Services: [], IsEnabled: true, EnabledUsers: [] });
            case '/livetv/channels':
                return reply(200, { Items: CHANNELS.slice(0, limit), TotalRecordCount: CHANNELS.length, StartIndex: 0 });
            case '/livetv/programs':
                return reply(200, { Items: [{ Name: 'Morning News' }].slice(0, limit), TotalRecordCount: 340, StartIndex: 0 });
            case '/livetv/guideinfo':
                return reply(200, { StartDate: '2026-12-21T08:00:00.0000000Z', EndDate: '2026-12-25T08:00:00.0000000Z' });
            default:
                return reply(404);
        }
    });
    return new Promise((resolve) => fake.listen(0, '127.0.0.1', () => resolve(fake)));
}

let browser;
let server;
let jellyfin;

before(async () => {
    [browser, server, jellyfin] = await Promise.all([launchBrowser(), startServer(), startFakeJellyfin()]);
});

after(async () => {
    await browser?.close();
    await server?.stop();
    await new Promise((resolve) => (jellyfin ? jellyfin.close(resolve) : resolve()));
});

function fitsTheScreen(page) {
    return page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
}

test('connect, check and compare with Jellyfin on a phone', async () => {
    const page = await openPage(browser, PHONE);
    await createAdmin(page, server);
    writeDataFile(
        server,
        'current.m3u',
        m3uText([
            { channel: '1', tvg_id: 'news.one', name: 'News One', url: 'http://streams.example/1' },
            { channel: '2', name: 'Film Zone', url: 'http://streams.example/2' },
            { channel: '3', name: 'Kids Time', url: 'http://streams.example/3' },
        ]),
    );
    const jellyfinUrl = `http://127.0.0.1:${jellyfin.address().port}`;

    await page.goto(`${server.baseUrl}/jellyfin`);
    assert.match(await page.textContent('#jellyfin-diagnostics'), /Add your Jellyfin server URL and API key/);
    assert.ok(await fitsTheScreen(page), 'the unconfigured page fits the phone');

    // Testing stores nothing.
    await page.fill('input[name="server_url"]', jellyfinUrl);
    await page.fill('input[name="api_key"]', KEY);
    await clickAndWait(page, 'button[formaction="/jellyfin/test"]');
    assert.deepEqual(await flashes(page), [['success', 'Connection successful. Halvorn Guide authenticated with Jellyfin.']]);
    assert.throws(() => readDataFile(server, 'jellyfin.json'));

    // A pasted address of Jellyfin's web interface is saved as typed and read back cleaned.
    await page.fill('input[name="server_url"]', `${jellyfinUrl}/web/#/home`);
    await page.fill('input[name="api_key"]', KEY);
    await clickAndWait(page, 'button:has-text("Save connection")');
    assert.deepEqual(await flashes(page), [
        ['success', 'Jellyfin connection saved. Halvorn Guide will use it for read-only diagnostics.'],
    ]);
    assert.deepEqual(JSON.parse(readDataFile(server, 'jellyfin.json')), { server_url: `${jellyfinUrl}/web/#/home`, api_key: KEY });
    assert.equal(await page.inputValue('input[name="server_url"]'), jellyfinUrl);
    assert.equal(await page.inputValue('input[name="api_key"]'), '');

    const diagnostics = await page.textContent('#jellyfin-diagnostics');
    assert.match(diagnostics, /Connection successful/);
    assert.match(diagnostics, /3 channels in Jellyfin/);
    assert.match(diagnostics, /340 programmes · 4 days of guide/);
    const rows = await page.$$eval('.sync-table tbody tr', (trs) =>
        trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
    );
    assert.deepEqual(
        rows.map((cells) => [cells[1], cells[5]]),
        [
            ['News One', 'No guide mapping'],
            ['Film Zone', 'No guide mapping'],
            ['Kids Time', 'Missing in Jellyfin'],
        ],
    );
    assert.match(await page.textContent('.sync-extras-table'), /Teleshopping Around The Clock/);
    assert.ok(await fitsTheScreen(page), 'the page with its tables fits the phone: the tables scroll in their card');
    assert.ok(!(await page.content()).includes(KEY), 'the key is not in the page');

    // The sharing panel sits above the connection and its form carries the page's token.
    await clickAndWait(page, '#jellyfinReachabilityPanel button[value="disable"]');
    assert.deepEqual(await flashes(page), [
        ['success', 'Jellyfin sharing set back to localhost-only. Restart Halvorn Guide to apply the bind change.'],
    ]);
    assert.match(await page.textContent('#jellyfinReachabilityPanel'), /Localhost-only \(safe default\)/);
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
});
