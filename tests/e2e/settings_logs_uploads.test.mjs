// What the settings and logs pages tell the administrator, and guide uploads in the form public feeds
// publish them (.xml.gz), as a browser shows and sends them.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { gzipSync } from 'node:zlib';
import { adminStorageState, clickAndWait, flashes, launchBrowser, openPage, startServer, writeDataFile } from './support.mjs';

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

test('settings show the port the server listens on, which the environment gave', async () => {
    // The stored setting says otherwise; the server was started with HALVORN_GUIDE_PORT.
    writeDataFile(server, 'app-config.json', JSON.stringify({ bind_port: 8790 }));
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/settings`);
    const shown = (await page.textContent('#listening-address')).replace(/\s+/g, ' ').trim();
    assert.equal(
        shown,
        `127.0.0.1:${server.port} host from the environment (HALVORN_GUIDE_HOST), port from the environment (HALVORN_GUIDE_PORT)`,
    );
    await page.context().close();
});

test('the logs page shows the end of each log as text, scrolled to the newest line', async () => {
    const page = await openPage(browser, { storageState });
    const lines = Array.from({ length: 230 }, (_, i) => `[2026-01-15 09:30:00] record ${i + 1}`);
    lines.push('[2026-01-15 09:31:00] ERROR <img src=x onerror="window.injected=1"> & done');
    writeDataFile(server, 'errors.log', `${lines.join('\n')}\n`);
    await page.goto(`${server.baseUrl}/logs`);

    const startup = await page.textContent('#log-startup\\.log .log-tail');
    assert.match(startup, new RegExp(`Listening on http://127\\.0\\.0\\.1:${server.port}`));
    const errors = page.locator('#log-errors\\.log .log-tail');
    const text = await errors.textContent();
    const shownLines = text.split('\n');
    assert.equal(shownLines.length, 200);
    assert.equal(shownLines[0], '[2026-01-15 09:30:00] record 32');
    assert.equal(shownLines.at(-1), lines.at(-1));
    assert.equal(await errors.locator('img').count(), 0, 'log text never becomes markup');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal((await page.textContent('#log-errors\\.log .badge')).trim(), 'Last 200 lines');
    assert.ok(await page.getByText(path.join(server.dataDir, 'errors.log')).isVisible());
    const scroll = await errors.evaluate((log) => log.scrollHeight - log.clientHeight - log.scrollTop);
    assert.ok(Math.abs(scroll) <= 1, `the log is scrolled to its end (${scroll} px left)`);
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
});

const GUIDE = `<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="news.one"><display-name>News One</display-name></channel>
  <channel id="film.zone"><display-name>Film Zone</display-name></channel>
</tv>
`;

test('a gzip-compressed XMLTV file chosen in a guide file picker is accepted', async () => {
    const file = path.join(scratchDir, 'guide.xml.gz');
    writeFileSync(file, gzipSync(Buffer.from(GUIDE)));
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/automation`);
    for (const picker of ['#channels-xml', '#real-guide-xml']) {
        assert.match(await page.getAttribute(picker, 'accept'), /(^|,)\.xml\.gz(,|$)/, picker);
    }
    await page.setInputFiles('#real-guide-xml', file);
    await clickAndWait(page, 'form[action="/epg/source/guide"] button[type="submit"]');
    assert.deepEqual(await flashes(page), [['success', 'Real guide XML uploaded.']]);

    await page.goto(`${server.baseUrl}/epg`);
    const picker = 'form[action="/upload-xmltv"] input[type="file"]';
    assert.match(await page.getAttribute(picker, 'accept'), /(^|,)\.xml\.gz(,|$)/);
    await page.setInputFiles(picker, file);
    await clickAndWait(page, 'form[action="/upload-xmltv"] button[type="submit"]');
    assert.deepEqual(await flashes(page), [['success', 'Loaded XMLTV with 2 guide channels.']]);
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
});
