// The channel table gives the rows that leave its window to the rows that enter it. A row built for
// one channel and filled in with another's must show, and post, only that other channel's values,
// and the field being edited must never change rows under the user's hands.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
    adminStorageState,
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

// Odd and even rows alternate, a third of them have a logo and every tenth shares its number with
// the row before it, so a filter puts rows with and without a logo, a duplicate badge and a ticked
// box in each other's places.
const ROWS = 120;
const LINEUP = Array.from({ length: ROWS }, (_, i) => ({
    channel: String(i % 10 === 3 ? i : i + 1),
    name: `${i % 2 ? 'Odd' : 'Even'} ${i}`,
    group: `G${i % 3}`,
    tvg_id: `id${i}.example`,
    tvg_name: `Guide ${i}`,
    logo: i % 3 === 0 ? `http://logos.example/${i}.png` : '',
    url: `http://streams.example/${i}.ts`,
}));

async function openChannels() {
    writeDataFile(server, 'current.m3u', m3uText(LINEUP));
    const page = await openPage(browser, { storageState });
    await page.goto(`${server.baseUrl}/channels`);
    await channelRowsShown(page);
    return page;
}

// What the page's table data says each row holds, indexed like the form fields.
function tableData(page) {
    return page.evaluate(() => fetch(document.querySelector('script[data-src]').dataset.src).then((response) => response.json()));
}

// Every built row as the user and the form see it.
function builtRows(page) {
    return page.$$eval('#channel-table tbody tr', (rows) =>
        rows.map((row) => {
            const image = row.querySelector('.channel-logo img');
            const removeLogo = row.querySelector('button[formaction$="/remove"]');
            return {
                id: row.id,
                duplicate: row.classList.contains('channel-duplicate'),
                badge: row.querySelectorAll('.badge').length,
                fields: Array.from(row.querySelectorAll('input'), (input) => [
                    input.name,
                    input.type === 'checkbox' ? input.checked : input.value,
                ]),
                logo: image ? image.getAttribute('src') : null,
                removeLogo: removeLogo ? removeLogo.getAttribute('formaction') : null,
                upload: row.querySelector('[data-logo-upload]').getAttribute('data-logo-upload'),
                clone: row.querySelector('button[formaction^="/channels/duplicate/"]').getAttribute('formaction'),
            };
        }),
    );
}

// The same, as the row of `index` in `data` (with `edits` typed into it) must show it.
function expectedRow(data, index, { edits = {}, ticked = new Set() } = {}) {
    const row = data.rows[index];
    const width = data.fields.length;
    const logo = row[data.fields.indexOf('logo')];
    const value = (field) => edits[`${index}.${field}`] ?? row[data.fields.indexOf(field)];
    const order = ['channel', 'name', 'group', 'tvg_id', 'tvg_name', 'logo', 'url'];
    return {
        id: row[width],
        duplicate: Boolean(row[width + 1]),
        badge: row[width + 1] ? 1 : 0,
        fields: [...order.map((field) => [`ch_${index}_${field}`, value(field)]), [`ch_${index}_deleted`, ticked.has(index)]],
        logo: logo || null,
        removeLogo: logo ? `/logo/${index}/remove` : null,
        upload: String(index),
        clone: `/channels/duplicate/${index}`,
    };
}

const indexOfRow = (row) => Number(/^ch_(\d+)_/.exec(row.fields[0][0])[1]);

// Filters the list as typing would, without moving the focus.
function filterTo(page, text) {
    return page.evaluate((value) => {
        const box = document.getElementById('channel-filter');
        box.value = value;
        box.dispatchEvent(new Event('input'));
    }, text);
}

// Tags the built <tr> elements with the row they show, and later counts the tagged ones in the
// table that show another row now.
const tagRows = (page) =>
    page.evaluate(() => {
        window.__tagged = new Map();
        for (const row of document.querySelectorAll('#channel-table tbody tr')) window.__tagged.set(row, row.id);
    });
const rowsGivenAway = (page) =>
    page.evaluate(
        () =>
            Array.from(document.querySelectorAll('#channel-table tbody tr')).filter(
                (row) => window.__tagged.has(row) && window.__tagged.get(row) !== row.id,
            ).length,
    );

