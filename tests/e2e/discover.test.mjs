// Adding a public catalogue channel from the discovery page and taking it out again, as the
// administrator would, against a fake catalogue on a loopback port.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { adminStorageState, launchBrowser, openPage, readDataFile, startServer } from './support.mjs';

const CHANNELS = [
    { id: 'NewsOne.us', name: 'News One', network: 'One Media', country: 'US', categories: ['news'], is_nsfw: false, closed: null },
    { id: 'FilmZone.uk', name: 'Film Zone', network: null, country: 'UK', categories: ['movies'], is_nsfw: false, closed: null },
    { id: 'Closed.fr', name: 'Closed', country: 'FR', categories: [], is_nsfw: false, closed: '2024-01-01' },
];
const STREAMS = [
    { channel: 'NewsOne.us', url: 'http://streams.example/news-one.m3u8', quality: '720p', label: null, referrer: null, user_agent: null },
    { channel: 'FilmZone.uk', url: 'http://streams.example/film-zone.m3u8', quality: '1080p', label: null, referrer: null, user_agent: null },
    { channel: 'Closed.fr', url: 'http://streams.example/closed.m3u8', quality: '', label: null, referrer: null, user_agent: null },
];

let catalog;
let browser;
let server;
let storageState;

function startCatalog() {
    const resources = { '/api/channels.json': CHANNELS, '/api/streams.json': STREAMS, '/api/logos.json': [] };
    const fake = createServer((request, response) => {
        const body = resources[request.url.split('?')[0]];
        response.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json' });
        response.end(body ? JSON.stringify(body) : '{}');
    });
    return new Promise((resolve) => fake.listen(0, '127.0.0.1', () => resolve(fake)));
}

before(async () => {
    catalog = await startCatalog();
    process.env.HALVORN_CATALOG_URL = `http://127.0.0.1:${catalog.address().port}/api`;
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
    storageState = await adminStorageState(browser, server);
});

after(async () => {
    await browser?.close();
    await server?.stop();
    catalog?.close();
});

function item(page, id) {
    return page.locator(`.discover-item[data-id="${id}"]`);
}

function playlist() {
    try {
        return readDataFile(server, 'current.m3u');
    } catch {
        return '';
    }
}

test('a catalogue channel is added and removed with one click each, with feedback on the page', async () => {
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/discover`);
    await page.waitForSelector('.discover-item');
    assert.equal((await page.textContent('#discover-summary')).trim(), '1–2 of 2 channels');
    assert.equal(await page.textContent('#discover-selected'), '0 selected');

    // Filters narrow the list without leaving the page.
    await page.fill('#discover-q', 'film');
    await page.waitForFunction(() => document.querySelectorAll('.discover-item').length === 1);
    assert.equal(await item(page, 'FilmZone.uk').count(), 1);
    await page.fill('#discover-q', '');
    await page.selectOption('#discover-category', 'news');
    await page.waitForFunction(() => document.querySelectorAll('.discover-item').length === 1);

    const news = item(page, 'NewsOne.us');
    await news.locator('button').click();
    await page.waitForFunction(() => document.querySelector('.discover-item[data-id="NewsOne.us"] button').textContent === 'Remove');
    assert.equal((await page.textContent('#discover-feedback')).trim(), 'News One was added to the playlist as channel 1.');
    assert.equal(await page.textContent('#discover-selected'), '1 selected');
    assert.match(playlist(), /#EXTINF:-1 tvg-id="NewsOne.us" tvg-chno="1" tvg-name="News One" group-title="News",News One\nhttp:\/\/streams.example\/news-one.m3u8\n/);

    // A fresh visit shows the channel as chosen.
    await page.reload();
    await page.selectOption('#discover-category', 'news');
    await page.waitForFunction(() => document.querySelectorAll('.discover-item').length === 1);
    assert.equal(await news.locator('button').textContent(), 'Remove');
    assert.equal(await page.textContent('#discover-selected'), '1 selected');

    await news.locator('button').click();
    await page.waitForFunction(() => document.querySelector('.discover-item[data-id="NewsOne.us"] button').textContent === 'Add');
    assert.equal((await page.textContent('#discover-feedback')).trim(), 'News One was removed from the playlist.');
    assert.equal(await page.textContent('#discover-selected'), '0 selected');
    assert.doesNotMatch(playlist(), /NewsOne\.us/);
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
});

test('the discovery page fits a phone screen', async () => {
    const page = await openPage(browser, { storageState, viewport: { width: 390, height: 844 }, isMobile: true });
    await page.goto(`${server.baseUrl}/discover`);
    await page.waitForSelector('.discover-item');
    const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, view: window.innerWidth }));
    assert.ok(widths.page <= widths.view, `the page is ${widths.page} px wide on a ${widths.view} px screen`);
    const button = await item(page, 'NewsOne.us').locator('button').boundingBox();
    assert.ok(button.x >= 0 && button.x + button.width <= 390, 'the add button is on screen');
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
});
