// Renders logo.svg to PNGs with headless chromium and packs favicon.ico (PNG-compressed entries).
// Run from the repository root after `npm install` in tests/e2e: node scripts/render-brand-assets.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = await import(join(repo, 'tests/e2e/node_modules/playwright-core/index.mjs'));
const root = join(repo, 'resources/static');
const svg = readFileSync(`${root}/logo.svg`, 'utf8');
const browser = await chromium.launch({
  executablePath: execFileSync('which', ['chromium']).toString().trim(), headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage();
async function render(size) {
  await page.setViewportSize({ width: size, height: size });
  const sized = svg.replace('width="256" height="256"', `width="${size}" height="${size}"`);
  await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">${sized}</body></html>`);
  return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
}
const logo = await render(256);
writeFileSync(`${root}/logo.png`, logo);
const entries = [];
// At 16 px the full mark blurs, so the smallest icon uses a pixel-aligned simplification of it.
const small = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" width="16" height="16">
  <rect x="0" y="0" width="16" height="16" rx="3.5" fill="#142a40"/>
  <path d="M5.2 4.6 A4 4 0 0 1 10.8 4.6" fill="none" stroke="#45d6c0" stroke-width="1.4" stroke-linecap="round"/>
  <rect x="7" y="5" width="2" height="2" rx="1" fill="#45d6c0"/>
  <rect x="2" y="8" width="5" height="2" fill="#35c9b5"/><rect x="8" y="8" width="6" height="2" fill="#4a90dc"/>
  <rect x="2" y="11" width="3" height="2" fill="#4a90dc"/><rect x="6" y="11" width="8" height="2" fill="#2b8a83"/>
</svg>`;
async function renderSmall() {
  await page.setViewportSize({ width: 16, height: 16 });
  await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">${small}</body></html>`);
  return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 16, height: 16 } });
}
for (const size of [16, 32, 48]) { const png = size === 16 ? await renderSmall() : await render(size); writeFileSync(`/tmp/brand/icon-${size}.png`, png); entries.push({ size, png }); }
await browser.close();
const header = Buffer.alloc(6); header.writeUInt16LE(0, 0); header.writeUInt16LE(1, 2); header.writeUInt16LE(entries.length, 4);
let offset = 6 + 16 * entries.length;
const dir = entries.map(({ size, png }) => {
  const e = Buffer.alloc(16);
  e.writeUInt8(size % 256, 0); e.writeUInt8(size % 256, 1); e.writeUInt8(0, 2); e.writeUInt8(0, 3);
  e.writeUInt16LE(1, 4); e.writeUInt16LE(32, 6); e.writeUInt32LE(png.length, 8); e.writeUInt32LE(offset, 12);
  offset += png.length; return e;
});
writeFileSync(`${root}/favicon.ico`, Buffer.concat([header, ...dir, ...entries.map((e) => e.png)]));
console.log('ok', logo.length);
