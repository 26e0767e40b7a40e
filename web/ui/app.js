'use strict';
// The Brantle dashboard: a login page, the stations table (only the rows in
// view are drawn, so ten thousand stations scroll smoothly) and a station
// page, and the alarm list. Station and alarm data come from the live
// socket; everything the page shows that came from outside is set as text,
// never as markup.

const $ = (id) => document.getElementById(id);
const state = {
  me: null,
  csrf: sessionStorage.getItem('brantle.csrf') || '',
  stations: new Map(), // id -> station as the API gives it
  alarms: new Map(), // "<key>/<element>" -> alarm as the API gives it
  summary: null,
  sortKey: 'key', sortDesc: false, filter: '',
  view: [], // stations after filter and sort
  socket: null, drawQueued: false, viewDirty: true, trafficTimer: null,
};
const ROW_HEIGHT = 28;

async function api(method, path, body) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET') headers['X-CSRF-Token'] = state.csrf;
  const response = await fetch(path, {method, headers, credentials: 'same-origin',
                                      body: body === undefined ? undefined : JSON.stringify(body)});
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  return {status: response.status, data: data || {}};
}

function show(page) {
  for (const p of document.querySelectorAll('.page')) p.hidden = p.id !== 'page-' + page;
  $('logout').hidden = !state.me;
  $('nav').hidden = !state.me;
  $('nav-stations').className = page === 'stations' ? 'current' : '';
  $('nav-alarms').className = page === 'alarms' ? 'current' : '';
  $('who').textContent = state.me ? `${state.me.user} (${state.me.role})` : '';
}

async function route() {
  if (state.trafficTimer) { clearInterval(state.trafficTimer); state.trafficTimer = null; }
  if (!state.me) {
    const r = await api('GET', '/api/me');
    if (r.status !== 200) { stopLive(); show('login'); $('login-user').focus(); return; }
    state.me = r.data;
  }
  startLive();
  const hash = location.hash || '#/stations';
  if (hash.startsWith('#/station/')) {
    show('station');
    openStation(decodeURIComponent(hash.slice('#/station/'.length)));
  } else if (hash === '#/alarms') {
    show('alarms');
    $('alarm-result').textContent = '';
    drawAlarms();
  } else {
    show('stations');
    queueDraw(true);
  }
}

// --- Login -------------------------------------------------------------------------------

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('login-error').textContent = '';
  $('login-submit').disabled = true;
  const r = await api('POST', '/api/login', {user: $('login-user').value, password: $('login-password').value});
  $('login-submit').disabled = false;
  $('login-password').value = '';
  if (r.status === 200) {
    state.csrf = r.data.csrf;
    sessionStorage.setItem('brantle.csrf', state.csrf);
    state.me = {user: r.data.user, role: r.data.role};
    route();
  } else if (r.status === 429) {
    $('login-error').textContent = 'Too many failed logins. Wait a moment and try again.';
  } else {
    $('login-error').textContent = 'Wrong user name or password.';
  }
});

$('logout').addEventListener('click', async () => {
  await api('POST', '/api/logout');
  state.me = null; state.csrf = '';
  sessionStorage.removeItem('brantle.csrf');
  stopLive();
  state.stations.clear();
  state.alarms.clear();
  location.hash = '#/stations';
  route();
});

// --- Live socket -------------------------------------------------------------------------

function startLive() {
  if (state.socket) return;
  const socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/live');
  state.socket = socket;
  socket.onopen = () => { $('live-state').textContent = 'live'; $('live-state').className = 'live on'; };
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.type === 'full') { state.stations.clear(); state.alarms.clear(); }
    for (const s of message.stations || []) state.stations.set(s.id, s);
    for (const id of message.removed || []) state.stations.delete(id);
    for (const a of message.alarms || []) state.alarms.set(a.id, a);
    for (const id of message.alarmsRemoved || []) state.alarms.delete(id);
    if (message.summary) state.summary = message.summary;
    queueDraw(true);
    if (!$('page-station').hidden) drawStation();
    if (message.alarms || message.summary) drawAlarms();
  };
  socket.onclose = () => {
    $('live-state').textContent = 'offline'; $('live-state').className = 'live off';
    if (state.socket === socket) {
      state.socket = null;
      if (state.me) setTimeout(() => { if (state.me) startLive(); }, 2000);
    }
  };
}

