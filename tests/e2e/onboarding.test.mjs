// The first run as a new administrator lives it: account, onboarding, public channels, back to
// onboarding and finish; and the page enhancements every page receives (the setup form that keeps
// its values across a test, the channel page's links, the navigation of pages outside the shell).
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import {
    clickAndWait,
    createAdmin,
    flashes,
    launchBrowser,
    m3uText,
    openPage,
    readDataFile,
    startServer,
    writeDataFile,
} from './support.mjs';

const CHANNELS = [
    { id: 'NewsOne.us', name: 'News One', network: 'One Media', country: 'US', categories: ['news'], is_nsfw: false, closed: null },
];
const STREAMS = [
    { channel: 'NewsOne.us', url: 'http://streams.example/news-one.m3u8', quality: '720p', label: null, referrer: null, user_agent: null },
];

let catalog;
let browser;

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
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    catalog?.close();
});

// A server of its own per test: each starts from a fresh installation.
async function withServer(body) {
    const server = await startServer();
    try {
        await body(server);
    } finally {
        await server.stop();
    }
}

function items(page) {
    return page.$$eval('.onboarding-item', (nodes) =>
        Object.fromEntries(nodes.map((node) => [node.dataset.key, node.querySelector('.onboarding-message').textContent.trim()])),
    );
}

test('a fresh installation is led from the first account through onboarding to the dashboard', () =>
    withServer(async (server) => {
        const page = await openPage(browser);
        await createAdmin(page, server);
        assert.equal(new URL(page.url()).pathname, '/onboarding', 'the new account lands on onboarding');
        // The guide item words what guide discovery reports about the (missing) programme listings.
        const { guide, ...others } = await items(page);
        assert.deepEqual(others, {
            channels: 'No channels yet. Choose how to add them below.',
            jellyfin: 'Add your Jellyfin server address so Halvorn Guide can check what Jellyfin sees.',
            source_health: 'Add channels before checking source health.',
        });
        assert.ok(guide.length > 0, 'the guide item says why it is not ready');
        assert.deepEqual(await page.$$eval('.onboarding-item .badge', (badges) => badges.map((badge) => badge.textContent)), [
            'Not yet',
            'Not yet',
            'Not yet',
            'Not yet',
        ]);
        // Onboarding has no navigation bar of its own and no way back to itself.
        assert.equal(await page.locator('#halvornV1Nav').count(), 0);
        assert.equal(await page.locator('#halvornOnboardingReturn').count(), 0);

        // Finishing without channels is refused on the page itself.
        await clickAndWait(page, '#onboarding-complete');
        assert.equal(new URL(page.url()).pathname, '/onboarding');
        assert.equal((await page.textContent('#onboarding-error')).trim(), 'Add at least one channel before finishing setup.');

        await clickAndWait(page, 'button[name="source"][value="discover"]');
        const discover = new URL(page.url());
        assert.equal(discover.pathname + discover.search, '/discover?onboarding=1');
        // Channel discovery stands outside the shell: the primary navigation is its only one.
        assert.equal(await page.locator('.app-nav').count(), 0);
        assert.deepEqual(await page.$$eval('#halvornV1Nav a.active', (links) => links.map((link) => link.textContent)), ['Channels']);
        const back = page.locator('#halvornOnboardingReturn');
        assert.equal(await back.textContent(), '← Continue setup');
        const corner = await back.boundingBox();
        const view = page.viewportSize();
        assert.ok(Math.abs(view.width - (corner.x + corner.width) - 18) <= 1, 'the link sits 18 px from the right');
        assert.ok(Math.abs(view.height - (corner.y + corner.height) - 18) <= 1, 'the link sits 18 px from the bottom');

        await page.waitForSelector('.discover-item[data-id="NewsOne.us"]');
        await page.click('.discover-item[data-id="NewsOne.us"] button');
        await page.waitForFunction(() => document.querySelector('.discover-item[data-id="NewsOne.us"] button').textContent === 'Remove');

        await clickAndWait(page, '#halvornOnboardingReturn');
        assert.equal(new URL(page.url()).pathname, '/onboarding');
        assert.equal((await items(page)).channels, '1 channel is in your line-up.');
        assert.equal(await page.locator('button[value="discover"].is-selected').count(), 1, 'the choice is marked');

        await clickAndWait(page, '#onboarding-complete');
        assert.equal(new URL(page.url()).pathname, '/');
        assert.equal((await page.textContent('h1')).trim(), 'Dashboard');
        const state = JSON.parse(readDataFile(server, 'setup.json'));
        assert.equal(state.completed, true);
        assert.equal(state.source_choice, 'discover');
        assert.equal(state.wizard, 'v1');
        // Setup opens normally now.
        await page.goto(`${server.baseUrl}/setup`);
        assert.equal(new URL(page.url()).pathname, '/setup');
        assert.deepEqual(page.scriptErrors, []);
        await page.context().close();
    }));