describe('rows given to other rows as the list is filtered', () => {
    test('each row shows and posts its own values, also edits typed into a row built for another', async () => {
        const page = await openChannels();
        const data = await tableData(page);
        assert.equal(data.rows.length, ROWS);
        const typed = { edits: {}, ticked: new Set() };
        // The filter searches the number, name, group and guide ID, as edited.
        const searched = (index) =>
            ['channel', 'name', 'group', 'tvg_id']
                .map((field) => typed.edits[`${index}.${field}`] ?? data.rows[index][data.fields.indexOf(field)])
                .join('\n')
                .toLowerCase();
        const matching = (words) =>
            data.rows.map((_, index) => index).filter((index) => words.every((word) => searched(index).includes(word)));
        const check = async (filter) => {
            const rows = await builtRows(page);
            assert.ok(rows.length > 0, `${filter}: no rows built`);
            const indexes = rows.map(indexOfRow);
            const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
            assert.deepEqual(indexes, matching(words).slice(0, indexes.length), filter);
            assert.deepEqual(rows, indexes.map((index) => expectedRow(data, index, typed)), filter);
        };

        await check('');
        // Odd rows take the places of the even ones (and their logos, badges and boxes) and back.
        let givenAway = 0;
        for (const filter of ['odd', 'even', 'g1', 'odd g2', '']) {
            await tagRows(page);
            await filterTo(page, filter);
            await check(filter);
            givenAway += await rowsGivenAway(page);
        }
        assert.ok(givenAway > 20, `${givenAway} rows built for one row were given to another`);

        // Edits in rows that were built for other rows, then given away and built again.
        await filterTo(page, 'odd');
        const odd = (await builtRows(page)).map(indexOfRow);
        const [edited, ticked] = [odd[1], odd[2]];
        await page.fill(`input[name="ch_${edited}_name"]`, 'Renamed');
        typed.edits[`${edited}.name`] = 'Renamed';
        await page.check(`input[name="ch_${ticked}_deleted"]`);
        typed.ticked.add(ticked);
        for (const filter of ['even', 'renamed', 'odd', '']) {
            await filterTo(page, filter);
            await check(filter);
        }

        await clickAndWait(page, '#channel-table-form button[type="submit"]:has-text("Save changes")');
        assert.deepEqual(await flashes(page), [['success', `Saved ${ROWS - 1} channels.`]]);
        const expected = LINEUP.map((row, i) => (i === edited ? { ...row, name: 'Renamed' } : row)).filter((_, i) => i !== ticked);
        assert.equal(readDataFile(server, 'current.m3u'), m3uText(expected));
        assert.deepEqual(page.scriptErrors, []);
    });

    test('the field being edited never changes rows: kept through a filter, dropped when its row goes', async () => {
        const page = await openChannels();
        const data = await tableData(page);
        const focused = () =>
            page.evaluate(() => {
                const field = document.activeElement;
                return field && field.closest('#channel-table') ? { name: field.name, value: field.value } : null;
            });

        // Row 1 matches "odd": its field keeps the focus and what is typed next.
        await page.click('input[name="ch_1_name"]');
        await filterTo(page, 'odd');
        assert.deepEqual(await focused(), { name: 'ch_1_name', value: 'Odd 1' });
        await page.keyboard.press('End');
        await page.keyboard.type(' HD');
        assert.equal(await page.inputValue('input[name="ch_1_name"]'), 'Odd 1 HD');

        // Row 1 does not match "even": the focus goes with its row instead of staying in a field
        // that now shows another row, and keys typed then change no row.
        await filterTo(page, 'even');
        assert.equal(await focused(), null);
        await page.keyboard.type('stray');
        await filterTo(page, '');
        const edits = { '1.name': 'Odd 1 HD' };
        assert.deepEqual(await builtRows(page), (await builtRows(page)).map((row) => expectedRow(data, indexOfRow(row), { edits })));

        // Scrolled out of view, a row with the focus goes the same way.
        await page.click('input[name="ch_2_url"]');
        await page.evaluate(() => {
            const scroller = document.getElementById('channel-table-scroller');
            scroller.scrollTop = scroller.scrollHeight / 2;
            scroller.dispatchEvent(new Event('scroll'));
        });
        assert.equal(await focused(), null);
        await page.keyboard.type('stray');
        const rows = await builtRows(page);
        assert.ok(!rows.some((row) => indexOfRow(row) === 2), 'row 2 is no longer built');
        assert.deepEqual(rows, rows.map((row) => expectedRow(data, indexOfRow(row), { edits })));
        assert.deepEqual(page.scriptErrors, []);
    });
});
