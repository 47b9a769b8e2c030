// Run history: a project's recent runs (a strip of bars and a table whose rows open the end of each run's
// log) and a job's last days (runs per day stacked by status, the median run time as a line). Both charts are
// SVG drawn here; each comes with a table that carries the same figures for screen readers and keyboards.

import { el, exactTime, parseTime, relativeTime } from './format.js';

const svgNS = 'http://www.w3.org/2000/svg';
// The final statuses of runs, and the day counts' categories: the failed runs the memory limit killed are
// counted apart ("outOfMemory" in the summary's days).
export const runStatuses = ['completed', 'failed', 'cancelled'];
export const dayStatuses = ['completed', 'failed', 'out of memory', 'cancelled'];
const dayKeys = { 'out of memory': 'outOfMemory' };
const statusClass = (status) => `hs-${status.replaceAll(' ', '-')}`;

function svg(tag, attrs, ...children) {
  const node = document.createElementNS(svgNS, tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value !== null && value !== undefined) node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// ------------------------------------------------------------------------------------------ the answers

// One run of GET history, with its times parsed and its run time in seconds (null when the start was unknown).
export function readRun(raw) {
  const prs = raw.prs || {};
  return {
    id: raw.id,
    status: raw.status || 'unknown',
    outcome: raw.outcome || '',
    exitCode: raw.exitCode,
    started: parseTime(raw.startedAt),
    finished: parseTime(raw.finishedAt),
    seconds: typeof raw.durationMs === 'number' ? raw.durationMs / 1000 : null,
    created: prs.created ?? 0,
    updated: prs.updated ?? 0,
    merged: prs.merged ?? 0,
    warnings: raw.warnings ?? 0,
    errors: raw.errors ?? 0,
    logSize: raw.logSize ?? 0,
    snippet: raw.logSnippet || '',
  };
}

// { runs, nextBefore }: nextBefore is null when no older run exists.
export function readRuns(answer) {
  return {
    runs: Array.isArray(answer?.runs) ? answer.runs.map(readRun) : [],
    nextBefore: answer?.nextBefore ?? null,
  };
}

// The summary's days, oldest first (the service sends every day, those without runs included), and the
// last success of each project by name (null: never).
export function readSummary(answer) {
  const days = (answer?.daily ?? []).map((day) => {
    const runs = {};
    for (const status of dayStatuses) runs[status] = day[dayKeys[status] ?? status] ?? 0;
    return {
      date: day.date,
      runs,
      total: day.total ?? dayStatuses.reduce((n, s) => n + runs[s], 0),
      median: typeof day.medianDurationMs === 'number' ? day.medianDurationMs / 1000 : null,
    };
  });
  const lastSuccess = new Map();
  for (const project of answer?.projects ?? []) lastSuccess.set(project.name, parseTime(project.lastSuccess));
  return { days, lastSuccess };
}

// "2m5s", "45s", "1h3m": run times in the units people read, whole seconds.
export function runTime(seconds) {
  if (seconds === null || seconds === undefined) return '—';
  let s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  if (h) return `${h}h${m}m`;
  if (m) return `${m}m${s}s`;
  return `${s}s`;
}

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

function count(n, kind) {
  return el('span', { class: n > 0 ? `count ${kind}` : 'count muted' }, String(n));
}

// -------------------------------------------------------------------------------------- a project's runs

// Bars of the runs, oldest left, newest right; colour by status, height by run time. A bar's click opens that
// run in the table (`onPick(run)`); the table below the strip is the keyboard's and screen reader's way in.
export function runStrip(runs, onPick) {
  const shown = runs.slice().reverse();
  const barWidth = 10;
  const gap = 3;
  const height = 48;
  const longest = Math.max(1, ...shown.map((r) => r.seconds ?? 0));
  const width = Math.max(shown.length * (barWidth + gap) - gap, 1);
  const counts = runStatuses.map((s) => `${shown.filter((r) => r.status === s).length} ${s}`).join(', ');
  const bars = shown.map((run, i) => {
    const h = Math.max(4, Math.round((height - 2) * ((run.seconds ?? 0) / longest)));
    const bar = svg('rect', {
      x: i * (barWidth + gap), y: height - h, width: barWidth, height: h, rx: 2,
      class: `hs-bar hs-${run.status}`, 'data-run': run.id,
    }, svg('title', null, `${run.status} · ${runTime(run.seconds)} · ${run.started ? exactTime(run.started) : 'start unknown'}`));
    bar.addEventListener('click', () => onPick?.(run));
    return bar;
  });
  return el('div', { class: 'history-strip' },
    // Narrower than its bars, the strip squeezes them rather than scroll.
    svg('svg', {
      width, height, viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: 'none', role: 'img',
      'aria-label': `The last ${shown.length} runs, oldest first: ${counts}. The table below lists them.`,
    }, bars));
}

// The end of the log is where the error usually is.
function showLogEnd(snippetRow) {
  const pre = snippetRow.querySelector('pre');
  if (pre && !snippetRow.hidden) pre.scrollTop = pre.scrollHeight;
}

// The runs as a table; a run's row opens the last lines of its log (`expanded` holds the open runs' ids and
// is kept by the caller across re-renders).
export function runTable(runs, expanded, now = Date.now()) {
  const rows = runs.flatMap((run) => {
    const open = expanded.has(run.id);
    const snippetId = `run-snippet-${run.id}`;
    const toggle = el('button', {
      type: 'button', class: 'link run-toggle', 'aria-expanded': open ? 'true' : 'false', 'aria-controls': snippetId,
      'data-focus-key': `run-${run.id}`, title: 'Show the end of this run\'s log',
    }, el('span', { class: 'run-caret', 'aria-hidden': 'true' }, open ? '▾' : '▸'), ' ',
    el('span', { class: `badge status-${run.status}` }, run.status));
    const flip = () => {
      if (expanded.has(run.id)) expanded.delete(run.id);
      else expanded.add(run.id);
      const nowOpen = expanded.has(run.id);
      toggle.setAttribute('aria-expanded', nowOpen ? 'true' : 'false');
      toggle.querySelector('.run-caret').textContent = nowOpen ? '▾' : '▸';
      snippetRow.hidden = !nowOpen;
      showLogEnd(snippetRow);
    };
    toggle.addEventListener('click', flip);
    const row = el('tr', { class: 'run-row', dataset: { run: String(run.id) } },
      el('td', null, toggle),
      el('td', null, run.started
        ? el('time', { datetime: run.started.toISOString(), title: exactTime(run.started) }, relativeTime(run.started, now))
        : el('span', { class: 'muted' }, '—')),
      el('td', { class: 'num' }, runTime(run.seconds)),
      el('td', { class: 'num' }, count(run.created, 'good')),
      el('td', { class: 'num' }, count(run.updated, 'info')),
      el('td', { class: 'num' }, count(run.merged, 'run')),
      el('td', { class: 'num' }, count(run.warnings, 'warn')),
      el('td', { class: 'num' }, count(run.errors, 'error')));
    row.addEventListener('click', (event) => {
      if (!event.target.closest('button, a')) flip();
    });
    const snippetRow = el('tr', { class: 'run-snippet', id: snippetId, hidden: !open },
      el('td', { colspan: '8' },
        el('div', { class: 'muted snippet-facts' },
          `exit code ${run.exitCode ?? '—'}`, run.outcome ? ` · ${run.outcome.replaceAll('_', ' ')}` : '',
          ` · log ${sizeText(run.logSize)}`, run.finished ? ` · finished ${exactTime(run.finished)}` : ''),
        run.snippet
          ? el('pre', { class: 'snippet', tabindex: '0', 'aria-label': `End of the log of the run started ${run.started ? exactTime(run.started) : ''}` }, run.snippet)
          : el('p', { class: 'muted' }, 'No log was kept for this run.')));
    if (open) requestAnimationFrame(() => showLogEnd(snippetRow));
    return [row, snippetRow];
  });
  return el('table', { class: 'detail-table history-table' },
    el('caption', { class: 'visually-hidden' }, 'Runs, newest first; a run\'s status button opens the end of its log'),
    el('thead', null, el('tr', null,
      el('th', { scope: 'col' }, 'Status'), el('th', { scope: 'col' }, 'Started'), el('th', { scope: 'col', class: 'num' }, 'Run time'),
      el('th', { scope: 'col', class: 'num', title: 'Pull requests created' }, 'Created'),
      el('th', { scope: 'col', class: 'num', title: 'Pull requests updated' }, 'Updated'),
      el('th', { scope: 'col', class: 'num', title: 'Pull requests automerged' }, 'Merged'),
      el('th', { scope: 'col', class: 'num' }, 'Warnings'), el('th', { scope: 'col', class: 'num' }, 'Errors'))),
    el('tbody', null, rows));
}

// -------------------------------------------------------------------------------------- a job's last days

const dateFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', timeZone: 'UTC' });

function dayLabel(date) {
  return dateFormat.format(new Date(`${date}T00:00:00Z`));
}

// A round step for an axis that reaches at least `max` in about four steps.
function niceStep(max) {
  const raw = Math.max(max, 1) / 4;
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const factor of [1, 2, 5, 10]) if (factor * power >= raw) return Math.max(1, factor * power);
  return 10 * power;
}