test('skipping onboarding opens the advanced setup for good', () =>
    withServer(async (server) => {
        const page = await openPage(browser);
        await createAdmin(page, server);
        await clickAndWait(page, 'form[action="/onboarding/skip"] button');
        const landed = new URL(page.url());
        assert.equal(landed.pathname + landed.search, '/setup?advanced=1');
        await page.goto(`${server.baseUrl}/setup`);
        assert.equal(new URL(page.url()).pathname, '/setup');
        await page.context().close();
    }));

// An extra check box and password field inside the setup form, on every load of the page (the
// redirect back after the test included), so that both kinds are exercised.
async function withExtraSetupFields(page) {
    await page.addInitScript(() => {
        const add = () => {
            const form = document.getElementById('setup-config-form');
            if (!form) return false;
            form.insertAdjacentHTML(
                'afterbegin',
                '<label><input type="checkbox" name="extra_flag" value="yes"> Extra</label>' +
                    '<input type="password" name="extra_secret">',
            );
            return true;
        };
        new MutationObserver((records, observer) => {
            if (add()) observer.disconnect();
        }).observe(document, { childList: true, subtree: true });
    });
}

test('values typed into the setup form come back after a configuration test, passwords do not', () =>
    withServer(async (server) => {
        const page = await openPage(browser);
        await createAdmin(page, server);
        writeDataFile(server, 'current.m3u', m3uText([{ channel: '1', name: 'News One', url: 'http://streams.example/1.ts' }]));
        await withExtraSetupFields(page);
        await page.goto(`${server.baseUrl}/setup`);
        const form = '#setup-config-form';
        const typed = {
            bind_host: '0.0.0.0',
            bind_port: '80a',
            public_base_url: 'http://tv-box:8790',
            grabber_command: 'grab --days 3',
        };
        for (const [name, value] of Object.entries(typed)) await page.fill(`${form} [name="${name}"]`, value);
        await page.check(`${form} [name="extra_flag"]`);
        await page.fill(`${form} [name="extra_secret"]`, 'hunter22');

        await clickAndWait(page, `${form} button[formaction$="/setup/config/test"]`);
        assert.equal(new URL(page.url()).pathname, '/setup');
        assert.deepEqual(await flashes(page), [['error', 'Configuration test failed: Server port must be a whole number.']]);
        for (const [name, value] of Object.entries(typed)) {
            assert.equal(await page.inputValue(`${form} [name="${name}"]`), value, name);
        }
        assert.equal(await page.isChecked(`${form} [name="extra_flag"]`), true);
        assert.equal(await page.inputValue(`${form} [name="extra_secret"]`), '');
        // The stored copy is used once: a plain reload shows the saved settings again.
        assert.equal(await page.evaluate(() => sessionStorage.getItem('halvorn.setup.test.form.v022')), null);
        await page.reload();
        assert.equal(await page.inputValue(`${form} [name="bind_port"]`), '8790');
        assert.equal(await page.isChecked(`${form} [name="extra_flag"]`), false);
        assert.deepEqual(page.scriptErrors, []);
        await page.context().close();
    }));

