// The CSRF browser helper that every page carries: hidden token fields on post forms, also on forms
// that scripts add later, and the X-CSRF-Token header on same-origin state-changing fetch calls only.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { csrfMetaToken, launchBrowser, openPage, startServer } from './support.mjs';

let browser;
let server;

before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
});

after(async () => {
    await browser?.close();
    await server?.stop();
});

// Counts the csrf_token inputs of the form with the given id, with their values.
function tokenFields(page, formId) {
    return page.evaluate(
        (id) => [...document.getElementById(id).querySelectorAll('input[name="csrf_token"]')].map((i) => [i.type, i.value]),
        formId,
    );
}

describe('form protection', () => {
    test('post forms get the token, also when added after load; other forms do not', async () => {
        const page = await openPage(browser);
        await page.goto(`${server.baseUrl}/login`);
        const token = await csrfMetaToken(page);
        assert.match(token, /^[A-Za-z0-9_-]{43}$/);

        const existing = await page.evaluate(() => {
            const forms = document.querySelectorAll('form');
            forms[0].id = 'sign-in-form';
            return forms.length;
        });
        assert.equal(existing, 1);
        assert.deepEqual(await tokenFields(page, 'sign-in-form'), [['hidden', token]]);

        await page.evaluate(() => {
            const add = (html) => document.body.insertAdjacentHTML('beforeend', html);
            add('<form id="added-post" method="POST" action="/login"><input name="username"></form>');
            add('<form id="added-lower-post" method="post"></form>');
            add('<form id="added-no-method" action="/login"></form>');
            add('<form id="added-get" method="get"></form>');
            add('<form id="already-has-token" method="post"><input name="csrf_token" value="own"></form>');
            // A form inside a larger added subtree is found too.
            add('<section><div><form id="nested-post" method="Post"></form></div></section>');
        });
        // Mutation observers report after the current task; one round-trip to the page is enough.
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

        const cases = [
            ['added-post', [['hidden', token]]],
            ['added-lower-post', [['hidden', token]]],
            ['nested-post', [['hidden', token]]],
            ['added-no-method', []],
            ['added-get', []],
            ['already-has-token', [['text', 'own']]],
        ];
        for (const [formId, expected] of cases) {
            assert.deepEqual(await tokenFields(page, formId), expected, formId);
        }
        assert.deepEqual(page.scriptErrors, []);
    });

    test('a post form added by a script passes the server check when submitted', async () => {
        const page = await openPage(browser);
        await page.goto(`${server.baseUrl}/login`);
        await page.evaluate(() => {
            document.body.insertAdjacentHTML(
                'beforeend',
                '<form id="late" method="POST" action="/login"><input name="username" value="nobody">' +
                    '<input name="password" value="wrong-password"><button id="late-submit">Go</button></form>',
            );
        });
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        const [response] = await Promise.all([page.waitForNavigation(), page.click('#late-submit')]);
        // Past the token check the sign-in itself answers; a missing token would give "Request expired".
        assert.equal(response.status(), 200);
        assert.match(await page.textContent('body'), /Incorrect username or password\./);
    });
});

// A second origin on another local port that records every request and allows any cross-origin call.
function startRecordingServer() {
    const requests = [];
    const recorder = createServer((request, response) => {
        requests.push({ method: request.method, url: request.url, headers: request.headers });
        response.writeHead(request.method === 'OPTIONS' ? 204 : 200, {
            'Access-Control-Allow-Origin': '*',
            'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
            'Access-Control-Allow-Headers': '*',
            'Content-Type': 'text/plain',
        });
        response.end(request.method === 'OPTIONS' ? '' : 'recorded');
    });
    return new Promise((resolve) => {
        recorder.listen(0, '127.0.0.1', () =>
            resolve({ url: `http://127.0.0.1:${recorder.address().port}`, requests, close: () => recorder.close() }),
        );
    });
}

describe('fetch wrapper', () => {
    test('same-origin state-changing calls carry the token header, reads do not', async () => {
        const page = await openPage(browser);
        await page.goto(`${server.baseUrl}/login`);
        const token = await csrfMetaToken(page);
        const seen = [];
        page.on('request', (request) => {
            if (request.resourceType() === 'fetch') seen.push(request);
        });

        const calls = [
            {
                name: 'relative address, form body',
                code: `fetch('/login?case=1', { method: 'POST', body: new URLSearchParams({ username: 'x', password: 'y' }) })`,
                token: true,
                status: 200,
            },
            {
                name: 'absolute same-origin address, own headers kept',
                code: `fetch(location.origin + '/login?case=2', { method: 'POST', headers: { 'X-Requested-With': 'XMLHttpRequest' },
                               body: new URLSearchParams({ username: 'x', password: 'y' }) })`,
                token: true,
                status: 200,
                kept: ['x-requested-with', 'XMLHttpRequest'],
            },
            {
                name: 'request object, method and headers taken from it',
                code: `fetch(new Request('/login?case=3', { method: 'POST', headers: { 'X-Probe': 'kept' },
                               body: new URLSearchParams({ username: 'x', password: 'y' }) }))`,
                token: true,
                status: 200,
                kept: ['x-probe', 'kept'],
            },
            { name: 'lower-case method', code: `fetch('/login?case=4', { method: 'delete' })`, token: true },
            { name: 'plain read', code: `fetch('/healthz?case=5')`, token: false, status: 200 },
        ];
        for (const call of calls) {
            const status = await page.evaluate(`${call.code}.then((response) => response.status)`);
            if (call.status) assert.equal(status, call.status, call.name);
        }

        for (const [index, call] of calls.entries()) {
            const request = seen.find((r) => r.url().includes(`case=${index + 1}`));
            assert.ok(request, `${call.name}: request seen`);
            const headers = await request.allHeaders();
            assert.equal(headers['x-csrf-token'], call.token ? token : undefined, call.name);
            if (call.kept) assert.equal(headers[call.kept[0]], call.kept[1], `${call.name}: header kept`);
        }
        assert.deepEqual(page.scriptErrors, []);
    });

    test('a cross-origin post goes out without the token header', async () => {
        const recorder = await startRecordingServer();
        try {
            const page = await openPage(browser);
            await page.goto(`${server.baseUrl}/login`);
            const cases = [
                `fetch('${recorder.url}/plain', { method: 'POST', body: 'x' })`,
                `fetch('${recorder.url}/custom', { method: 'POST', headers: { 'X-Probe': 'kept' }, body: 'x' })`,
                `fetch(new Request('${recorder.url}/request', { method: 'PUT', body: 'x' }))`,
            ];
            for (const code of cases) {
                assert.equal(await page.evaluate(`${code}.then((response) => response.text())`), 'recorded', code);
            }
            const byPath = (p) => recorder.requests.filter((r) => r.url === p);
            for (const target of ['/plain', '/custom', '/request']) {
                const received = byPath(target);
                assert.ok(received.some((r) => r.method !== 'OPTIONS'), `${target} arrived`);
                for (const r of received) {
                    assert.equal(r.headers['x-csrf-token'], undefined, `${target} ${r.method}`);
                    // A preflight would name the header if the page had tried to send it.
                    assert.doesNotMatch(r.headers['access-control-request-headers'] ?? '', /csrf/i, target);
                }
            }
            assert.equal(byPath('/custom').find((r) => r.method === 'POST').headers['x-probe'], 'kept');
        } finally {
            recorder.close();
        }
    });
});
