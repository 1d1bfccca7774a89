// Every page on a phone 390 px wide: nothing is wider than the screen (wide tables scroll inside their
// card), and every command outside such a table stays within reach.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { createAdmin, launchBrowser, m3uText, openPage, startServer, writeDataFile } from './support.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

let browser;
let server;

before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
});

after(async () => {
    await browser?.close();
    await server?.stop();
});

// Long unbroken values are what push a page wider than the screen.
const LONG_URL = `http://streams.example/live/${'0123456789abcdef'.repeat(6)}/index.m3u8`;
const ROWS = [
    { channel: '1', tvg_id: 'news.one', tvg_name: 'News One', name: 'News One', group: 'News', url: LONG_URL },
    { channel: '2', tvg_id: 'film.zone', tvg_name: 'Film Zone', name: 'Film Zone', group: 'Films', url: LONG_URL },
    { channel: '3', name: 'Kids Time Extra Long Channel Name For Narrow Screens', group: 'Kids', url: LONG_URL },
    { channel: '3', name: 'Kids Time Duplicate', group: 'Kids', url: LONG_URL },
];
// Guide mappings for the rows' tvg-ids, one with a long unbroken feed address.
const GUIDE_CATALOG = [
    { channel: 'news.one', site: 'guides.example', site_id: 'n1', site_name: 'News One', lang: 'en', url: `${LONG_URL}.xml` },
    { channel: 'news.one@HD', site: 'other.example', site_id: 'n2', site_name: 'News One HD', lang: 'en', url: 'https://other.example/all.xml.gz' },
];
// Guide channels whose names are close to the rows but not exact, so the guide page has suggestions.
const GUIDE = `<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="newsone.example.with.a.rather.long.identifier"><display-name>News One HD</display-name></channel>
  <channel id="filmzone.example"><display-name>Film Zone+</display-name></channel>
  <channel id="kidstime.example"><display-name>Kids Time</display-name></channel>
</tv>
`;
const HISTORY = [
    {
        kind: 'refresh',
        success: false,
        message: `Guide build failed: could not fetch ${LONG_URL}`,
        started_at: '2026-01-15T09:29:00',
        finished_at: '2026-01-15T09:30:00',
        duration_seconds: 60,
        channels: 3,
        programmes: 120,
    },
];

const SOURCE_HEALTH = {
    checked_at: 1768469400,
    channels: [
        { state: 'unreachable', url: LONG_URL, final_url: '', status_code: null, message: `Couldn't connect to server ${'x'.repeat(80)}`,
          checked_at: 1768469400, kind: 'channel', library_id: 'a', channel_id: '', tvg_id: 'news.one', name: 'News One',
          origin: 'public_catalog', provider: 'iptv-org', source_id: 'news.one' },
        { state: 'redirected', url: LONG_URL, final_url: `${LONG_URL}?moved`, status_code: 200, message: 'Source redirected to a new URL.',
          checked_at: 1768469400, kind: 'channel', library_id: 'b', channel_id: '', tvg_id: '', name: 'Kids Time Extra Long Channel Name For Narrow Screens',
          origin: 'manual', provider: '', source_id: '' },
    ],
    guides: [
        { state: 'healthy', url: LONG_URL, final_url: LONG_URL, status_code: 206, message: 'Source responded successfully.',
          checked_at: 1768469400, kind: 'guide', source_index: 0, name: 'Managed guide source', provider: 'custom' },
    ],
    recoveries: [{ library_id: 'a', name: 'News One', old_url: LONG_URL, new_url: `${LONG_URL}?new`, reason: 'unreachable' }],
    channel_summary: { healthy: 0, redirected: 1, unreachable: 1, unsupported: 0, count: 2 },
    guide_summary: { healthy: 1, redirected: 0, unreachable: 0, unsupported: 0, count: 1 },
    updated_at: 1768469401,
};

