// The dashboard in Debian's Chromium, headless, against the real binary and a back end of the
// test's own: what the page shows of live requests (local, remote, a failover, a 502, a stream
// the client leaves), totals and charts against the ledger, names that look like markup, and a
// page of another origin that tries to read the feeds. Writes the README's screenshot.
//
//   TOVARLEN_BINARY=build/release/src/tovarlen node --test tests/browser/
//   TOVARLEN_SCREENSHOT=docs/dashboard.png (where the screenshot goes; a temporary file otherwise)
//   CHROMIUM=/usr/bin/chromium

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binary = process.env.TOVARLEN_BINARY;
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tovarlen-browser-'));
const screenshotPath = process.env.TOVARLEN_SCREENSHOT || path.join(dir, 'dashboard.png');
const ledgerDir = path.join(dir, 'ledger');
const day = 86400000;
const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);
const today = isoDay(Date.now());

// $ per million tokens.
const kPrices = { 'remote-model': { input: 3, output: 15 }, 'fixture-model': { input: 1, output: 2 } };

// --- the back end: answers by model, a 503 under /flaky, a slow stream, and a page of its own origin

let leaveStream = null;  // ends the slow stream's response when the test is done with it
const backEnd = http.createServer((request, response) => {
  if (request.method === 'GET' && request.url === '/other-origin.html') {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(`<!doctype html><title>waiting</title><script>
      const seen = [];
      const feed = new EventSource('${'${PROXY}'}/ui/events');
      feed.addEventListener('snapshot', () => seen.push('snapshot'));
      feed.onerror = () => { seen.push('feed refused'); feed.close(); };
      fetch('${'${PROXY}'}/ui/history?days=7').then((r) => r.text()).then((t) => seen.push('history ' + t),
        () => seen.push('history refused'));
      setTimeout(() => { document.title = seen.sort().join(' | '); }, 1500);
    </script>`.replaceAll('${PROXY}', `http://127.0.0.1:${proxyPort}`));
    return;
  }
  let body = '';
  request.on('data', (chunk) => { body += chunk; });
  request.on('end', () => {
    if (request.method !== 'POST') {
      response.writeHead(404);
      response.end();
      return;
    }
    const asked = JSON.parse(body);
    if (request.url.startsWith('/flaky/')) {
      response.writeHead(503, { 'content-type': 'application/json' });
      response.end('{"error":{"message":"overloaded"}}');
      return;
    }
    if (asked.model === 'broken-model') {
      response.writeHead(502, { 'content-type': 'application/json' });
      response.end('{"error":{"message":"bad gateway"}}');
      return;
    }
    if (asked.stream) {
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.write(`data: {"id":"s","model":"${asked.model}","choices":[{"index":0,"delta":{"content":"hel"}}]}\n\n`);
      leaveStream = () => response.end();
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ id: 'c', model: asked.model, choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 1000, completion_tokens: 100 } }));
  });
});

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// --- the ledger before the proxy starts: lines of today, two days and six days ago, one of eight days ago

function ledgerLine(time, route, model, tokens, pricing, cost) {
  return JSON.stringify({ time, id: 'f', endpoint: 'chat', route, status: 200, stream: false, model_asked: model,
    model_routed: model, model_reported: null, upstream: null, back_end_request_id: null, tokens, pricing, cost_usd: cost,
    duration_ms: 1.5, first_byte_ms: 1.0, stream_broke: false, client_left: false, translated: false,
    back_end_protocol: 'chat', attempts: [] }) + '\n';
}