function stopLive() {
  const s = state.socket;
  state.socket = null;
  if (s) s.close();
}

// --- Stations table ----------------------------------------------------------------------

function sortValue(s, key) {
  switch (key) {
    case 'rtt': return s.link.lastRttMs;
    case 'timeouts': return s.link.timeouts;
    default: return String(s[key] || '');
  }
}

function rebuildView() {
  const f = state.filter.toLowerCase();
  let list = Array.from(state.stations.values());
  if (f) list = list.filter((s) => [s.key, s.address, s.since, s.inputs, s.outputs].some((v) => String(v).toLowerCase().includes(f)));
  const k = state.sortKey, dir = state.sortDesc ? -1 : 1;
  list.sort((a, b) => { const x = sortValue(a, k), y = sortValue(b, k); return (x < y ? -1 : x > y ? 1 : a.id - b.id) * dir; });
  state.view = list;
  $('station-count').textContent = `${list.length} of ${state.stations.size} stations`;
}

function queueDraw(dataChanged) {
  if (dataChanged) state.viewDirty = true;
  if (state.drawQueued) return;
  state.drawQueued = true;
  requestAnimationFrame(() => { state.drawQueued = false; drawRows(); });
}

function cell(text, cls) {
  const span = document.createElement('span');
  span.textContent = text;
  if (cls) span.className = cls;
  return span;
}

function drawRows() {
  if ($('page-stations').hidden) return;
  if (state.viewDirty) { rebuildView(); state.viewDirty = false; }
  const viewport = $('stations-viewport');
  $('stations-spacer').style.height = (state.view.length * ROW_HEIGHT) + 'px';
  const first = Math.max(0, Math.floor(viewport.scrollTop / ROW_HEIGHT) - 5);
  const count = Math.ceil(viewport.clientHeight / ROW_HEIGHT) + 10;
  const rows = $('stations-rows');
  rows.style.transform = `translateY(${first * ROW_HEIGHT}px)`;
  const fragment = document.createDocumentFragment();
  for (const s of state.view.slice(first, first + count)) {
    const row = document.createElement('div');
    row.className = 'row' + (s.connected ? '' : ' gone');
    row.dataset.key = s.key;
    row.append(cell(s.key || '?'), cell(s.address), cell(s.since ? s.since.replace('T', ' ').slice(0, 19) : ''),
               cell(s.inputs, 'bits'), cell(s.outputs, 'bits'), cell(String(s.link.lastRttMs)), cell(String(s.link.timeouts)));
    row.addEventListener('click', () => { if (s.key) location.hash = '#/station/' + encodeURIComponent(s.key); });
    fragment.append(row);
  }
  rows.replaceChildren(fragment);
}

$('stations-viewport').addEventListener('scroll', () => queueDraw(false));
window.addEventListener('resize', () => queueDraw(false));
$('filter').addEventListener('input', (e) => { state.filter = e.target.value; queueDraw(true); });
for (const header of document.querySelectorAll('#stations-head span')) {
  header.addEventListener('click', () => {
    const key = header.dataset.sort;
    state.sortDesc = state.sortKey === key ? !state.sortDesc : false;
    state.sortKey = key;
    for (const h of document.querySelectorAll('#stations-head span')) h.className = h === header ? ('sorted' + (state.sortDesc ? ' desc' : '')) : '';
    queueDraw(true);
  });
}

// --- Station page ------------------------------------------------------------------------

let openKey = '';

function stationByKey(key) {
  for (const s of state.stations.values()) if (s.key === key) return s;
  return null;
}

function openStation(key) {
  openKey = key;
  $('io-result').textContent = '';
  drawStation();
  loadTimeline(key);
  loadTraffic(key);
  loadEntry(key);
  state.trafficTimer = setInterval(() => loadTraffic(key), 2000);
}

