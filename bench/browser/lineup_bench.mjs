// Large line-ups in Chromium: how long the channel list and the guide page take to become usable,
// a filter keystroke, a filter tab and a save, on a generated playlist and guide.
//
// usage: node bench/browser/lineup_bench.mjs BINARY FIXTURES_DIR [--rows N] [--guide N] [--rounds N]
// FIXTURES_DIR holds playlist-<rows>.m3u and channels-<guide>.xml (halvorn-fixtures makes them).
// bench/run-all runs it pinned to two CPUs; it needs Debian's chromium and the node package of
// tests/e2e (playwright-core).
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const [binary, fixtures, ...options] = process.argv.slice(2);
if (!binary || !fixtures) {
    console.error('usage: lineup_bench.mjs BINARY FIXTURES_DIR [--rows N] [--guide N] [--rounds N]');
    process.exit(2);
}
const option = (name, fallback) => {
    const at = options.indexOf(name);
    return at >= 0 ? Number(options[at + 1]) : fallback;
};
const ROWS = option('--rows', 10000);
const GUIDE = option('--guide', 20000);
const ROUNDS = option('--rounds', 3);

process.env.HALVORN_BINARY = path.resolve(binary);
process.env.HALVORN_RESOURCE_ROOT = root;
const support = await import(path.join(root, 'tests/e2e/support.mjs'));

const playlist = path.join(fixtures, `playlist-${ROWS}.m3u`);
const guide = path.join(fixtures, `channels-${GUIDE}.xml`);
for (const file of [playlist, guide]) {
    if (!existsSync(file)) throw new Error(`missing fixture ${file}`);
}

// Milliseconds from the start of navigation until one frame after the load event: the rows in view
// are built, styled and painted by then.
async function usableAfterLoad(page) {
    return page.evaluate(
        () =>
            new Promise((resolve) =>
                requestAnimationFrame(() =>
                    setTimeout(() => {
                        resolve(performance.now());
                    }),
                ),
            ),
    );
}

// The channels page fetches its rows after the page itself, so its load event does not mean they are
// there; the page marks its table once the rows in view are built. Watched from the first byte of
// every document of the page, the time is taken one frame after the mark (built, styled and painted).
async function watchRowsShown(page) {
    await page.addInitScript(() => {
        const observer = new MutationObserver(() => {
            const table = document.getElementById('channel-table');
            if (!table || !table.hasAttribute('data-rows-ready')) return;
            observer.disconnect();
            requestAnimationFrame(() => setTimeout(() => (window.__rowsShown = performance.now())));
        });
        observer.observe(document, { subtree: true, attributeFilter: ['data-rows-ready'] });
    });
}

// Milliseconds from the start of navigation until one frame after the channel rows were built.
async function usableWhenRowsShown(page) {
    await page.waitForFunction(() => window.__rowsShown !== undefined);
    return page.evaluate(() => window.__rowsShown);
}

// The server's share of the last navigation: from sending the request to the first byte of the page.
function serverTime(page) {
    return page.evaluate(() => {
        const navigation = performance.getEntriesByType('navigation')[0];
        return navigation.responseStart - navigation.requestStart;
    });
}

// Arms a timer in the page: from the next keydown or click to one frame after its handlers ran.
async function armInteractionTimer(page, event) {
    await page.evaluate((type) => {
        window.__benchTook = null;
        const start = (e) => {
            removeEventListener(type, start, true);
            const began = performance.now();
            setTimeout(() => requestAnimationFrame(() => setTimeout(() => (window.__benchTook = performance.now() - began))));
        };
        addEventListener(type, start, true);
    }, event);
}

async function interactionTook(page) {
    await page.waitForFunction(() => window.__benchTook !== null);
    return page.evaluate(() => window.__benchTook);
}

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
};
const ms = (value) => `${Math.round(value)} ms`;