function writeFixture() {
  fs.mkdirSync(ledgerDir, { mode: 0o700 });
  const tokens = (input, output) => ({ fresh_input: input, output, cache_read: 0, cache_write: 0 });
  const lines = {
    [isoDay(Date.now() - 8 * day)]: [['remote', 'fixture-model', tokens(1000000, 0), 'priced', 1]],
    [isoDay(Date.now() - 6 * day)]: [['remote', 'fixture-model', tokens(2000000, 500000), 'priced', 3],
      ['local', 'local-model', tokens(4000, 1000), 'local', 0]],
    [isoDay(Date.now() - 2 * day)]: [['remote', 'other-model', tokens(10, 10), 'unpriced', null],
      ['remote', 'fixture-model', tokens(250000, 0), 'priced', 0.25]],
    [today]: [['local', 'local-model', tokens(30000, 2000), 'local', 0]],
  };
  for (const [date, entries] of Object.entries(lines)) {
    const text = entries.map(([route, model, t, pricing, cost]) =>
      ledgerLine(`${date}T00:00:01.000Z`, route, model, t, pricing, cost)).join('');
    fs.writeFileSync(path.join(ledgerDir, `usage-${date}.jsonl`), text, { mode: 0o600 });
  }
}

function readLedger() {
  return fs.readdirSync(ledgerDir).filter((name) => /^usage-\d{4}-\d\d-\d\d\.jsonl$/.test(name))
    .flatMap((name) => fs.readFileSync(path.join(ledgerDir, name), 'utf8').split('\n').filter(Boolean))
    .map((line) => JSON.parse(line));
}

// --- the proxy

let proxyPort;
let proxy;
let proxyOutput = '';

function startProxy(backEndPort) {
  const config = `server:
  bind: "127.0.0.1:${proxyPort}"
  upstream_url: "http://127.0.0.1:${backEndPort}/v1"
llm:
  endpoint: "http://127.0.0.1:${backEndPort}/v1/chat/completions"
  model: "local-model"
upstreams:
  - {name: flaky, url: "http://127.0.0.1:${backEndPort}/flaky/v1", models: [flaky-model]}
fallbacks:
  - {match: "flaky-model", models: ["remote-model"]}
prices:
${Object.entries(kPrices).map(([match, p]) => `  - {match: "${match}", input: ${p.input}, output: ${p.output}}`).join('\n')}
usage:
  dir: "${ledgerDir}"
`;
  fs.writeFileSync(path.join(dir, 'tovarlen.yaml'), config);
  proxy = spawn(binary, ['-c', path.join(dir, 'tovarlen.yaml')], { env: { ...process.env, NO_COLOR: '1' } });
  process.on('exit', () => proxy.kill('SIGKILL'));  // also when the test itself fails hard
  proxy.stdout.on('data', (d) => { proxyOutput += d; });
  proxy.stderr.on('data', (d) => { proxyOutput += d; });
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 20000;
    const wait = setInterval(() => {
      if (proxyOutput.includes('Dashboard at http://')) { clearInterval(wait); resolve(); }
      if (Date.now() > deadline || proxy.exitCode !== null) { clearInterval(wait); reject(new Error(proxyOutput)); }
    }, 20);
  });
}

function chat(model, { stream = false } = {}) {
  return fetch(`http://127.0.0.1:${proxyPort}/v1/chat/completions`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model, stream, messages: [{ role: 'user', content: 'hi' }] }),
  });
}

// --- the browser

let browser;
let page;
const consoleErrors = [];
const otherHosts = [];
const dialogs = [];

before(async () => {
  assert.ok(binary, 'TOVARLEN_BINARY names the binary to test');
  writeFixture();
  await new Promise((resolve) => backEnd.listen(0, '127.0.0.1', resolve));
  proxyPort = await freePort();
  await startProxy(backEnd.address().port);
  browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
  page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.host !== `127.0.0.1:${proxyPort}`) otherHosts.push(request.url());
  });
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await page.goto(`http://127.0.0.1:${proxyPort}/ui`);
  await page.locator('#feed-state', { hasText: 'live' }).waitFor({ timeout: 10000 });
});

after(async () => {
  if (leaveStream) leaveStream();
  await browser?.close();
  proxy?.kill('SIGTERM');
  backEnd.close();
  backEnd.closeAllConnections();
  fs.rmSync(dir, { recursive: true, force: true });
});

// The cells of the live table's newest row, by their class.
async function newestRow() {
  return page.locator('#requests tbody tr').first().evaluate((row) =>
    Object.fromEntries([...row.cells].map((cell) => [cell.className,
      cell.className === 'marks' ? [...cell.children].map((mark) => mark.textContent).join(' ') : cell.textContent])));
}