function drawStation() {
  const s = stationByKey(openKey);
  $('station-title').textContent = s ? `${s.name !== s.key ? s.name + ' — ' : ''}Station ${s.key} — ${s.address}`
                                      : `Station ${openKey} (not connected)`;
  const operator = state.me && (state.me.role === 'operator' || state.me.role === 'admin');
  $('io-note').textContent = operator ? 'Click an output to switch it.' : 'Your role sees the outputs but may not switch them.';
  const inputs = $('io-inputs'), outputs = $('io-outputs');
  inputs.replaceChildren(); outputs.replaceChildren();
  for (let i = 0; i < 4; ++i) {
    const x = document.createElement('div');
    const v = s ? s.inputs[i] : '?';
    x.className = 'el' + (v === '1' ? ' on' : '') + (s && s.inputQuality[i] === 'failed' ? ' failed' : '');
    x.id = 'X' + i; x.textContent = `X${i} ${v}`;
    inputs.append(x);
    const o = s ? s.outputs[i] : '?';
    const y = document.createElement(operator ? 'button' : 'div');
    y.className = 'el' + (o === '1' ? ' on' : '') + (s && s.outputQuality[i] === 'failed' ? ' failed' : '');
    y.id = 'Y' + i; y.textContent = `Y${i} ${o}`;
    if (operator) {
      y.disabled = !s;
      y.addEventListener('click', () => askSwitch(s.key, i, o === '1' ? 0 : 1));
    }
    outputs.append(y);
  }
  fillAlarms($('station-alarms'), $('station-alarms-empty'), s ? s.alarms : []);
  const table = $('link-record');
  table.replaceChildren();
  if (!s) return;
  const l = s.link;
  const rows = [['Address', s.address], ['Station number', s.number], ['Connected since', s.since],
                ['Bytes in / out', `${l.bytesIn} / ${l.bytesOut}`], ['Requests', l.requests],
                ['Valid replies', l.validReplies], ['Bad frames', l.badFrames], ['Late replies', l.lateReplies],
                ['Timeouts', l.timeouts], ['RTT last / mean / max', `${l.lastRttMs} / ${l.meanRttMs.toFixed(1)} / ${l.maxRttMs} ms`],
                ['Last reply', l.lastReplyAt]];
  for (const [name, value] of rows) {
    const tr = document.createElement('tr');
    const a = document.createElement('td'); a.textContent = name;
    const b = document.createElement('td'); b.textContent = String(value);
    tr.append(a, b); table.append(tr);
  }
}

function askSwitch(key, output, value) {
  $('confirm-text').textContent = `Switch Y${output} of station ${key} ${value ? 'on' : 'off'}?`;
  const dialog = $('confirm');
  dialog.onclose = async () => {
    if (dialog.returnValue !== 'ok') return;
    $('io-result').textContent = `Switching Y${output}...`;
    const r = await api('POST', `/api/stations/${encodeURIComponent(key)}/outputs/Y${output}`, {value});
    $('io-result').textContent = r.status === 200 ? `Y${output} switched ${value ? 'on' : 'off'}.`
                                                  : `Y${output} not switched: ${r.data.reason || r.data.error || r.status}`;
  };
  dialog.showModal();
}

async function loadTraffic(key) {
  const r = await api('GET', `/api/stations/${encodeURIComponent(key)}/traffic`);
  if (r.status === 200 && openKey === key) $('traffic').textContent = r.data.lines.join('\n');
}

async function loadTimeline(key) {
  const to = Date.now(), from = to - 3600 * 1000;
  const r = await api('GET', `/api/stations/${encodeURIComponent(key)}/history?from=${from}&to=${to + 1}`);
  const box = $('timeline');
  if (r.status !== 200) { box.textContent = r.data.error || 'No history.'; return; }
  drawTimeline(box, r.data.events, from, to);
}

