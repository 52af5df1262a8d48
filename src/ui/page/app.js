// The dashboard: the live feed (/ui/events) and the ledger's sums (/ui/history), drawn with the
// DOM alone. Every value that came from a request is set as text, never as markup.
'use strict';

const kKept = 200;
const kRoutes = ['local', 'remote', 'bypass', 'fallback', '(refused)'];
const kSvg = 'http://www.w3.org/2000/svg';

const view = { requests: [], started: null, history: null, compare: '' };

function byId(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function shape(tag, attributes, text) {
  const node = document.createElementNS(kSvg, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function count(n) { return n === null || n === undefined ? '' : Number(n).toLocaleString('en-US'); }

function dollars(n) {
  if (n === 0) return '$0';
  if (n < 0.01) return '$' + n.toPrecision(2);
  return '$' + n.toFixed(n < 10 ? 4 : 2);
}

function milliseconds(n) {
  if (n === null || n === undefined) return '';
  return n < 1000 ? Math.round(n) + ' ms' : (n / 1000).toFixed(2) + ' s';
}

function duration(seconds) {
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds / 3600) % 24;
  const m = Math.floor(seconds / 60) % 60, s = Math.floor(seconds % 60);
  return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + (d || h || m ? m + 'm ' : '') + s + 's';
}

function routeClass(route) { return 'route-' + (route === '(refused)' || route === null ? 'refused' : route); }

// A request's cost as the ledger prices it: dollars, "local", "unpriced", or nothing known.
function costText(line) {
  if (line.pricing === 'local') return 'local';
  if (line.pricing === 'unpriced') return 'unpriced';
  return line.cost_usd === null ? '' : dollars(line.cost_usd);
}

function requestRow(line, fresh) {
  const row = element('tr', fresh ? 'new' : '');
  row.dataset.id = line.id;
  const time = new Date(line.time);
  const answered = line.model_reported || line.model_routed;
  const model = line.model_asked && answered && answered !== line.model_asked
    ? line.model_asked + ' → ' + answered : (line.model_asked || answered || '');
  const tokens = line.tokens || {};
  const cells = [
    ['time', time.toLocaleTimeString()], ['endpoint', line.endpoint], ['model', model],
    ['route', line.route || '(refused)'], ['status', line.status === null ? '—' : line.status],
    ['fresh_input', count(tokens.fresh_input)], ['cache_read', count(tokens.cache_read)],
    ['cache_write', count(tokens.cache_write)], ['output', count(tokens.output)], ['cost', costText(line)],
    ['first_byte', milliseconds(line.first_byte_ms)], ['duration', milliseconds(line.duration_ms)],
    ['attempts', line.attempts.length],
  ];
  for (const [name, text] of cells) {
    const cell = element('td', name, text);
    if (name === 'model') cell.title = model;
    row.append(cell);
  }
  const marks = element('td', 'marks');
  if (line.attempts.length > 1) {
    // Another model or back end answered: a failover; the same one again: a retry.
    const places = new Set(line.attempts.map((attempt) => attempt.model + '\n' + attempt.upstream));
    const mark = element('span', 'mark-failover', places.size > 1 ? 'failover' : 'retried');
    mark.title = line.attempts.map((a) => a.model + ' @ ' + a.upstream + ': ' + (a.error || a.status)).join('\n');
    marks.append(mark);
  }
  if (line.stream_broke) marks.append(element('span', 'mark-broken', 'broken'));
  if (line.client_left) marks.append(element('span', 'mark-left', 'left'));
  if (line.status !== null && line.status >= 400) marks.append(element('span', 'mark-failed', 'error'));
  if (line.translated) marks.append(element('span', 'mark-translated', 'translated'));
  row.append(marks);
  return row;
}

function renderRequests(lines, fresh) {
  const body = byId('requests').tBodies[0];
  for (const line of lines) {
    view.requests.unshift(line);
    body.prepend(requestRow(line, fresh));
  }
  view.requests.length = Math.min(view.requests.length, kKept);
  while (body.rows.length > kKept) body.deleteRow(-1);
  drawFirstByte();
}

function renderBackends(backends) {
  const list = byId('backends');
  list.replaceChildren();
  for (const backEnd of backends) {
    const state = backEnd.state === 'up' ? 'up' : backEnd.state === 'cooling down' ? 'cooling' : 'down';
    const item = element('li', 'state-' + state, backEnd.name + ' ' + backEnd.state);
    item.dataset.name = backEnd.name;
    if (backEnd.last_error) item.append(element('span', 'error', '(' + backEnd.last_error + ')'));
    list.append(item);
  }
}

function renderSnapshot(snapshot) {
  byId('version').textContent = snapshot.version;
  byId('address').textContent = snapshot.address;
  view.started = new Date(snapshot.started);
  tick();
  byId('ledger-note').textContent = snapshot.ledger ? 'from the usage ledger' : 'the usage ledger is off';
  const select = byId('compare');
  const chosen = select.value;
  select.replaceChildren(element('option', '', '(pick a model)'));
  select.options[0].value = '';
  for (const model of snapshot.prices) {
    const option = element('option', '', model);
    option.value = model;
    select.append(option);
  }
  select.value = snapshot.prices.includes(chosen) ? chosen : '';
  renderBackends(snapshot.backends);
  view.requests = [];
  byId('requests').tBodies[0].replaceChildren();
  renderRequests(snapshot.requests, false);
}

function sumDays(days, from) {
  const sum = { requests: 0, fresh_input: 0, output: 0, cache_read: 0, cache_write: 0, cost_usd: 0,
    priced_requests: 0, local_requests: 0, unpriced_requests: 0, compared_usd: 0 };
  for (const day of days) {
    if (day.day < from) continue;
    for (const key of Object.keys(sum)) sum[key] += day[key];
  }
  return sum;
}

function renderTotals(row, sum) {
  const put = (name, text) => { row.querySelector('.' + name).textContent = text; };
  put('requests', count(sum.requests));
  put('fresh_input', count(sum.fresh_input));
  put('cache_read', count(sum.cache_read));
  put('cache_write', count(sum.cache_write));
  put('output', count(sum.output));
  const known = sum.priced_requests > 0 || (sum.local_requests === 0 && sum.unpriced_requests === 0);
  put('cost', known ? dollars(sum.cost_usd) + (sum.unpriced_requests ? ' + unpriced' : '')
    : sum.local_requests > 0 && sum.unpriced_requests === 0 ? 'local' : 'unpriced');
  put('local_share', sum.requests ? Math.round(100 * sum.local_requests / sum.requests) + '%' : '');
  put('compared', view.history && view.history.compare ? dollars(sum.compared_usd) : '');
}

function isoDay(date) { return date.toISOString().slice(0, 10); }

function renderHistory(history) {
  view.history = history;
  const today = history.today;
  const weekStart = isoDay(new Date(Date.parse(today + 'T00:00:00Z') - 6 * 86400000));
  renderTotals(byId('total-today'), sumDays(history.days, today));
  renderTotals(byId('total-week'), sumDays(history.days, weekStart));
  drawHours(history.hours);
  drawDays(history.days, weekStart, today);
}

// Stacked bars: `columns` of {label, parts: [{series, value}]}, each series drawn with its class.
function drawBars(svg, columns, classOf, format) {
  svg.replaceChildren();
  const width = 480, height = 160, left = 40, bottom = 18, top = 8;
  const max = Math.max(0, ...columns.map((c) => c.parts.reduce((a, p) => a + p.value, 0)));
  svg.append(shape('line', { class: 'axis', x1: left, y1: height - bottom, x2: width, y2: height - bottom }));
  svg.append(shape('text', { x: 0, y: top + 8 }, max ? format(max) : '0'));
  const step = (width - left) / Math.max(1, columns.length);
  columns.forEach((column, i) => {
    let y = height - bottom;
    for (const part of column.parts) {
      if (!part.value || !max) continue;
      const h = (height - bottom - top) * part.value / max;
      y -= h;
      const bar = shape('rect', { class: classOf(part.series), x: left + i * step + 1, y, width: Math.max(1, step - 2), height: h });
      bar.append(shape('title', {}, column.label + ' ' + part.series + ': ' + format(part.value)));
      svg.append(bar);
    }
    if (column.tick) svg.append(shape('text', { x: left + i * step, y: height - 4 }, column.tick));
  });
}

function legend(list, names, classOf) {
  list.replaceChildren(...names.map((name) => element('li', classOf(name), name)));
}

function drawHours(hours) {
  // The ledger's hours are UTC hours, which are whole hours in every time zone but a few.
  const thisHour = Math.floor(Date.now() / 3600000) * 3600000;
  const byHour = new Map();
  for (const h of hours) {
    const key = Date.parse(h.hour + ':00:00Z');
    if (!byHour.has(key)) byHour.set(key, new Map());
    byHour.get(key).set(h.route, (byHour.get(key).get(h.route) || 0) + h.requests);
  }
  const seen = new Set(hours.map((h) => h.route));
  const routes = kRoutes.filter((r) => seen.has(r));
  const columns = [];
  for (let i = 23; i >= 0; --i) {
    const start = thisHour - i * 3600000;
    const counts = byHour.get(start) || new Map();
    const date = new Date(start);
    columns.push({ label: date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }),
      tick: i % 6 === 0 ? date.getHours() + 'h' : '',
      parts: routes.map((route) => ({ series: route, value: counts.get(route) || 0 })) });
  }
  drawBars(byId('chart-hours'), columns, routeClass, count);
  legend(byId('legend-hours'), routes, routeClass);
}