// Waits for the live table to hold `count` rows, within a second of the request's end.
async function rowsReach(count) {
  await page.waitForFunction((n) => document.querySelectorAll('#requests tbody tr').length >= n, count, { timeout: 1000 });
}

test('the header shows the process and each back end', async () => {
  assert.match(await page.locator('#version').textContent(), /^\d+\.\d+\.\d+/);
  assert.equal(await page.locator('#address').textContent(), `127.0.0.1:${proxyPort}`);
  assert.match(await page.locator('#uptime').textContent(), /^\d+s$/);
  const backEnds = await page.locator('#backends li').allTextContents();
  assert.deepEqual(backEnds.map((text) => text.split(' ')[0]).sort(), ['default', 'default/anthropic', 'flaky', 'local']);
});

test('requests appear within a second with what happened to them', async () => {
  let rows = await page.locator('#requests tbody tr').count();

  assert.equal((await chat('local-model')).status, 200);
  await rowsReach(++rows);
  let row = await newestRow();
  assert.deepEqual([row.endpoint, row.model, row.route, row.status, row.fresh_input, row.output, row.cost, row.attempts],
    ['chat', 'local-model', 'local', '200', '1,000', '100', 'local', '1']);
  assert.match(row.first_byte, /^\d+ ms$/);

  assert.equal((await chat('remote-model')).status, 200);
  await rowsReach(++rows);
  row = await newestRow();
  // 1,000 input tokens at $3 a million and 100 output at $15: $0.0045.
  assert.deepEqual([row.model, row.route, row.status, row.cost, row.marks], ['remote-model', 'remote', '200', '$0.0045', '']);

  assert.equal((await chat('flaky-model')).status, 200);
  await rowsReach(++rows);
  row = await newestRow();
  // The flaky back end twice (a 503 is retried once), then the fallback.
  assert.deepEqual([row.model, row.attempts, row.marks], ['flaky-model → remote-model', '3', 'failover']);
  await page.locator('#backends li[data-name="flaky"]', { hasText: '(503)' }).waitFor({ timeout: 1000 });

  assert.equal((await chat('broken-model')).status, 502);
  await rowsReach(++rows);
  row = await newestRow();
  // Retried once, as a 502 is; no price is configured for it.
  assert.deepEqual([row.model, row.status, row.cost, row.attempts, row.marks],
    ['broken-model', '502', 'unpriced', '2', 'retried error']);

  const controller = new AbortController();
  const answer = await fetch(`http://127.0.0.1:${proxyPort}/v1/chat/completions`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, signal: controller.signal,
    body: JSON.stringify({ model: 'local-model', stream: true, messages: [{ role: 'user', content: 'hi' }] }),
  });
  await answer.body.getReader().read();  // the first piece, then the client leaves
  controller.abort();
  await rowsReach(++rows);
  row = await newestRow();
  assert.deepEqual([row.model, row.route, row.status, row.marks], ['local-model', 'local', '200', 'left']);
});

test('names that look like markup are shown as text and run nothing', async () => {
  let rows = await page.locator('#requests tbody tr').count();
  for (const name of ['<img src=x onerror=alert(1)>', '"><script>alert(2)</script>']) {
    assert.equal((await chat(name)).status, 200);
    await rowsReach(++rows);
    assert.equal((await newestRow()).model, name);
  }
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('script').count(), 1);
  assert.deepEqual(dialogs, []);
});