// Runs per day stacked by status (left axis) and the median run time (right axis, a line through the days
// that had runs). Drawn for the given width in CSS pixels, so that its text keeps its size on any screen.
export function dayChart(days, width = 760) {
  const height = 170;
  const pad = { left: 36, right: 48, top: 12, bottom: 24 };
  const plotW = width - pad.left - pad.right;
  const plotH = height - pad.top - pad.bottom;
  const slot = plotW / days.length;
  const barW = Math.max(2, slot * 0.7);
  const runStep = niceStep(Math.max(...days.map((d) => d.total)));
  const runMax = runStep * Math.ceil(Math.max(1, ...days.map((d) => d.total)) / runStep);
  const medians = days.map((d) => d.median).filter((m) => m !== null);
  const timeStep = niceStep(Math.max(1, ...medians));
  const timeMax = timeStep * Math.ceil(Math.max(1, ...medians) / timeStep);
  const y = (runs) => pad.top + plotH - (runs / runMax) * plotH;
  const yTime = (seconds) => pad.top + plotH - (seconds / timeMax) * plotH;
  const x = (i) => pad.left + i * slot + (slot - barW) / 2;

  const grid = [];
  for (let v = 0; v <= runMax; v += runStep) {
    grid.push(svg('line', { class: 'dc-grid', x1: pad.left, x2: width - pad.right, y1: y(v), y2: y(v) }));
    grid.push(svg('text', { class: 'dc-axis', x: pad.left - 6, y: y(v) + 4, 'text-anchor': 'end' }, String(v)));
  }
  for (let v = 0; v <= timeMax; v += timeStep) {
    grid.push(svg('text', { class: 'dc-axis dc-time-axis', x: width - pad.right + 6, y: yTime(v) + 4 }, runTime(v)));
  }
  const bars = days.flatMap((day, i) => {
    let base = 0;
    return dayStatuses.filter((s) => day.runs[s] > 0).map((status) => {
      const top = y(base + day.runs[status]);
      const rect = svg('rect', { class: `dc-bar ${statusClass(status)}`, x: x(i), width: barW, y: top, height: y(base) - top },
        svg('title', null, `${dayLabel(day.date)}: ${day.runs[status]} ${status}`));
      base += day.runs[status];
      return rect;
    });
  });
  const every = width < 520 ? 10 : 5;
  const labels = days.map((day, i) => ((days.length - 1 - i) % every === 0
    ? svg('text', { class: 'dc-axis', x: x(i) + barW / 2, y: height - 6, 'text-anchor': 'middle' }, dayLabel(day.date))
    : null));
  // The line joins the days with runs; a day without runs has no median and is stepped over.
  const points = days.map((d, i) => (d.median === null ? null : [x(i) + barW / 2, yTime(d.median)])).filter(Boolean);
  const line = points.length > 1
    ? svg('polyline', { class: 'dc-median', points: points.map(([px, py]) => `${px.toFixed(1)},${py.toFixed(1)}`).join(' ') })
    : null;
  const dots = points.map(([px, py]) => svg('circle', { class: 'dc-median-dot', cx: px.toFixed(1), cy: py.toFixed(1), r: 2.5 }));
  const total = days.reduce((n, d) => n + d.total, 0);
  return svg('svg', {
    class: 'day-chart', width, height, viewBox: `0 0 ${width} ${height}`, role: 'img',
    'aria-label': `Runs per day over the last ${days.length} days (${total} in all), stacked by status, with the median run time; the table below gives the figures.`,
  }, grid, bars, line, dots, labels);
}

export function dayTable(days) {
  return el('table', { class: 'detail-table day-table' },
    el('caption', null, `Runs per day, last ${days.length} days`),
    el('thead', null, el('tr', null, el('th', { scope: 'col' }, 'Day'),
      dayStatuses.map((s) => el('th', { scope: 'col', class: 'num' }, s[0].toUpperCase() + s.slice(1))),
      el('th', { scope: 'col', class: 'num' }, 'Median run time'))),
    el('tbody', null, days.slice().reverse().map((day) => el('tr', null,
      el('th', { scope: 'row' }, el('time', { datetime: day.date }, dayLabel(day.date))),
      dayStatuses.map((s) => el('td', { class: 'num' }, String(day.runs[s]))),
      el('td', { class: 'num' }, runTime(day.median))))));
}

export function chartLegend() {
  return el('div', { class: 'chart-legend', 'aria-hidden': 'true' },
    dayStatuses.map((s) => el('span', { class: 'legend-item' }, el('span', { class: `legend-swatch ${statusClass(s)}` }), s)),
    el('span', { class: 'legend-item' }, el('span', { class: 'legend-line' }), 'median run time'));
}