function drawDays(days, from, today) {
  const models = [...new Set(days.filter((d) => d.day >= from && d.cost_usd > 0).map((d) => d.model))].sort();
  const seriesOf = (model) => 'series-' + (models.indexOf(model) % 8);
  const columns = [];
  for (let t = Date.parse(from + 'T00:00:00Z'); isoDay(new Date(t)) <= today; t += 86400000) {
    const day = isoDay(new Date(t));
    columns.push({ label: day, tick: day.slice(5),
      parts: models.map((model) => ({ series: model,
        value: days.filter((d) => d.day === day && d.model === model).reduce((a, d) => a + d.cost_usd, 0) })) });
  }
  drawBars(byId('chart-days'), columns, seriesOf, dollars);
  legend(byId('legend-days'), models, seriesOf);
}

function drawFirstByte() {
  const svg = byId('chart-first-byte');
  svg.replaceChildren();
  const width = 480, height = 160, left = 40, bottom = 18, top = 8;
  const points = view.requests.filter((r) => r.first_byte_ms !== null).slice().reverse();
  const max = Math.max(0, ...points.map((p) => p.first_byte_ms));
  svg.append(shape('line', { class: 'axis', x1: left, y1: height - bottom, x2: width, y2: height - bottom }));
  svg.append(shape('text', { x: 0, y: top + 8 }, milliseconds(max)));
  if (!points.length) return;
  const step = (width - left) / Math.max(1, points.length - 1);
  const at = (p, i) => [left + i * step, height - bottom - (max ? (height - bottom - top) * p.first_byte_ms / max : 0)];
  svg.append(shape('polyline', { class: 'line', points: points.map((p, i) => at(p, i).join(',')).join(' ') }));
  points.forEach((p, i) => {
    const [x, y] = at(p, i);
    const dot = shape('circle', { class: 'dot', cx: x, cy: y, r: 2 });
    dot.append(shape('title', {}, (p.model_asked || '') + ': ' + milliseconds(p.first_byte_ms)));
    svg.append(dot);
  });
}