test('the channel page gets its two links once, inside its command bar', () =>
    withServer(async (server) => {
        const page = await openPage(browser);
        await createAdmin(page, server);
        writeDataFile(server, 'current.m3u', m3uText([{ channel: '1', name: 'News One', url: 'http://streams.example/1.ts' }]));
        for (let visit = 0; visit < 2; visit += 1) {
            await page.goto(`${server.baseUrl}/channels`);
            const bar = await page.$$eval('.channel-command-main > *', (children) =>
                children.map((child) => child.id || child.tagName.toLowerCase()),
            );
            assert.equal(bar[1], 'halvornDiscoverChannelsLink');
            assert.equal(bar[bar.length - 1], 'halvornSourceHealthLink');
            assert.equal(await page.locator('#halvornDiscoverChannelsLink').count(), 1);
            assert.equal(await page.locator('#halvornSourceHealthLink').count(), 1);
        }
        assert.equal(await page.textContent('#halvornDiscoverChannelsLink'), 'Choose Channels');
        assert.equal(await page.getAttribute('#halvornDiscoverChannelsLink', 'href'), '/discover');
        assert.equal(await page.getAttribute('#halvornDiscoverChannelsLink', 'class'), 'button-link primary-action');
        assert.equal(await page.textContent('#halvornSourceHealthLink'), 'Check Health');
        assert.equal(await page.getAttribute('#halvornSourceHealthLink', 'href'), '/source-health');
        // Pages of the shared shell keep their own navigation, links unrenamed.
        assert.equal(await page.locator('#halvornV1Nav').count(), 0);
        await page.goto(`${server.baseUrl}/`);
        assert.equal(await page.locator('#halvornV1Nav').count(), 0);
        assert.equal((await page.textContent('.app-nav a[href="/automation"]')).trim(), 'Automation');
        assert.deepEqual(page.scriptErrors, []);
        await page.context().close();
    }));

test('pages without the shared navigation get the primary navigation with the right group active', () =>
    withServer(async (server) => {
        const page = await openPage(browser);
        // The first-run page is outside the shell and belongs to no group.
        await page.goto(`${server.baseUrl}/first-run-account`);
        assert.deepEqual(await page.$$eval('#halvornV1Nav a', (links) => links.map((link) => [link.dataset.key, link.textContent])), [
            ['dashboard', 'Dashboard'],
            ['channels', 'Channels'],
            ['guide', 'Guide'],
            ['jellyfin', 'Jellyfin'],
            ['backups', 'Backups'],
            ['diagnostics', 'Diagnostics'],
            ['settings', 'Settings'],
        ]);
        assert.equal(await page.getAttribute('#halvornV1Nav', 'aria-label'), 'Halvorn Guide');
        assert.equal(await page.locator('#halvornV1Nav a.active').count(), 0);
        assert.equal(await page.evaluate(() => document.body.firstElementChild.id), 'halvornV1Nav');
        const bar = await page.evaluate(() => {
            const style = getComputedStyle(document.getElementById('halvornV1Nav'));
            return { position: style.position, zIndex: style.zIndex };
        });
        assert.deepEqual(bar, { position: 'fixed', zIndex: '4900' });

        // The same standalone page (its snippets come from the server) shown under other addresses,
        // with links the navigation renames.
        const standalone = await (await fetch(`${server.baseUrl}/first-run-account`)).text();
        const links =
            '<a id="epg-link" href="/automation?tab=1">EPG automation</a>' +
            '<a id="plain-link" href="/automation">Schedule</a>' +
            '<a id="find-link" href="/guide-discovery">Find Guide Data</a>';
        const fixture = standalone.replace('<main', `${links}<main`);
        const cases = [
            ['/discover', 'channels'],
            ['/channels/extra', 'channels'],
            ['/guide-discovery', 'guide'],
            ['/automation', 'guide'],
            ['/source-health', 'diagnostics'],
            ['/logs', 'diagnostics'],
            ['/feedback', 'settings'],
            ['/setup', 'settings'],
            ['/', 'dashboard'],
            ['/channelsx', null],
            ['/jellyfin/share', 'jellyfin'],
        ];
        await page.route('**/*', (route) =>
            route.request().resourceType() === 'document'
                ? route.fulfill({ status: 200, contentType: 'text/html', body: fixture })
                : route.continue(),
        );
        for (const [path, key] of cases) {
            await page.goto(`${server.baseUrl}${path}`);
            const active = await page.$$eval('#halvornV1Nav a.active', (nodes) => nodes.map((node) => node.dataset.key));
            assert.deepEqual(active, key ? [key] : [], path);
        }
        assert.equal(await page.textContent('#epg-link'), 'Guide Automation');
        assert.equal(await page.textContent('#plain-link'), 'Schedule');
        assert.equal(await page.textContent('#find-link'), 'Guide');
        for (const path of ['/login', '/onboarding']) {
            await page.goto(`${server.baseUrl}${path}`);
            assert.equal(await page.locator('#halvornV1Nav').count(), 0, path);
            assert.equal(await page.textContent('#epg-link'), 'EPG automation', path);
        }
        assert.deepEqual(page.scriptErrors, []);
        await page.context().close();
    }));
