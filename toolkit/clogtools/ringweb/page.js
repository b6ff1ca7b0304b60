// The ringweb page: the newest lines of the logs, newest at the bottom,
// live from /api/follow; a chart of lines per minute by severity. Every text
// from a log is set as a text node (textContent), never parsed as markup.
'use strict';

const SEVERITIES = ['emerg', 'alert', 'crit', 'err', 'warning', 'notice', 'info', 'debug'];
const COLOURS = {
  emerg: '#5d0000', alert: '#8e0000', crit: '#b71c1c', err: '#e53935', warning: '#fb8c00',
  notice: '#1e88e5', info: '#43a047', debug: '#9e9e9e', none: '#c5cbd1',
};
const MOST_ROWS = 5000;
const SHOWN = 1000;

const $ = (id) => document.getElementById(id);
let events = null;
let points = []; // {t: ms since the epoch, sev: a name or 'none'}
let range = { since: null, until: null, live: true };
let chartDue = false;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// "2026-12-24T08:06:58.123456Z": milliseconds, or null.
function timeOf(stamp) {
  if (typeof stamp !== 'string') return null;
  const t = Date.parse(stamp.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(t) ? null : t;
}

function pad(n, w) { return String(n).padStart(w || 2, '0'); }
function localTime(ms) {
  const d = new Date(ms);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' +
    pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' + pad(d.getMilliseconds(), 3);
}

function atBottom() {
  const box = $('lines');
  return box.scrollTop + box.clientHeight >= box.scrollHeight - 60;
}

function noticeRow(o) {
  let text;
  if (o.missed !== undefined) {
    text = o.missed === 1 ? 'missed 1 line, ' + o.first : 'missed ' + o.missed + ' lines, ' + o.first + ' to ' + o.last;
  } else if (o.unread !== undefined) {
    text = 'the old log could not be read to its end: lines from ' + o.unread + ' on may be missing';
  } else if (o.replaced !== undefined) {
    text = o.replaced + ' was replaced; following the new log';
  } else {
    text = o.error !== undefined ? o.error : JSON.stringify(o);
  }
  if (o.log !== undefined) text = o.log + ': ' + text;
  return el('div', 'notice', '[' + text + ']');
}

function lineRow(o) {
  const sev = o.severity || 'none';
  const row = el('div', 'line sev-' + sev);
  row.dataset.seq = o.seq;
  if (o.log !== undefined) row.appendChild(el('span', 'log', o.log));
  row.appendChild(el('span', 'seq', String(o.seq)));
  const t = timeOf(o.time);
  if (o.time !== undefined) {
    const time = el('span', 'time', t === null ? o.time : localTime(t));
    time.title = o.time;
    row.appendChild(time);
    row.appendChild(el('span', 'host', o.host));
    row.appendChild(el('span', 'pri', o.facility + '.' + o.severity));
    if (o.tag !== undefined || o.pid !== undefined)
      row.appendChild(el('span', 'tag', (o.tag || '-') + (o.pid !== undefined ? '[' + o.pid + ']' : '') + ':'));
    row.appendChild(el('span', 'msg', o.message));
  } else {
    row.appendChild(el('span', 'text', o.text));
  }
  if (o.cut) row.appendChild(el('span', 'seq', '[cut short]'));
  if (t !== null) points.push({ t: t, sev: sev });
  return row;
}

function add(o, live) {
  const box = $('lines');
  const follow = !live || atBottom();
  box.appendChild(o.seq !== undefined && o.text !== undefined ? lineRow(o) : noticeRow(o));
  while (box.childElementCount > MOST_ROWS) box.firstElementChild.remove();
  if (points.length > MOST_ROWS * 2) points = points.slice(points.length - MOST_ROWS);
  if (follow) box.scrollTop = box.scrollHeight;
}

function status(text, cls) {
  const s = $('status');
  s.textContent = text;
  s.className = cls || '';
}

function showError(text) {
  const e = $('error');
  e.textContent = text;
  e.hidden = !text;
}

// "-15min", "-1h", "-6h", "-1d", "-1w" in milliseconds.
function backFrom(word) {
  const m = /^-(\d+)(min|h|d|w)$/.exec(word);
  if (!m) return null;
  return Number(m[1]) * { min: 60e3, h: 3600e3, d: 86400e3, w: 604800e3 }[m[2]];
}

function query() {
  const q = new URLSearchParams();
  const follow = new URLSearchParams();
  for (const [id, name] of [['sev', 'p'], ['tag', 't'], ['text', 'g']]) {
    const v = $(id).value.trim();
    if (v) { q.set(name, v); follow.set(name, v); }
  }
  const r = $('range').value;
  range = { since: null, until: null, live: true };
  if (r === 'custom') {
    const since = $('since').value.trim(), until = $('until').value.trim();
    if (since) { q.set('since', since); range.since = Date.parse(since) || null; }
    if (until && until !== 'now') {
      q.set('until', until);
      range.until = Date.parse(until) || null;
      range.live = false;
    }
  } else if (r) {
    q.set('since', r);
    range.since = Date.now() - backFrom(r);
  }
  q.set('n', String(SHOWN));
  return { lines: q, follow: follow };
}

async function load() {
  if (events) { events.close(); events = null; }
  const q = query();
  $('lines').replaceChildren();
  points = [];
  showError('');
  status('loading');
  let reply;
  try {
    const res = await fetch('/api/lines?' + q.lines.toString(), { cache: 'no-store' });
    reply = await res.json();
    if (!res.ok) throw new Error(reply.error || res.statusText);
  } catch (e) {
    showError(String(e.message || e));
    status('error', 'down');
    drawChart();
    return;
  }
  $('logs').textContent = (reply.logs || []).join('  ');
  for (const o of reply.lines) add(o, false);
  if (reply.truncated) showError('Older lines were left out to keep the reply small; narrow the range to see them.');
  drawChart();
  if (!range.live) { status('range ends: not live'); return; }
  q.follow.set('after', reply.next);
  events = new EventSource('/api/follow?' + q.follow.toString());
  events.onopen = () => status('live', 'live');
  events.onerror = () => status('reconnecting', 'down');
  events.onmessage = (e) => { add(JSON.parse(e.data), true); chartSoon(); };
  events.addEventListener('notice', (e) => { add(JSON.parse(e.data), true); });
}

function chartSoon() {
  if (chartDue) return;
  chartDue = true;
  setTimeout(() => { chartDue = false; drawChart(); }, 250);
}

// Lines per minute by severity over the range shown: stacked bars, the
// most severe at the bottom.
function drawChart() {
  const canvas = $('chart');
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth, h = canvas.clientHeight;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = '#66707a';
  let lo = range.since, hi = range.until;
  if (points.length) {
    let min = Infinity, max = -Infinity;
    for (const p of points) { if (p.t < min) min = p.t; if (p.t > max) max = p.t; }
    if (lo === null) lo = min;
    if (hi === null) hi = range.live ? Math.max(max, Date.now()) : max;
  }
  canvas.dataset.bars = '0';
  if (!points.length || lo === null || hi === null || hi < lo) {
    g.fillText('no lines with a time in this range', 50, h / 2);
    return;
  }
  lo = Math.floor(lo / 60e3) * 60e3;
  const minutes = Math.max(1, Math.ceil((hi - lo + 1) / 60e3));
  const per = Math.max(1, Math.ceil(minutes / 120)); // minutes a bar covers
  const bars = Math.ceil(minutes / per);
  const counts = Array.from({ length: bars }, () => ({}));
  for (const p of points) {
    const k = Math.floor((p.t - lo) / (per * 60e3));
    if (k >= 0 && k < bars) counts[k][p.sev] = (counts[k][p.sev] || 0) + 1;
  }
  let top = 0;
  for (const c of counts) top = Math.max(top, Object.values(c).reduce((a, b) => a + b, 0) / per);
  top = Math.max(1, top);
  const left = 46, bottom = h - 18, plotH = bottom - 8, plotW = w - left - 8;
  g.strokeStyle = '#e6e9ec';
  g.beginPath();
  g.moveTo(left, bottom + .5); g.lineTo(left + plotW, bottom + .5);
  g.moveTo(left, 8.5); g.lineTo(left + plotW, 8.5);
  g.stroke();
  g.textAlign = 'right';
  g.fillText(top.toFixed(top < 10 ? 1 : 0), left - 6, 14);
  g.fillText('0', left - 6, bottom);
  g.save(); g.translate(11, bottom / 2 + 20); g.rotate(-Math.PI / 2); g.textAlign = 'left';
  g.fillText('lines/min', 0, 0); g.restore();
  const bw = plotW / bars;
  let drawn = 0;
  for (let k = 0; k < bars; ++k) {
    let y = bottom;
    for (const sev of SEVERITIES.concat(['none'])) {
      const n = counts[k][sev];
      if (!n) continue;
      const bh = (n / per) / top * plotH;
      g.fillStyle = COLOURS[sev];
      g.fillRect(left + k * bw + (bw > 3 ? 1 : 0), y - bh, Math.max(1, bw - (bw > 3 ? 2 : 0)), bh);
      y -= bh;
    }
    if (y < bottom) ++drawn;
  }
  canvas.dataset.bars = String(drawn);
  g.fillStyle = '#66707a';
  g.textAlign = 'left';
  g.fillText(localTime(lo).slice(0, 16), left, h - 4);
  g.textAlign = 'right';
  g.fillText(localTime(lo + bars * per * 60e3).slice(0, 16) + (per > 1 ? '  (' + per + ' min a bar)' : ''), left + plotW, h - 4);
}

function legend() {
  const box = $('legend');
  for (const sev of SEVERITIES.concat(['none'])) {
    const item = el('span');
    const swatch = el('i');
    swatch.style.background = COLOURS[sev];
    item.appendChild(swatch);
    item.appendChild(document.createTextNode(sev === 'none' ? 'no severity' : sev));
    box.appendChild(item);
  }
}

$('range').addEventListener('change', () => {
  $('custom').hidden = $('range').value !== 'custom';
  if ($('range').value !== 'custom') load();
});
$('sev').addEventListener('change', load);
$('controls').addEventListener('submit', (e) => { e.preventDefault(); load(); });
window.addEventListener('resize', chartSoon);
setInterval(() => { if (range.live && events) drawChart(); }, 30e3);
legend();
load();
