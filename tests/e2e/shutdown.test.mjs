// Open pages notice when the server has gone: the shutdown watcher and the shutdown route.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
    SHUT_DOWN_TITLE,
    createAdmin,
    exitWithin,
    launchBrowser,
    openPage,
    startServer,
    waitForShutDownScreen,
} from './support.mjs';

let browser;
const servers = [];

before(async () => {
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await Promise.all(servers.map((server) => server.stop()));
});

async function freshServer() {
    const server = await startServer();
    servers.push(server);
    return server;
}

function isWatchCheck(url) {
    const parsed = new URL(url);
    return parsed.pathname === '/healthz' && parsed.searchParams.get('watch') === '1';
}

function assertShutDownScreen(text) {
    assert.match(text, /✓/);
    assert.match(text, /Halvorn Guide has shut down/);
    assert.match(text, /The server is no longer running\. You may close this tab\./);
}

test('a page shows the shut-down screen soon after the server dies', async () => {
    const server = await freshServer();
    const page = await openPage(browser);
    await page.goto(`${server.baseUrl}/login`);
    assert.equal(await page.title(), 'Halvorn Guide Login');
    let failedChecks = 0;
    page.on('requestfailed', (request) => {
        if (isWatchCheck(request.url())) failedChecks += 1;
    });

    await server.kill();
    const text = await waitForShutDownScreen(page, 8000);
    assertShutDownScreen(text);
    assert.equal(await page.title(), SHUT_DOWN_TITLE);
    // The screen comes with the second consecutive failure, and the checks stop with it.
    await page.waitForTimeout(2500);
    assert.equal(failedChecks, 2);
    assert.deepEqual(page.scriptErrors, []);
});

test('isolated failed checks do not show the shut-down screen', async () => {
    const server = await freshServer();
    // Which watch checks (1-based) fail; each failure is followed by a successful check.
    const cases = [
        { name: 'only the first check fails', failing: [1] },
        { name: 'a failure, a success, then another failure', failing: [1, 3] },
    ];
    await Promise.all(
        cases.map(async ({ name, failing }) => {
            const page = await openPage(browser);
            let checks = 0;
            await page.route(isWatchCheck, (route) => {
                checks += 1;
                return failing.includes(checks) ? route.abort('connectionrefused') : route.continue();
            });
            await page.goto(`${server.baseUrl}/login`);
            // Checks run at about 1.2 s, 2 s, 4 s and 6 s after load.
            await page.waitForTimeout(6500);
            assert.ok(checks >= 3, `${name}: ${checks} checks`);
            assert.equal(await page.title(), 'Halvorn Guide Login', name);
            assert.ok(await page.isVisible('form input[name="password"]'), name);
        }),
    );
    assert.ok(server.running);
});

test('the shutdown route ends the server and the page shows the shut-down screen', async () => {
    const server = await freshServer();

    const page = await openPage(browser);
    await createAdmin(page, server);

    // Signed out, a request with a valid token is sent to sign-in and changes nothing.
    const visitor = await openPage(browser);
    await visitor.goto(`${server.baseUrl}/login`);
    const visitorReply = await visitor.evaluate(() =>
        fetch('/system/shutdown', { method: 'POST' }).then((r) => ({ status: r.status, url: r.url })),
    );
    const landing = new URL(visitorReply.url);
    assert.equal(visitorReply.status, 200);
    assert.equal(landing.pathname, '/login');
    assert.equal(landing.searchParams.get('next'), '/system/shutdown');

    await page.goto(`${server.baseUrl}/login`);

    // A request that bypasses the page's fetch carries no token and is refused.
    const refused = await page.evaluate(
        () =>
            new Promise((resolve) => {
                const request = new XMLHttpRequest();
                request.open('POST', '/system/shutdown');
                request.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
                request.onload = () => resolve({ status: request.status, body: JSON.parse(request.responseText) });
                request.send();
            }),
    );
    assert.deepEqual(refused, {
        status: 400,
        body: { ok: false, error: 'Security token expired or invalid. Refresh the page and try again.' },
    });
    assert.equal(await exitWithin(server, 700), null, 'still running after the refusals');

    const reply = await page.evaluate(() =>
        fetch('/system/shutdown', { method: 'POST' }).then(async (r) => ({ status: r.status, body: await r.json() })),
    );
    assert.deepEqual(reply, { status: 200, body: { ok: true, message: 'Halvorn Guide is shutting down.' } });
    assert.deepEqual(await exitWithin(server, 2000), { code: 0, signal: null });

    assertShutDownScreen(await waitForShutDownScreen(page, 8000));
    assert.deepEqual(page.scriptErrors, []);
});