// Eight step lines (X0..X3, Y0..Y3) over the range, connected periods as a
// green band, failed commands as red marks.
function drawTimeline(box, events, from, to) {
  const NS = 'http://www.w3.org/2000/svg';
  const W = 1000, laneH = 24, left = 40;
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', `0 0 ${W} ${8 * laneH + 20}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  const x = (t) => left + (W - left) * (t - from) / (to - from);
  const el = (name, attrs) => { const e = document.createElementNS(NS, name); for (const k in attrs) e.setAttribute(k, attrs[k]); svg.append(e); return e; };
  let connectedAt = null;
  for (const e of events) {
    if (e.kind === 'connected') connectedAt = e.timeMs;
    if (e.kind === 'disconnected' && connectedAt !== null) { el('rect', {class: 'band', x: x(connectedAt), y: 0, width: x(e.timeMs) - x(connectedAt), height: 8 * laneH}); connectedAt = null; }
  }
  if (connectedAt !== null || events.length === 0) el('rect', {class: 'band', x: x(connectedAt ?? from), y: 0, width: x(to) - x(connectedAt ?? from), height: 8 * laneH});
  const names = ['X0', 'X1', 'X2', 'X3', 'Y0', 'Y1', 'Y2', 'Y3'];
  names.forEach((name, lane) => {
    const top = lane * laneH + 4, low = top + laneH - 8;
    const label = el('text', {x: 4, y: low}); label.textContent = name;
    let level = null, points = [];
    for (const e of events) {
      if (e.element !== name || (e.kind !== 'input' && e.kind !== 'output')) continue;
      const px = x(e.timeMs);
      if (level !== null) points.push(`${px},${level ? top : low}`);
      level = e.value; points.push(`${px},${level ? top : low}`);
    }
    if (level !== null) { points.push(`${x(to)},${level ? top : low}`); el('polyline', {class: 'lane', points: points.join(' ')}); }
  });
  for (const e of events) if (e.kind === 'failed' || (e.kind === 'switched' && e.value === 0)) el('line', {class: 'fail', x1: x(e.timeMs), x2: x(e.timeMs), y1: 0, y2: 8 * laneH});
  const a = el('text', {x: left, y: 8 * laneH + 16}); a.textContent = new Date(from).toLocaleTimeString();
  const b = el('text', {x: W - 60, y: 8 * laneH + 16}); b.textContent = new Date(to).toLocaleTimeString();
  box.replaceChildren(svg);
}

// --- Alarms ------------------------------------------------------------------------------

const PRIORITY = {1: '1 urgent', 2: '2 high', 3: '3 medium', 4: '4 low'};
const waiting = (a) => a.state === 'unacknowledged' || a.state === 'returned-unacknowledged';
const shortTime = (iso) => iso ? new Date(iso).toLocaleString() : '';

// Rows of alarms into tbody, most urgent first, each with an acknowledge
// button where the user's role may and there is something to acknowledge.
function fillAlarms(tbody, empty, list) {
  const operator = state.me && (state.me.role === 'operator' || state.me.role === 'admin');
  const sorted = [...list].sort((a, b) => a.priority - b.priority || (b.raised > a.raised ? 1 : b.raised < a.raised ? -1 : 0));
  const rows = document.createDocumentFragment();
  for (const a of sorted) {
    const tr = document.createElement('tr');
    tr.className = `p${a.priority}` + (waiting(a) ? ' unack' : '') + (a.state === 'shelved' ? ' shelved' : '');
    tr.dataset.id = a.id;
    const td = (text, cls) => { const c = document.createElement('td'); c.textContent = text; if (cls) c.className = cls; tr.append(c); return c; };
    td(PRIORITY[a.priority] || String(a.priority));
    const station = td('');
    const link = document.createElement('a');
    link.href = '#/station/' + encodeURIComponent(a.key);
    link.textContent = a.station;
    station.append(link);
    td(a.element); td(a.text); td(a.state, 'state'); td(shortTime(a.raised)); td(shortTime(a.acknowledged)); td(a.by);
    const actions = td('');
    if (operator && waiting(a)) {
      const button = document.createElement('button');
      button.textContent = 'Acknowledge';
      button.className = 'ack';
      button.addEventListener('click', () => acknowledge(a, button));
      actions.append(button);
    }
    rows.append(tr);
  }
  tbody.replaceChildren(rows);
  empty.hidden = list.length > 0;
}

function drawAlarms() {
  const s = state.summary;
  const count = $('alarm-count');
  const unack = s ? s.unacknowledged : 0;
  count.textContent = s ? (unack ? `${unack} / ${s.standing}` : String(s.standing)) : '0';
  count.className = 'count' + (unack ? ' waiting' : '');
  if ($('page-alarms').hidden) return;
  $('alarm-summary').textContent = s ? `${s.standing} raised, ${unack} not acknowledged, ${s.byState.shelved} shelved` : '';
  fillAlarms($('alarms-rows'), $('alarms-empty'), Array.from(state.alarms.values()));
}