async function loadHistory() {
  const query = '/ui/history?days=7' + (view.compare ? '&compare=' + encodeURIComponent(view.compare) : '');
  try {
    const answer = await fetch(query, { cache: 'no-store' });
    if (answer.ok) renderHistory(await answer.json());
  } catch (error) {
    byId('ledger-note').textContent = 'the usage ledger could not be read';
  }
}

function connect() {
  const feed = new EventSource('/ui/events');
  const state = byId('feed-state');
  feed.addEventListener('open', () => { state.textContent = 'live'; });
  feed.addEventListener('error', () => { state.textContent = 'reconnecting'; });
  feed.addEventListener('snapshot', (event) => renderSnapshot(JSON.parse(event.data)));
  feed.addEventListener('requests', (event) => renderRequests(JSON.parse(event.data), true));
  feed.addEventListener('backends', (event) => renderBackends(JSON.parse(event.data)));
}

function tick() {
  if (view.started) byId('uptime').textContent = duration((Date.now() - view.started.getTime()) / 1000);
}

document.addEventListener('DOMContentLoaded', () => {
  byId('compare').addEventListener('change', (event) => { view.compare = event.target.value; loadHistory(); });
  connect();
  loadHistory();
  setInterval(tick, 1000);
  setInterval(loadHistory, 30000);
});