function seedDataDirectory() {
    writeDataFile(server, 'current.m3u', m3uText(ROWS));
    writeDataFile(server, 'current.xml', GUIDE);
    writeDataFile(server, 'epg-job-history.json', JSON.stringify(HISTORY, null, 2));
    writeDataFile(server, 'backups/current-20260115-093000.m3u', m3uText(ROWS.slice(0, 1)));
    writeDataFile(server, 'source-health.json', JSON.stringify(SOURCE_HEALTH, null, 2));
    // A fresh guide catalogue, so guide discovery lists candidates without reaching the internet.
    writeDataFile(server, 'guide-catalog-cache.json', JSON.stringify({ updated_at: 4102444800, items: GUIDE_CATALOG }));
    // A pending report with a long unbroken subject, so the feedback page lists it with its retry.
    mkdirSync(`${server.dataDir}/feedback/outbox`, { recursive: true });
    writeDataFile(server, 'feedback/outbox/HG-FB-20260115-ABCDEF.json', JSON.stringify({
        report_id: 'HG-FB-20260115-ABCDEF', kind: 'feedback', subject: `Subject ${'y'.repeat(120)}`,
        message: 'Long text', contact_email: '', created_at: '2026-01-15T09:30:00', severity: '', steps: '',
        expected: '', error_id: '', diagnostics: null,
    }, null, 2));
    writeDataFile(server, 'startup.log', `[2026-01-15 09:30:00] Data directory: ${server.dataDir}/${'x'.repeat(120)}\n`);
}

// How the page fits: the document's width, and the controls that stick out of the screen although
// they are not inside something that scrolls sideways.
function measure(page) {
    return page.evaluate(() => {
        const width = document.documentElement.clientWidth;
        const scrollsSideways = (element) => {
            for (let node = element.parentElement; node; node = node.parentElement) {
                const style = getComputedStyle(node);
                if (['auto', 'scroll'].includes(style.overflowX) && node.scrollWidth > node.clientWidth) return true;
            }
            return false;
        };
        const outside = [];
        for (const control of document.querySelectorAll('button, a.btn, input, select, textarea')) {
            const box = control.getBoundingClientRect();
            if (box.width === 0 || box.height === 0 || scrollsSideways(control)) continue;
            if (box.left < -0.5 || box.right > width + 0.5) {
                outside.push(`${control.tagName.toLowerCase()} "${(control.textContent || control.name || '').trim()}"`);
            }
        }
        return { scrollWidth: document.documentElement.scrollWidth, width, outside };
    });
}

async function assertFits(page, path) {
    const response = await page.goto(`${server.baseUrl}${path}`);
    assert.equal(response.status(), 200, `${path} answers`);
    await page.waitForLoadState('networkidle');
    const fit = await measure(page);
    assert.equal(fit.width, 390, `${path}: the viewport is a phone's`);
    assert.ok(fit.scrollWidth <= 390, `${path} is ${fit.scrollWidth} px wide on a 390 px screen`);
    assert.deepEqual(fit.outside, [], `${path}: controls outside the screen`);
}

test('every page fits a 390 px wide phone screen', async () => {
    const page = await openPage(browser, PHONE);
    await assertFits(page, '/first-run-account');
    await createAdmin(page, server);
    // A fresh installation lands on onboarding, which stands outside the navigation.
    await assertFits(page, '/onboarding');
    seedDataDirectory();
    await page.goto(`${server.baseUrl}/`);

    const paths = await page.$$eval('.app-nav a[href^="/"]', (links) =>
        links.map((link) => new URL(link.href).pathname),
    );
    // The navigation is what a user can reach; it must at least hold the core pages.
    for (const path of ['/', '/channels', '/epg', '/automation', '/backups', '/logs', '/setup', '/settings', '/source-health', '/guide-discovery', '/feedback']) {
        assert.ok(paths.includes(path), `the navigation links ${path}`);
    }
    for (const path of paths) await assertFits(page, path);

    // The guide page's commands are the ones that were cut off.
    await page.goto(`${server.baseUrl}/epg`);
    for (const label of ['Accept all suggestions', 'Save guide mapping']) {
        const box = await page.locator(`button:has-text("${label}")`).first().boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `"${label}" is on the screen: ${JSON.stringify(box)}`);
    }

    await page.context().clearCookies();
    await assertFits(page, '/login');
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
});
