// Every page on a phone 390 px wide: nothing is wider than the screen (wide tables scroll inside their
// card), and every command outside such a table stays within reach.
import assert from 'node:assert/strict';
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

function seedDataDirectory() {
    writeDataFile(server, 'current.m3u', m3uText(ROWS));
    writeDataFile(server, 'current.xml', GUIDE);
    writeDataFile(server, 'epg-job-history.json', JSON.stringify(HISTORY, null, 2));
    writeDataFile(server, 'backups/current-20260115-093000.m3u', m3uText(ROWS.slice(0, 1)));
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
    seedDataDirectory();

    const paths = await page.$$eval('.app-nav a[href^="/"]', (links) =>
        links.map((link) => new URL(link.href).pathname),
    );
    // The navigation is what a user can reach; it must at least hold the core pages.
    for (const path of ['/', '/channels', '/epg', '/automation', '/backups', '/logs', '/setup', '/settings']) {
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