async function acknowledge(alarm, button) {
  button.disabled = true;
  const r = await api('POST', `/api/alarms/${encodeURIComponent(alarm.key)}/${alarm.element}/acknowledge`);
  const text = r.status === 200 ? `${alarm.station} ${alarm.element} acknowledged.`
                                : `${alarm.station} ${alarm.element} not acknowledged: ${r.data.error || r.status}`;
  if (!$('page-alarms').hidden) $('alarm-result').textContent = text;
  else $('io-result').textContent = text;
  if (r.status === 200) { state.alarms.set(r.data.id, r.data); drawAlarms(); } else button.disabled = false;
}

// --- Station list entry ------------------------------------------------------------------
// Filled when the page opens, not from the live socket, so that an admin's
// edit is not overwritten while typing. Only an admin gets a Save button.

const ELEMENTS = ['X0', 'X1', 'X2', 'X3', 'Y0', 'Y1', 'Y2', 'Y3'];

function select(options, value, cls) {
  const s = document.createElement('select');
  s.className = cls;
  for (const o of options) { const e = document.createElement('option'); e.value = e.textContent = String(o); s.append(e); }
  s.value = String(value);
  return s;
}

function addRule(rule, editable) {
  const tr = document.createElement('tr');
  const text = document.createElement('input');
  text.className = 'text'; text.value = rule.text || ''; text.placeholder = 'text (default: the label)';
  const remove = document.createElement('button');
  remove.type = 'button'; remove.textContent = 'Remove'; remove.addEventListener('click', () => tr.remove());
  const cells = [select(ELEMENTS, rule.element || 'X0', 'element'), document.createTextNode('='),
                 select([1, 0], rule.value ?? 1, 'value'), document.createTextNode('priority'),
                 select([1, 2, 3, 4], rule.priority || 2, 'priority'), text, remove];
  for (const c of cells) {
    const td = document.createElement('td'); td.append(c); tr.append(td);
    if (c.disabled !== undefined) c.disabled = !editable;
  }
  remove.hidden = !editable;
  $('entry-rules').append(tr);
}

async function loadEntry(key) {
  const admin = state.me && state.me.role === 'admin';
  const r = await api('GET', `/api/stations/${encodeURIComponent(key)}/registry`);
  if (openKey !== key) return;
  const e = r.status === 200 ? r.data : {};
  $('entry-result').textContent = r.status === 200 ? (e.listed ? '' : 'Not in the station list yet.') : (r.data.error || '');
  $('entry-name').value = e.name || '';
  $('entry-location').value = e.location || '';
  $('entry-notes').value = e.notes || '';
  const labels = $('entry-labels');
  labels.replaceChildren();
  for (const name of ELEMENTS) {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.id = 'entry-label-' + name; input.value = (e.labels || {})[name] || '';
    label.append(name, input);
    labels.append(label);
  }
  $('entry-rules').replaceChildren();
  for (const rule of e.alarms || []) addRule(rule, admin);
  for (const input of $('entry-form').querySelectorAll('input, textarea')) input.disabled = !admin;
  $('entry-add-rule').hidden = !admin;
  $('entry-save').hidden = !admin;
}

$('entry-add-rule').addEventListener('click', () => addRule({}, true));
$('entry-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const key = openKey;
  const labels = {};
  for (const name of ELEMENTS) { const v = $('entry-label-' + name).value.trim(); if (v) labels[name] = v; }
  const alarms = Array.from($('entry-rules').querySelectorAll('tr')).map((tr) => {
    const rule = {element: tr.querySelector('.element').value, value: Number(tr.querySelector('.value').value),
                  priority: Number(tr.querySelector('.priority').value)};
    const text = tr.querySelector('.text').value.trim();
    if (text) rule.text = text;
    return rule;
  });
  const body = {name: $('entry-name').value.trim(), location: $('entry-location').value.trim(),
                notes: $('entry-notes').value, labels, alarms};
  $('entry-result').textContent = 'Saving...';
  const r = await api('PUT', `/api/stations/${encodeURIComponent(key)}/registry`, body);
  if (r.status === 200) { await loadEntry(key); $('entry-result').textContent = 'Saved to the station list.'; }
  else $('entry-result').textContent = `Not saved: ${r.data.error || r.status}`;
});

window.addEventListener('hashchange', route);
route();
