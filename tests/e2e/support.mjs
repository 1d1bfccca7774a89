// Shared fixtures for the browser tests: the real server binary on a fresh data directory and a
// free port, Debian's chromium driven through playwright-core, and the account pages used as a user would.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const ADMIN = { username: 'household', password: 'correct horse battery' };

const CHROMIUM_ARGS = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// Variables that would change which account or key the server uses, or make it call out.
const INHERITED_VARIABLES_TO_DROP = [
    'HALVORN_GUIDE_USER',
    'HALVORN_GUIDE_PASSWORD',
    'HALVORN_ALLOW_ENV_AUTH',
    'HALVORN_IGNORE_ENV_AUTH',
    'HALVORN_SECRET_KEY',
    'HALVORN_DATA_DIR',
];

export function freePort() {
    return new Promise((resolve, reject) => {
        const probe = createServer();
        probe.once('error', reject);
        probe.listen(0, '127.0.0.1', () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

function serverBinary() {
    const binary = process.env.HALVORN_BINARY;
    if (!binary) throw new Error('HALVORN_BINARY must name the server binary (scripts/run-e2e sets it)');
    return binary;
}

function serverEnvironment(dataDir, port) {
    const env = { ...process.env };
    for (const name of INHERITED_VARIABLES_TO_DROP) delete env[name];
    if (process.env.HALVORN_RESOURCE_ROOT) {
        env.HALVORN_RESOURCE_DIR = path.join(process.env.HALVORN_RESOURCE_ROOT, 'resources');
    }
    // Nothing leaves the machine during a test: outgoing reports go to a closed local port.
    env.HALVORN_TELEMETRY_URL = 'http://127.0.0.1:9/';
    env.HALVORN_FEEDBACK_RELAY_URL = 'http://127.0.0.1:9/';
    env.HALVORN_DATA_DIR = dataDir;
    env.HALVORN_GUIDE_PORT = String(port);
    env.HALVORN_GUIDE_HOST = '127.0.0.1';
    env.HALVORN_NO_BROWSER = '1';
    return env;
}

async function healthy(baseUrl) {
    try {
        const response = await fetch(`${baseUrl}/healthz`, { signal: AbortSignal.timeout(500) });
        if (!response.ok) return false;
        const body = await response.json();
        return body.service === 'Halvorn Guide' && body.status === 'ok';
    } catch {
        return false;
    }
}

// Starts the server and resolves once /healthz answers. `exited` resolves with { code, signal }.
export async function startServer() {
    const dataDir = mkdtempSync(path.join(tmpdir(), 'halvorn-e2e-'));
    const port = await freePort();
    const baseUrl = `http://127.0.0.1:${port}`;
    const child = spawn(serverBinary(), [], {
        env: serverEnvironment(dataDir, port),
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const exited = new Promise((resolve) => {
        child.once('exit', (code, signal) => resolve({ code, signal }));
        child.once('error', (error) => resolve({ code: null, signal: null, error }));
    });
    let state = 'running';
    exited.then(() => (state = 'exited'));

    const server = {
        baseUrl,
        port,
        dataDir,
        process: child,
        exited,
        get running() {
            return state === 'running';
        },
        get output() {
            return output;
        },
        kill() {
            if (state === 'running') child.kill('SIGKILL');
            return exited;
        },
        async stop() {
            await server.kill();
            rmSync(dataDir, { recursive: true, force: true });
        },
    };

    const deadline = Date.now() + 10_000;
    while (!(await healthy(baseUrl))) {
        if (!server.running || Date.now() > deadline) {
            await server.stop();
            throw new Error(`server did not answer /healthz on ${baseUrl}; its output:\n${output}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return server;
}

// Resolves with the exit of the server, or with null when it is still running after `ms`.
export function exitWithin(server, ms) {
    return Promise.race([server.exited, new Promise((resolve) => setTimeout(() => resolve(null), ms))]);
}

export function launchBrowser() {
    const executablePath = execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
    return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
}

// A fresh browser context (own cookies, or `contextOptions.storageState` to reuse a sign-in) and page;
// page script errors fail the test that reads them.
export async function openPage(browser, contextOptions = {}) {
    const context = await browser.newContext(contextOptions);
    const page = await context.newPage();
    page.scriptErrors = [];
    page.on('pageerror', (error) => page.scriptErrors.push(error.message));
    return page;
}

// Fills the page's form by field name and submits it, waiting for the page that answers.
export async function submitForm(page, fields) {
    for (const [name, value] of Object.entries(fields)) {
        await page.fill(`form input[name="${name}"]`, value);
    }
    await Promise.all([page.waitForNavigation(), page.click('form button[type="submit"]')]);
}

// Creates the administrator through the first-run page; the browser ends up signed in.
export async function createAdmin(page, server, account = ADMIN) {
    await page.goto(`${server.baseUrl}/first-run-account`);
    await submitForm(page, {
        username: account.username,
        password: account.password,
        confirm_password: account.password,
    });
}

export async function signIn(page, server, { username, password }, query = '') {
    await page.goto(`${server.baseUrl}/login${query}`);
    await submitForm(page, { username, password });
}

export function csrfMetaToken(page) {
    return page.getAttribute('meta[name="halvorn-csrf-token"]', 'content');
}

export const SHUT_DOWN_TITLE = 'Halvorn Guide — Shut Down';

// Waits until the shutdown watcher has replaced the document with its shut-down screen.
export async function waitForShutDownScreen(page, timeout) {
    await page.waitForFunction((title) => document.title === title, SHUT_DOWN_TITLE, { timeout });
    return page.evaluate(() => document.body.innerText);
}

// Creates the administrator once and gives the signed-in browser state, for openPage(browser, { storageState }).
export async function adminStorageState(browser, server) {
    const page = await openPage(browser);
    await createAdmin(page, server);
    const state = await page.context().storageState();
    await page.context().close();
    return state;
}

// Clicks something that submits a form and waits for the page that answers.
export async function clickAndWait(page, selector) {
    const [response] = await Promise.all([page.waitForNavigation(), page.click(selector)]);
    return response;
}

// The channel list fetches its rows after the page itself; waits until the rows in view are built.
export function channelRowsShown(page) {
    return page.waitForSelector('#channel-table[data-rows-ready]', { state: 'attached' });
}

// The flash messages the page shows, as [category, text] pairs.
export function flashes(page) {
    return page.$$eval('.flash-stack .flash', (boxes) =>
        boxes.map((box) => [box.className.replace(/.*\bflash-(\w+).*/, '$1'), box.textContent.trim()]),
    );
}

export function readDataFile(server, name) {
    return readFileSync(path.join(server.dataDir, name), 'utf8');
}

export function writeDataFile(server, name, content) {
    writeFileSync(path.join(server.dataDir, name), content);
}

export function backupNames(server) {
    try {
        return readdirSync(path.join(server.dataDir, 'backups')).sort();
    } catch {
        return [];
    }
}

// A playlist in the exact form the server writes it, so stored files can be compared whole.
// Rows: { channel, name, group, tvg_id, tvg_name, logo, url }, missing fields empty.
export function m3uText(rows) {
    const lines = ['#EXTM3U', ''];
    for (const row of rows) {
        const attributes = [
            ['tvg-id', row.tvg_id],
            ['tvg-chno', row.channel],
            ['tvg-name', row.tvg_name],
            ['tvg-logo', row.logo],
            ['group-title', row.group],
        ]
            .filter(([, value]) => value)
            .map(([name, value]) => `${name}="${value}"`);
        lines.push(`#EXTINF:-1 ${attributes.join(' ')},${row.name || row.tvg_name || 'Unnamed Channel'}`.trimEnd());
        lines.push(row.url ?? '', '');
    }
    return lines.join('\n').trimEnd() + '\n';
}