const server = await support.startServer();
const browser = await support.launchBrowser();
try {
    copyFileSync(playlist, path.join(server.dataDir, 'current.m3u'));
    copyFileSync(guide, path.join(server.dataDir, 'current.xml'));
    const storageState = await support.adminStorageState(browser, server);
    const figures = {
        channelsLoad: [],
        channelsServer: [],
        channelsHtml: 0,
        keystroke: [],
        save: [],
        saveServer: [],
        guideLoad: [],
        guideServer: [],
        guideHtml: 0,
        guideTab: [],
        guideKeystroke: [],
        guideSave: [],
    };

    for (let round = 0; round < ROUNDS; round++) {
        const page = await support.openPage(browser, { storageState });
        await watchRowsShown(page);
        const response = await page.goto(`${server.baseUrl}/channels`);
        figures.channelsLoad.push(await usableWhenRowsShown(page));
        figures.channelsServer.push(await serverTime(page));
        figures.channelsHtml = (await response.body()).length;
        const shown = await page.locator('#channel-table tbody tr').count();
        if (shown === 0 || shown > 500) throw new Error(`channel table built ${shown} rows`);

        await page.focus('#channel-filter');
        for (const key of ['b', 'b', 'c', 'Backspace', 'Backspace', 'Backspace']) {
            await armInteractionTimer(page, 'keydown');
            await page.keyboard.press(key);
            figures.keystroke.push(await interactionTook(page));
        }
        if ((await page.inputValue('#channel-filter')) !== '') throw new Error('filter box not cleared');

        // An edit of the first row, saved: from the click to the list shown again.
        const name = `Edited ${round}`;
        await page.fill('#channel-table input[name="ch_0_name"]', name);
        const clicked = await page.evaluate(() => performance.timeOrigin + performance.now());
        const posted = page.waitForEvent('requestfinished', (request) => request.method() === 'POST');
        await Promise.all([page.waitForNavigation(), page.click('#channel-table-form button[type="submit"]')]);
        const postTiming = (await posted).timing();
        figures.saveServer.push(postTiming.responseStart - postTiming.requestStart);
        const after = await usableWhenRowsShown(page);
        const shownAt = await page.evaluate((since) => performance.timeOrigin + since, after);
        figures.save.push(shownAt - clicked);
        const flash = await support.flashes(page);
        if (flash.length !== 1 || !/^Saved \d+ channels\.$/.test(flash[0][1])) {
            throw new Error(`save answered ${JSON.stringify(flash)}`);
        }
        if (!support.readDataFile(server, 'current.m3u').includes(`,${name}\n`)) throw new Error('edit not stored');
        await page.context().close();

        const guidePage = await support.openPage(browser, { storageState });
        const guideResponse = await guidePage.goto(`${server.baseUrl}/epg`);
        figures.guideLoad.push(await usableAfterLoad(guidePage));
        figures.guideServer.push(await serverTime(guidePage));
        figures.guideHtml = (await guideResponse.body()).length;
        for (const tab of ['suggested', 'unmatched', 'all']) {
            await armInteractionTimer(guidePage, 'click');
            await guidePage.click(`button[data-epg-filter="${tab}"]`);
            figures.guideTab.push(await interactionTook(guidePage));
        }
        await guidePage.focus('#epg-filter-text');
        for (const key of ['n', 'e', 'Backspace', 'Backspace']) {
            await armInteractionTimer(guidePage, 'keydown');
            await guidePage.keyboard.press(key);
            figures.guideKeystroke.push(await interactionTook(guidePage));
        }
        const guideClicked = await guidePage.evaluate(() => performance.timeOrigin + performance.now());
        await Promise.all([
            guidePage.waitForNavigation(),
            guidePage.click('#epg-map-form button[type="submit"]:has-text("Save guide mapping")'),
        ]);
        const guideAfter = await usableAfterLoad(guidePage);
        figures.guideSave.push((await guidePage.evaluate((since) => performance.timeOrigin + since, guideAfter)) - guideClicked);
        const guideFlash = await support.flashes(guidePage);
        if (guideFlash.length !== 1 || !guideFlash[0][1].startsWith('EPG mappings saved (')) {
            throw new Error(`guide save answered ${JSON.stringify(guideFlash)}`);
        }
        if (guidePage.scriptErrors.length) throw new Error(`script errors: ${guidePage.scriptErrors.join('; ')}`);
        await guidePage.context().close();
    }

    const line = (label, values, budget) =>
        console.log(
            `${label.padEnd(34)} median ${ms(median(values)).padStart(8)}  worst ${ms(Math.max(...values)).padStart(8)}` +
                (budget ? `  budget ${budget}` : ''),
        );
    console.log(`line-up ${ROWS} rows, guide ${GUIDE} channels, ${ROUNDS} rounds, cpus ${execFileSync('nproc').toString().trim()}`);
    console.log(`channels page HTML ${(figures.channelsHtml / 1e6).toFixed(2)} MB, guide page HTML ${(figures.guideHtml / 1e6).toFixed(2)} MB`);
    line('channels page usable', figures.channelsLoad, '1 s');
    line('  of which the server (to first byte)', figures.channelsServer);
    line('channels filter keystroke', figures.keystroke, '100 ms');
    line('channels save, click to list shown', figures.save, '1.5 s');
    line('  of which the server answers the post', figures.saveServer);
    line('guide page usable', figures.guideLoad, '1.5 s');
    line('  of which the server (to first byte)', figures.guideServer);
    line('guide filter tab', figures.guideTab);
    line('guide filter keystroke', figures.guideKeystroke);
    line('guide save, click to page shown', figures.guideSave);
} finally {
    await browser.close();
    await server.stop();
}
