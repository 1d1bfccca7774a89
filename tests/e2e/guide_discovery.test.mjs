// Guide discovery as the administrator uses it: pick a feed for a channel whose candidates need a
// choice, let Halvorn Guide pick the unambiguous ones and build, and build again from the picks,
// watching the progress; a fake catalogue and a slow feed host on loopback ports.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { adminStorageState, launchBrowser, openPage, readDataFile, startServer, writeDataFile } from './support.mjs';

const FEED = `<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="NewsOne.us"><display-name>News One</display-name></channel>
  <programme channel="NewsOne.us" start="20250101060000 +0000" stop="20250101070000 +0000"><title>Morning</title></programme>
</tv>
`;
// Long enough that the page shows the build's progress while the back end waits for it.
const FEED_DELAY_MS = 1500;

let fakes;
let browser;
let server;
let storageState;

function guides(base) {
    return [
        { channel: 'NewsOne.us', site: 'news.example', site_id: 'n1', site_name: 'News One', lang: 'en', url: `${base}/feeds/us.xml` },
        // Two records named like the Film Zone channel: the name pass cannot choose between them.
        { channel: 'FilmA.us', site: 'films.example', site_id: 'a', site_name: 'Film Zone', lang: 'en', url: `${base}/feeds/films-a.xml` },
        { channel: 'FilmB.us', site: 'films.example', site_id: 'b', site_name: 'Film Zone', lang: 'en', sources: [{ url: `${base}/feeds/films-b.xml`, format: 'XML' }] },
    ];
}

function startFakes() {
    const fake = createServer((request, response) => {
        const base = `http://127.0.0.1:${fake.address().port}`;
        const url = request.url.split('?')[0];
        if (url === '/api/guides.json') {
            response.writeHead(200, { 'Content-Type': 'application/json' });
            response.end(JSON.stringify(guides(base)));
        } else if (url.startsWith('/feeds/')) {
            setTimeout(() => {
                response.writeHead(200, { 'Content-Type': 'application/xml' });
                response.end(FEED);
            }, FEED_DELAY_MS);
        } else {
            response.writeHead(404);
            response.end();
        }
    });
    return new Promise((resolve) => fake.listen(0, '127.0.0.1', () => resolve(fake)));
}

function libraryRecord(name, sourceId, tvgId) {
    return {
        library_id: `id-${name}`, name, tvg_id: tvgId, tvg_name: name, channel: '', group: '', logo: '',
        url: `http://streams.example/${encodeURIComponent(name)}`, origin: 'public_catalog', provider: 'iptv-org',
        source_id: sourceId, metadata: {}, active: true, created_at: 1, updated_at: 1,
    };
}

function automation() {
    return JSON.parse(readDataFile(server, 'epg-automation.json'));
}

before(async () => {
    fakes = await startFakes();
    process.env.HALVORN_CATALOG_URL = `http://127.0.0.1:${fakes.address().port}/api`;
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
    storageState = await adminStorageState(browser, server);
    writeDataFile(server, 'channel-library.json', JSON.stringify({
        version: 1,
        updated_at: 1,
        channels: [
            libraryRecord('News One', 'NewsOne.us', ''),
            libraryRecord('Film Zone', '', 'FilmZone.us'),
            libraryRecord('Nowhere', 'Nowhere.us', ''),
        ],
    }));
});

after(async () => {
    await browser?.close();
    await server?.stop();
    fakes?.close();
});

function item(page, id) {
    return page.locator(`.guide-item[data-id="${id}"]`);
}

test('a feed is picked by hand, the unambiguous ones automatically, and the guide is built with progress', async () => {
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/guide-discovery`);
    await page.waitForSelector('.guide-item');
    // The page has no navigation of its own: the primary one marks the guide group.
    assert.equal(await page.locator('.app-nav').count(), 0);
    assert.deepEqual(await page.$$eval('#halvornV1Nav a.active', (links) => links.map((link) => link.textContent)), ['Guide']);
    assert.equal((await page.textContent('#guide-summary')).trim(), '3 channels, 2 with guide data, 1 without');
    assert.equal(await page.textContent('#guide-ambiguous'), '1');
    assert.equal((await item(page, 'FilmZone.us').locator('.badge').first().textContent()).trim(), 'Needs your choice');
    assert.equal((await item(page, 'Nowhere.us').locator('.badge').first().textContent()).trim(), 'No guide data');
    assert.equal((await page.textContent('#guide-ready-badge')).trim(), 'Not ready');

    // Pick the second Film Zone record.
    const film = item(page, 'FilmZone.us');
    await film.locator('.guide-candidate').nth(1).locator('button').click();
    await page.waitForFunction(() => document.querySelector('#guide-selected').textContent === '1');
    assert.match(await page.textContent('#guide-feedback'), /Film Zone now uses Film Zone/);
    assert.equal((await item(page, 'FilmZone.us').locator('.badge').first().textContent()).trim(), 'Picked: Film Zone');
    let stored = automation();
    assert.equal(stored.epg_mode, 'managed');
    assert.deepEqual(stored.managed_guide_matches.map((match) => [match.channel_id, match.site_id]), [['FilmZone.us', 'b']]);

    // The automatic pick keeps only the unambiguous match and builds while the page shows progress.
    await page.click('#guide-auto');
    await page.waitForSelector('#guide-progress:not([hidden])');
    assert.ok(await page.isDisabled('#guide-build'), 'no second build while one runs');
    await page.waitForFunction(() => document.querySelector('#guide-ready-badge').textContent === 'Ready', null, { timeout: 60_000 });
    assert.equal((await page.textContent('#guide-feedback')).trim(), '1 channels matched. Guide ready with 1 channels and 1 programmes.');
    assert.equal((await page.textContent('#guide-progress-text')).trim(), 'Done.');
    stored = automation();
    assert.deepEqual(stored.managed_guide_matches.map((match) => match.channel_id), ['NewsOne.us']);
    assert.match(readDataFile(server, 'halvorn-real-guide.xml'), /<title>Morning<\/title>/);
    await page.waitForFunction(() => document.querySelector('#guide-selected').textContent === '1');
    assert.equal((await item(page, 'FilmZone.us').locator('.badge').first().textContent()).trim(), 'Needs your choice');

    // Remove the match, pick it again and build from the picks.
    const news = item(page, 'NewsOne.us');
    await news.locator('.guide-candidate button').click();
    await page.waitForFunction(() => document.querySelector('#guide-selected').textContent === '0');
    await item(page, 'NewsOne.us').locator('.guide-candidate button').click();
    await page.waitForFunction(() => document.querySelector('#guide-selected').textContent === '1');
    await page.click('#guide-build');
    await page.waitForSelector('#guide-progress-bar.running');
    await page.waitForFunction(() => !document.querySelector('#guide-build').disabled, null, { timeout: 60_000 });
    assert.equal((await page.textContent('#guide-feedback')).trim(), 'Guide ready with 1 channels and 1 programmes.');
    assert.deepEqual(page.scriptErrors, []);
});
