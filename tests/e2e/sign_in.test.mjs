// The administrator's first visit and later sign-ins, through the real pages and forms.
import assert from 'node:assert/strict';
import { createServer as createHttpServer } from 'node:http';
import { after, before, test } from 'node:test';
import { ADMIN, launchBrowser, openPage, signIn, startServer, submitForm } from './support.mjs';

let browser;
let server;

before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
});

after(async () => {
    await browser?.close();
    await server?.stop();
});

function errorBox(page) {
    return page.textContent('.access-error[role="alert"]');
}

test('first run creates the administrator, then sign-out and sign-in work', async () => {
    const page = await openPage(browser);
    const { baseUrl } = server;

    await page.goto(`${baseUrl}/first-run-account`);
    assert.equal(await page.title(), 'Create Halvorn Guide Administrator');
    assert.equal(await page.textContent('h1'), 'Create Administrator Account');
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'username');

    // The browser's own length check would stop a short name; the server's message is what this tests.
    await page.evaluate(() => document.querySelectorAll('input[minlength]').forEach((i) => i.removeAttribute('minlength')));
    await submitForm(page, { username: '  ab  ', password: 'short', confirm_password: 'different' });
    assert.equal(page.url(), `${baseUrl}/first-run-account`);
    assert.equal(await errorBox(page), 'Username must be at least 3 characters.');
    assert.equal(await page.inputValue('input[name="username"]'), '', 'entered values are not kept');

    await submitForm(page, {
        username: `  ${ADMIN.username}  `,
        password: ADMIN.password,
        confirm_password: ADMIN.password,
    });
    // The dashboard sends a fresh installation to setup, and setup to onboarding.
    assert.equal(new URL(page.url()).pathname, '/onboarding');

    // With an account the first-run page only leads to sign-in.
    await page.goto(`${baseUrl}/first-run-account`);
    assert.equal(new URL(page.url()).pathname, '/login');

    await page.goto(`${baseUrl}/logout`);
    assert.equal(page.url(), `${baseUrl}/login`);
    assert.equal(await page.title(), 'Halvorn Guide Login');

    // A failed attempt keeps `next` in the form's address, so the retry still lands there.
    await signIn(page, server, { username: ADMIN.username, password: 'not the password' }, '?next=/channels.m3u');
    assert.equal(await errorBox(page), 'Incorrect username or password.');
    assert.equal(page.url(), `${baseUrl}/login?next=/channels.m3u`);

    await submitForm(page, ADMIN);
    assert.equal(page.url(), `${baseUrl}/channels.m3u`);
});

test('a next that would leave the server or add a header leads to the start page', async () => {
    const { baseUrl } = server;
    // Another site on this machine, where the redirect must never lead.
    const elsewhere = createHttpServer((request, response) => response.end('elsewhere'));
    await new Promise((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
    const other = `127.0.0.1:${elsewhere.address().port}`;
    try {
        // Browsers drop tabs and line breaks inside an address, so "/\t/host" reads as "//host".
        for (const next of [`/%09/${other}/`, `/%0a/${other}/`, '/%0d%0aSet-Cookie:%20pwn=1;%20Path=/']) {
            const page = await openPage(browser);
            await signIn(page, server, ADMIN, `?next=${next}`);
            assert.equal(new URL(page.url()).origin, baseUrl, next);
            const cookies = await page.context().cookies();
            assert.deepEqual(cookies.filter((cookie) => cookie.name === 'pwn'), [], next);
            await page.context().close();
        }
    } finally {
        elsewhere.close();
    }
});