test('totals and charts match the ledger', async () => {
  // Every request so far is in the ledger's files (the fixture's 6 and the 7 above).
  const deadline = Date.now() + 5000;
  while (readLedger().length < 13 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const lines = readLedger();
  assert.equal(lines.length, 13);

  // Picking a model to compare with reads the ledger again.
  const history = page.waitForResponse((r) => r.url().includes('/ui/history') && r.url().includes('compare=fixture-model'));
  await page.selectOption('#compare', 'fixture-model');
  await history;
  await page.waitForFunction(() => document.querySelector('#total-today .compared').textContent !== '');

  const sum = (from) => {
    const chosen = lines.filter((l) => l.time.slice(0, 10) >= from);
    const tokens = (key) => chosen.reduce((a, l) => a + (l.tokens ? l.tokens[key] : 0), 0);
    const local = chosen.filter((l) => l.route === 'local' && l.tokens);
    const compared = local.reduce((a, l) => a + (l.tokens.fresh_input * 1 + l.tokens.output * 2) / 1e6, 0);
    return { requests: chosen.length, fresh_input: tokens('fresh_input'), output: tokens('output'),
      cost: chosen.reduce((a, l) => a + (l.cost_usd || 0), 0), local: local.length, compared };
  };
  for (const [row, from] of [['#total-today', today], ['#total-week', isoDay(Date.now() - 6 * day)]]) {
    const expected = sum(from);
    const cells = await page.locator(row).evaluate((r) => Object.fromEntries([...r.cells].map((c) => [c.className, c.textContent])));
    assert.equal(cells.requests, expected.requests.toLocaleString('en-US'), row);
    assert.equal(cells.fresh_input, expected.fresh_input.toLocaleString('en-US'), row);
    assert.equal(cells.output, expected.output.toLocaleString('en-US'), row);
    assert.match(cells.cost, new RegExp('^\\$' + expected.cost.toFixed(4).replace('.', '\\.')), row);
    assert.equal(cells.local_share, Math.round(100 * expected.local / expected.requests) + '%', row);
    assert.equal(cells.compared, '$' + expected.compared.toFixed(4), row);
  }

  // Cost per day by model: a bar for each priced model's day in the week, titled with its cost.
  const dayBars = await page.locator('#chart-days rect title').allTextContents();
  assert.ok(dayBars.includes(`${isoDay(Date.now() - 6 * day)} fixture-model: $3.0000`), dayBars.join('\n'));
  assert.ok(dayBars.includes(`${isoDay(Date.now() - 2 * day)} fixture-model: $0.2500`), dayBars.join('\n'));
  assert.ok(!dayBars.some((t) => t.startsWith(isoDay(Date.now() - 8 * day))), 'the eighth day back is outside the week');

  // Requests per hour by route: the bars of the last 24 hours add up to the ledger's.
  const hourBars = await page.locator('#chart-hours rect title').allTextContents();
  const perRoute = {};
  for (const title of hourBars) {
    const [, route, n] = title.match(/ (\S+): (\d+)$/);
    perRoute[route] = (perRoute[route] || 0) + Number(n);
  }
  const firstHour = Math.floor(Date.now() / 3600000) * 3600000 - 23 * 3600000;
  const recent = lines.filter((l) => Date.parse(l.time) >= firstHour);
  const expectedRoutes = {};
  for (const l of recent) expectedRoutes[l.route ?? '(refused)'] = (expectedRoutes[l.route ?? '(refused)'] || 0) + 1;
  assert.deepEqual(perRoute, expectedRoutes);

  // First byte over the live window: a point per live request with a first byte.
  const withFirstByte = await page.evaluate(() => document.querySelectorAll('#requests tbody td.first_byte:not(:empty)').length);
  assert.equal(await page.locator('#chart-first-byte circle').count(), withFirstByte);
});

test('a page of another origin cannot read the feeds', async () => {
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${backEnd.address().port}/other-origin.html`);
  await other.waitForFunction(() => document.title !== 'waiting', null, { timeout: 10000 });
  assert.equal(await other.title(), 'feed refused | history refused');
  await other.close();
  const refused = await fetch(`http://127.0.0.1:${proxyPort}/ui/events`, { headers: { origin: 'http://127.0.0.1:1' } });
  assert.equal(refused.status, 403);
});

test('no console error, nothing asked of another host; the screenshot', async () => {
  await page.screenshot({ path: screenshotPath, fullPage: true });
  assert.ok(fs.statSync(screenshotPath).size > 10000);
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(otherHosts, []);
});
