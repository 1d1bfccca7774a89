// Undoing a playlist change from the backups page, as the administrator would after a bad edit.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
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

before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
    storageState = await adminStorageState(browser, server);
});

after(async () => {
    await browser?.close();
    await server?.stop();
});

const ORIGINAL = [
    { channel: '1', name: 'News One', tvg_name: 'News One', group: 'News', url: 'http://streams.example/news.ts' },
    { channel: '2', name: 'Film Zone', tvg_name: 'Film Zone', group: 'Films', url: 'http://streams.example/film.ts' },
];

function backupRow(page, name) {
    return page.locator('.backups-files tbody tr', { has: page.locator('code', { hasText: name }) });
}

test('restoring the playlist backup brings the old line-up back; cancelling the prompt changes nothing', async () => {
    writeDataFile(server, 'current.m3u', m3uText(ORIGINAL));
    const page = await openPage(browser, { storageState });

    // The bad edit: the first channel is deleted and saved from the channel list.
    await page.goto(`${server.baseUrl}/channels`);
    await page.check('input[name="ch_0_deleted"]');
    await clickAndWait(page, '#channel-table-form button[type="submit"]:has-text("Save changes")');
    assert.deepEqual(await flashes(page), [['success', 'Saved 1 channels.']]);
    const edited = m3uText(ORIGINAL.slice(1));
    assert.equal(readDataFile(server, 'current.m3u'), edited);

    const [backup] = backupNames(server).filter((name) => readDataFile(server, `backups/${name}`) === m3uText(ORIGINAL));
    assert.ok(backup, 'the save kept a copy of the old playlist');

    await page.goto(`${server.baseUrl}/backups`);
    const row = backupRow(page, backup);
    assert.equal(await row.count(), 1);
    assert.equal((await row.locator('td').nth(1).textContent()).trim(), 'Playlist');

    const prompts = [];
    page.once('dialog', (dialog) => {
        prompts.push(dialog.message());
        return dialog.dismiss();
    });
    await row.locator('button:has-text("Restore")').click();
    assert.deepEqual(prompts, ['Restore this backup? The current file is backed up first.']);
    assert.equal(new URL(page.url()).pathname, '/backups');
    assert.equal(readDataFile(server, 'current.m3u'), edited);

    const backupsBefore = backupNames(server);
    page.once('dialog', (dialog) => dialog.accept());
    await Promise.all([page.waitForNavigation(), row.locator('button:has-text("Restore")').click()]);
    assert.equal(new URL(page.url()).pathname, '/backups');
    assert.deepEqual(await flashes(page), [
        ['success', `Restored Playlist from "${backup}". The previously active file was backed up first.`],
    ]);
    assert.equal(readDataFile(server, 'current.m3u'), m3uText(ORIGINAL));
    // The edited playlist it replaced is kept, so the restore itself can be undone.
    const newBackups = backupNames(server).filter((name) => !backupsBefore.includes(name));
    assert.deepEqual(newBackups.map((name) => readDataFile(server, `backups/${name}`)), [edited]);
    assert.equal(await backupRow(page, newBackups[0]).count(), 1, 'listed on the page');

    await page.goto(`${server.baseUrl}/channels`);
    await channelRowsShown(page);
    assert.deepEqual(
        await page.$$eval('#channel-table input[name$="_name"]:not([name$="_tvg_name"])', (inputs) =>
            inputs.map((input) => input.value),
        ),
        ['News One', 'Film Zone'],
    );
    assert.deepEqual(page.scriptErrors, []);
});
