// The guide page as the administrator uses it: accepting suggestions after a confirmation, and
// saving the mapping of a long line-up whose table builds only the rows in view.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
    adminStorageState,
    clickAndWait,
    flashes,
    launchBrowser,
    m3uText,
    openPage,
    readDataFile,
    startServer,
    writeDataFile,
} from './support.mjs';
import { existsSync } from 'node:fs';
import path from 'node:path';

let browser;
let server;
let storageState;

before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
    storageState = await adminStorageState(browser, server);
});

after(async () => {
    await browser?.close();
    await server?.stop();
});

function guideXml(channels) {
    const lines = channels.map(([id, name]) => `  <channel id="${id}"><display-name>${name}</display-name></channel>`);
    return `<?xml version="1.0" encoding="UTF-8"?>\n<tv>\n${lines.join('\n')}\n</tv>\n`;
}

const GUIDE = guideXml([
    ['ComedyCentral.us', 'Comedy Central'],
    ['ComedyDynamics.us', 'Comedy Dynamics'],
    ['CineMax.us', 'Cinemax'],
    ['KABC.us', 'KABC'],
]);

// Cinemax matches by id; "Comedy TV" and "Comedy Centre" get suggestions; "Comedy Plus" is one to
// review; "Local Seven" has a stored mapping.
const LINEUP = [
    { channel: '1', tvg_id: 'CineMax.us', name: 'Cinemax', url: 'http://a' },
    { channel: '2', name: 'Comedy TV', url: 'http://b' },
    { channel: '3', name: 'Comedy Plus', url: 'http://c' },
    { channel: '4', tvg_id: 'local.7', name: 'Local Seven', url: 'http://d' },
    { channel: '5', name: 'Comedy Centre', url: 'http://e' },
];

function mapFile() {
    return existsSync(path.join(server.dataDir, 'epg-map.txt')) ? readDataFile(server, 'epg-map.txt') : null;
}

async function openGuide(rows, guide, map) {
    writeDataFile(server, 'current.m3u', m3uText(rows));
    writeDataFile(server, 'current.xml', guide);
    writeDataFile(server, 'epg-map.txt', map);
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/epg`);
    return page;
}

describe('accepting suggestions', () => {
    test('asks with the count first; cancelled changes nothing, accepted stores them as stored mappings', async () => {
        const page = await openGuide(LINEUP, GUIDE, 'local.7\tKABC.us\n');
        const dialogs = [];
        const answers = [false, true, true];
        page.on('dialog', async (dialog) => {
            dialogs.push([dialog.type(), dialog.message()]);
            if (answers.shift()) await dialog.accept();
            else await dialog.dismiss();
        });

        await page.click('#epg-accept-suggestions');
        await page.waitForTimeout(200);
        assert.equal(new URL(page.url()).pathname, '/epg');
        assert.equal(mapFile(), 'local.7\tKABC.us\n');
        assert.deepEqual(await page.$$eval('.epg-choice', (inputs) => inputs.map((input) => input.value)), [
            '',
            '',
            '',
            'KABC.us',
            '',
        ]);

        await clickAndWait(page, '#epg-accept-suggestions');
        assert.deepEqual(await flashes(page), [['success', 'EPG mappings saved (2 added).']]);
        assert.equal(mapFile(), 'Comedy Centre\tComedyCentral.us\nComedy TV\tComedyCentral.us\nlocal.7\tKABC.us\n');

        // Nothing is left to accept: the page says so and posts nothing.
        await page.click('#epg-accept-suggestions');
        await page.waitForTimeout(200);
        assert.deepEqual(dialogs, [
            ['confirm', 'Accept 2 suggestions and save them as stored mappings?'],
            ['confirm', 'Accept 2 suggestions and save them as stored mappings?'],
            ['alert', 'There are no suggestions waiting for confirmation.'],
        ]);
        assert.equal(await page.locator('.flash-stack .flash').count(), 1, 'no second save happened');

        // The page calls them stored mappings, whichever way they came.
        const text = await page.innerText('main');
        assert.doesNotMatch(text, /by hand/);
        assert.match(await page.textContent('.stat-grid'), /3 from stored mappings/);
        assert.deepEqual(
            await page.$$eval('tr.epg-row[data-epg-status="manual"] .epg-status', (badges) => badges.map((b) => b.textContent)),
            ['stored', 'stored', 'stored'],
        );
        assert.deepEqual(page.scriptErrors, []);
    });

    test('a single suggestion is asked about in the singular', async () => {
        const page = await openGuide(LINEUP.slice(0, 2), GUIDE, '');
        const messages = [];
        page.on('dialog', async (dialog) => {
            messages.push(dialog.message());
            await dialog.dismiss();
        });
        await page.click('#epg-accept-suggestions');
        await page.waitForTimeout(200);
        assert.deepEqual(messages, ['Accept 1 suggestion and save it as a stored mapping?']);
        assert.equal(mapFile(), '');
    });
});

describe('a long guide table', () => {
    const ROWS = 400;
    const rows = Array.from({ length: ROWS }, (_, i) => ({
        channel: String(i + 1),
        tvg_id: `row${i + 1}.example`,
        name: `Row Channel ${i + 1}`,
        url: `http://streams.example/${i + 1}.ts`,
    }));
    const guide = guideXml([
        ['first.guide', 'First Guide'],
        ['middle.guide', 'Middle Guide'],
        ['last.guide', 'Last Guide'],
    ]);

    test('mappings of rows never built are posted, so a save keeps them', async () => {
        // A stored mapping in the middle of the list, whose row the page does not build unless scrolled to.
        const page = await openGuide(rows, guide, 'row200.example\tmiddle.guide\n');
        const built = await page.locator('tr.epg-row').count();
        assert.ok(built > 0 && built < 100, `${built} of ${ROWS} rows built`);
        assert.equal(await page.locator('input[name="epg_199"]').count(), 0);

        await page.fill('input[name="epg_0"]', 'first.guide');
        await page.evaluate(() => {
            const scroller = document.getElementById('epg-table-scroller');
            scroller.scrollTop = scroller.scrollHeight;
            scroller.dispatchEvent(new Event('scroll'));
        });
        await page.fill(`input[name="epg_${ROWS - 1}"]`, 'last.guide');

        // The status tabs filter the whole list, built or not.
        await page.click('button[data-epg-filter="matched"]');
        assert.equal(await page.textContent('#epg-filter-count'), `1 of ${ROWS} shown`);
        assert.equal(await page.getAttribute('tr.epg-row', 'data-channel-key'), 'row200.example');
        await page.click('button[data-epg-filter="all"]');

        await clickAndWait(page, '#epg-map-form button[type="submit"]:has-text("Save guide mapping")');
        assert.deepEqual(await flashes(page), [['success', 'EPG mappings saved (2 added).']]);
        assert.equal(
            mapFile(),
            `row1.example\tfirst.guide\nrow200.example\tmiddle.guide\nrow${ROWS}.example\tlast.guide\n`,
        );
        assert.deepEqual(page.scriptErrors, []);
    });
});
