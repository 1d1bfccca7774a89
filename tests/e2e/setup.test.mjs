// The setup page as the administrator uses it: choosing where the guide comes from, and testing the
// configuration form before saving it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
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

let browser;
let server;
let storageState;

before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
    storageState = await adminStorageState(browser, server);
    writeDataFile(server, 'current.m3u', m3uText([{ channel: '1', name: 'News One', url: 'http://streams.example/1.ts' }]));
});

after(async () => {
    await browser?.close();
    await server?.stop();
});

test('choosing a guide mode stores it and the page shows it chosen', async () => {
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/setup?advanced=1`);
    // A fresh installation reads as the managed guide.
    assert.equal(await page.isChecked('#epg-mode-form input[value="managed"]'), true);
    await page.check('#epg-mode-form input[value="existing_xmltv"]');
    await Promise.all([page.waitForNavigation(), page.click('#epg-mode-form button[type="submit"]')]);
    assert.equal(await page.isChecked('#epg-mode-form input[value="existing_xmltv"]'), true);
    const stored = JSON.parse(readDataFile(server, 'epg-automation.json'));
    assert.equal(stored.epg_mode, 'existing_xmltv');
    assert.equal(stored.run_grabber, false);
    await page.context().close();
});

test('the test button checks the form without saving it; save then stores it', async () => {
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/setup?advanced=1`);
    await page.fill('#setup-config-form input[name="bind_port"]', '80a');
    await clickAndWait(page, '#setup-config-form button[formaction$="/setup/config/test"]');
    assert.deepEqual(await flashes(page), [['error', 'Configuration test failed: Server port must be a whole number.']]);
    assert.throws(() => readDataFile(server, 'app-config.json'));

    await page.fill('#setup-config-form input[name="bind_port"]', '8790');
    await page.fill('#setup-config-form input[name="public_base_url"]', 'http://tv-box:8790/');
    await clickAndWait(page, '#setup-config-form button[type="submit"]:not([formaction])');
    const [[category, message]] = await flashes(page);
    assert.equal(category, 'success');
    assert.match(message, /^Setup configuration saved\./);
    assert.equal(JSON.parse(readDataFile(server, 'app-config.json')).public_base_url, 'http://tv-box:8790');
    assert.equal(await page.inputValue('#setup-config-form input[name="public_base_url"]'), 'http://tv-box:8790');
    await page.context().close();
});
