// "Check now" on the source health page: the progress of a run shows while it probes, and the
// results replace it when the run ends. Streams and the catalogue are fakes on loopback ports.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { adminStorageState, launchBrowser, openPage, readDataFile, startServer } from './support.mjs';

const SLOW_CHANNELS = 12;
const ANSWER_DELAY_MS = 1200;

let streams;
let catalog;
let browser;
let server;
let storageState;

function listen(handler) {
    const fake = createServer(handler);
    return new Promise((resolve) => fake.listen(0, '127.0.0.1', () => resolve(fake)));
}

function streamUrl(path) {
    return `http://127.0.0.1:${streams.address().port}${path}`;
}

before(async () => {
    // Live streams answer the ranged request after a pause, so a run takes a few seconds.
    streams = await listen((request, response) => {
        if (request.url.startsWith('/dead')) {
            response.writeHead(404, { 'Content-Type': 'text/plain' });
            response.end('gone');
            return;
        }
        setTimeout(() => {
            response.writeHead(206, { 'Content-Type': 'video/mp2t', 'Content-Range': 'bytes 0-3/4' });
            response.end('live');
        }, ANSWER_DELAY_MS);
    });
    const channels = [];
    const list = [];
    for (let i = 1; i <= SLOW_CHANNELS; i += 1) {
        channels.push({ id: `Live${i}.us`, name: `Live ${i}`, country: 'US', categories: ['news'] });
        list.push({ channel: `Live${i}.us`, url: streamUrl(`/live/${i}.ts`), quality: '720p' });
    }
    channels.push({ id: 'Dead.us', name: 'Dead End', country: 'US', categories: ['news'] });
    list.push({ channel: 'Dead.us', url: streamUrl('/dead/1.m3u8'), quality: '720p' });
    const resources = { '/api/channels.json': channels, '/api/streams.json': list, '/api/logos.json': [] };
    catalog = await listen((request, response) => {
        const body = resources[request.url.split('?')[0]];
        response.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify(body ?? {}));
    });
    process.env.HALVORN_CATALOG_URL = `http://127.0.0.1:${catalog.address().port}/api`;
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
    storageState = await adminStorageState(browser, server);
});

after(async () => {
    await browser?.close();
    await server?.stop();
    streams?.close();
    catalog?.close();
});

test('"check now" shows the run in progress and then the results', async () => {
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/source-health`);
    await page.waitForSelector('#health-empty:not([hidden])');

    // The line-up: every catalogue channel, added as the discovery page does.
    const added = await page.evaluate(async (ids) => {
        const statuses = [];
        for (const id of ids) {
            const response = await fetch(`/api/channels/discover/${id}`, { method: 'POST', credentials: 'same-origin' });
            statuses.push(response.status);
        }
        return statuses;
    }, [...Array.from({ length: SLOW_CHANNELS }, (_, i) => `Live${i + 1}.us`), 'Dead.us']);
    assert.deepEqual(added, Array(SLOW_CHANNELS + 1).fill(200));

    await page.click('#health-check-now');
    await page.waitForSelector('#health-progress:not([hidden])');
    assert.equal(await page.textContent('#health-check-now'), 'Checking…');
    assert.ok(await page.isDisabled('#health-check-now'));
    // Eight probes at a time: the first wave ends before the second, and the count shows it.
    await page.waitForFunction(() => /^\d+ of 13$/.test(document.getElementById('health-progress-count').textContent), null, { timeout: 10_000 });

    await page.waitForSelector('#health-feedback:not([hidden])', { timeout: 30_000 });
    assert.match(await page.textContent('#health-feedback'), /^Check finished: 13 channels and 0 guide sources, 1 unreachable, 0 streams recovered\.$/);
    assert.ok(await page.isHidden('#health-progress'));
    assert.equal(await page.textContent('#health-check-now'), 'Check now');
    assert.equal(await page.textContent('#health-count-healthy'), String(SLOW_CHANNELS));
    assert.equal(await page.textContent('#health-count-unreachable'), '1');
    assert.equal(await page.locator('#health-channels tr').count(), SLOW_CHANNELS + 1);
    const dead = page.locator('#health-channels tr[data-state="unreachable"]');
    assert.equal(await dead.count(), 1);
    assert.match(await dead.textContent(), /Dead End.*unreachable.*404 · HTTP 404/);

    await page.check('#health-problems-only');
    assert.equal(await page.locator('#health-channels tr').count(), 1);

    const stored = JSON.parse(readDataFile(server, 'source-health.json'));
    assert.equal(stored.channel_summary.count, SLOW_CHANNELS + 1);
    assert.equal(stored.channel_summary.healthy, SLOW_CHANNELS);

    // A reload shows the stored result without running again.
    await page.reload();
    await page.waitForSelector('#health-results:not([hidden])');
    assert.equal(await page.locator('#health-channels tr').count(), SLOW_CHANNELS + 1);
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
});
