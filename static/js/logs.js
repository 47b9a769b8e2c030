// The log page: the stored log of a project's last run, or the live log of its running container, as
// server-sent events. Each line is one Renovate JSON log record, shown with its time, level and message and
// its other fields folded. Lines arrive faster than a browser can lay them out one by one, so they are
// gathered and added once per animation frame, in blocks that the browser skips laying out while off screen.

import { api, ApiError, followEvents } from './api.js';
import { el, exactTime, levelName, levelNumber } from './format.js';
import { initTheme } from './theme.js';

const params = new URLSearchParams(location.search);
const job = params.get('job') || params.get('renovate') || '';
const project = params.get('project') || '';
const blockSize = 500;
// Keys every Renovate line carries that say nothing about the event itself.
const quietKeys = new Set(['name', 'hostname', 'pid', 'level', 'msg', 'time', 'v']);

const logBox = document.getElementById('log');
const stateText = document.getElementById('stream-state');
const stateActions = document.getElementById('stream-actions');
const levelFilter = document.getElementById('level-filter');
const textFilter = document.getElementById('log-filter');
const followBox = document.getElementById('follow');
const unfoldBox = document.getElementById('unfold');
const lineCount = document.getElementById('line-count');

const view = {
  mode: null,
  stream: null,
  entries: [],
  pending: [],
  block: null,
  framePending: false,
  shown: 0,
  projectStatus: null,
};

window.brasklet = { view };

function setState(kind, text, ...actions) {
  stateText.className = `stream-state ${kind}`;
  stateText.textContent = text;
  stateActions.replaceChildren(...actions);
}

function actionButton(label, onclick) {
  return el('button', { type: 'button', class: 'small', onclick }, label);
}

function setMode(mode) {
  view.mode = mode;
  document.getElementById('mode-stored').setAttribute('aria-pressed', String(mode === 'stored'));
  document.getElementById('mode-live').setAttribute('aria-pressed', String(mode === 'live'));
  const next = new URLSearchParams(location.search);
  next.set('mode', mode);
  history.replaceState(null, '', `${location.pathname}?${next}`);
}

// --------------------------------------------------------------------------------------------- streaming

function start(mode, { automatic = false } = {}) {
  view.stream?.close();
  clearLines();
  setMode(mode);
  setState('busy', mode === 'live' ? 'Connecting to the running container…' : 'Loading the stored log…');
  const handlers = {
    line: (text) => receive(text),
    done: () => {
      flush();
      addMarker('done', mode === 'live' ? 'The container\'s log ended (done).' : 'End of the stored log (done).');
      setState('done', mode === 'live' ? 'Done: the run ended.' : 'Done: the whole stored log is shown.',
        mode === 'live' ? actionButton('Show the stored log', () => start('stored')) : actionButton('Reload', () => start('stored')));
      if (mode === 'live') loadStatus();
    },
    serverError: (message) => {
      flush();
      addMarker('error', `Error from brasklet: ${message}`);
      setState('error', `Error: ${message}`, actionButton('Try again', () => start(mode)));
    },
    failure: (err) => {
      flush();
      failed(mode, err, automatic);
    },
  };
  view.stream = mode === 'live'
    ? followEvents('logs/live', { project }, handlers)
    : followEvents('logs', { renovate: job, project }, handlers);
  if (mode === 'live') setState('busy', 'Following the running container…');
}

function failed(mode, err, automatic) {
  const message = err instanceof ApiError ? err.describe() : String(err);
  if (err.retry) {
    start(mode, { automatic });
    return;
  }
  if (mode === 'live' && err.status === 404) {
    if (automatic) {
      // The run ended between reading its status and opening the stream.
      start('stored');
      return;
    }
    setState('idle', 'The project has no running container now.', actionButton('Show the stored log of the last run', () => start('stored')));
    return;
  }
  if (mode === 'stored' && err.status === 500) {
    setState('error', `No stored log: ${message}. A log is kept once a run has finished.`,
      actionButton('Try again', () => start('stored')));
    return;
  }
  if (err.status === 0 && view.entries.length > 0) {
    setState('error', `${message}.`, actionButton(mode === 'live' ? 'Reconnect' : 'Reload', () => start(mode)));
    return;
  }
  setState('error', `Error: ${message}`, actionButton('Try again', () => start(mode)));
}

// ------------------------------------------------------------------------------------------------ lines

function receive(text) {
  view.pending.push(text);
  if (!view.framePending) {
    view.framePending = true;
    requestAnimationFrame(flush);
  }
  if (view.mode === 'live' && stateText.classList.contains('busy')) setState('live', 'Live: lines appear as the container writes them.');
}

function clearLines() {
  view.entries = [];
  view.pending = [];
  view.block = null;
  view.shown = 0;
  logBox.replaceChildren();
  updateCount();
}

function flush() {
  view.framePending = false;
  if (view.pending.length === 0) return;
  const lines = view.pending;
  view.pending = [];
  const min = Number(levelFilter.value);
  const text = textFilter.value.trim().toLowerCase();
  const unfold = unfoldBox.checked;
  for (const line of lines) {
    const entry = makeEntry(line, unfold);
    entry.el.hidden = !matches(entry, min, text);
    if (!entry.el.hidden) view.shown++;
    if (!view.block || view.block.childElementCount >= blockSize) {
      view.block = el('div', { class: 'log-block' });
      logBox.append(view.block);
    }
    view.block.append(entry.el);
    view.entries.push(entry);
  }
  updateCount();
  if (followBox.checked) scrollToEnd();
}

function makeEntry(text, unfold) {
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    record = text;
  }
  if (record === null || typeof record !== 'object' || Array.isArray(record)) {
    const line = el('div', { class: 'll lvl-info' }, el('span', { class: 'll-time' }), el('span', { class: 'll-level' }, ''),
      el('span', { class: 'll-msg' }, typeof record === 'string' ? record : text));
    return { level: 30, search: text.toLowerCase(), el: line };
  }
  const level = levelNumber(record.level);
  const fields = Object.entries(record).filter(([key]) => !quietKeys.has(key));
  // The service wraps each plain standard-error line of the container at level 60; that level says where the
  // line came from, not that the run died, so it is labelled by its source.
  const stderr = level === 60 && fields.length === 0 && typeof record.msg === 'string' && record.msg.startsWith('[stderr] ');
  const name = stderr ? 'stderr' : levelName(level);
  const time = typeof record.time === 'string' ? new Date(record.time) : null;
  const validTime = time && !Number.isNaN(time.getTime());
  const line = el('div', { class: `ll lvl-${name}` },
    el('span', { class: 'll-time', title: validTime ? exactTime(time) : null },
      validTime ? clock(time) : (typeof record.time === 'string' ? record.time : '')),
    el('span', { class: 'll-level' }, name),
    el('span', { class: 'll-msg' },
      stderr ? record.msg.slice('[stderr] '.length) : typeof record.msg === 'string' ? record.msg : JSON.stringify(record.msg ?? '')));
  if (fields.length > 0) {
    const details = el('details', { class: 'll-fields', open: unfold },
      el('summary', null, preview(fields)),
      el('pre', null, JSON.stringify(Object.fromEntries(fields), null, 2)));
    line.append(details);
  }
  return { level, search: text.toLowerCase(), el: line, fields: fields.length > 0 };
}

function clock(date) {
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
}

function preview(fields) {
  const parts = [];
  let length = 0;
  for (const [key, value] of fields) {
    if (key === 'logContext') continue;
    let shown = typeof value === 'string' ? value : JSON.stringify(value);
    if (shown.length > 40) shown = `${shown.slice(0, 39)}…`;
    const part = `${key}=${shown}`;
    if (length + part.length > 110 && parts.length > 0) {
      parts.push('…');
      break;
    }
    parts.push(part);
    length += part.length + 1;
  }
  return parts.length ? parts.join(' ') : `${fields.length} field${fields.length === 1 ? '' : 's'}`;
}

function matches(entry, min, text) {
  return entry.level >= min && (!text || entry.search.includes(text));
}

function applyFilter() {
  const min = Number(levelFilter.value);
  const text = textFilter.value.trim().toLowerCase();
  let shown = 0;
  for (const entry of view.entries) {
    const visible = matches(entry, min, text);
    entry.el.hidden = !visible;
    if (visible) shown++;
  }
  view.shown = shown;
  updateCount();
  if (followBox.checked) scrollToEnd();
}

function addMarker(kind, text) {
  logBox.append(el('div', { class: `ll-marker ${kind}`, role: kind === 'error' ? 'alert' : null }, text));
  if (followBox.checked) scrollToEnd();
}

function updateCount() {
  const total = view.entries.length;
  lineCount.textContent = total === view.shown ? `${total} lines` : `${view.shown} of ${total} lines`;
}

function scrollToEnd() {
  logBox.scrollTop = logBox.scrollHeight;
}

// Follow mode sticks to the bottom; a person scrolling up leaves it, scrolling back to the end takes it up
// again. Only the person's own scrolling counts: layout changes of the blocks move the position too.
let dragging = false;
const atEnd = () => logBox.scrollHeight - logBox.scrollTop - logBox.clientHeight < 24;
logBox.addEventListener('scroll', () => {
  if (atEnd()) followBox.checked = true;
  else if (dragging) followBox.checked = false;
});
logBox.addEventListener('wheel', (event) => {
  if (event.deltaY < 0) followBox.checked = false;
}, { passive: true });
logBox.addEventListener('keydown', (event) => {
  if (['ArrowUp', 'PageUp', 'Home'].includes(event.key)) followBox.checked = false;
});
logBox.addEventListener('pointerdown', () => { dragging = true; });
window.addEventListener('pointerup', () => { dragging = false; });
followBox.addEventListener('change', () => {
  if (followBox.checked) scrollToEnd();
});
levelFilter.addEventListener('change', applyFilter);
textFilter.addEventListener('input', applyFilter);
unfoldBox.addEventListener('change', () => {
  for (const entry of view.entries) {
    if (entry.fields) entry.el.querySelector('details').open = unfoldBox.checked;
  }
});
document.getElementById('mode-stored').addEventListener('click', () => start('stored'));
document.getElementById('mode-live').addEventListener('click', () => start('live'));
document.addEventListener('keydown', (event) => {
  if (event.key === '/' && !event.target.closest?.('input, select, textarea')) {
    event.preventDefault();
    textFilter.focus();
  }
});

// ------------------------------------------------------------------------------------------------ start

async function loadStatus() {
  const badge = document.getElementById('project-status');
  // The job list can be large (it carries every project of every job), so say that the status is coming.
  if (!badge.hasChildNodes()) badge.replaceChildren(el('span', { class: 'muted' }, 'reading status…'));
  try {
    const jobs = await api.jobs();
    const found = (jobs || []).find((j) => j.name === job)?.projects.find((p) => p.name === project);
    view.projectStatus = found?.status ?? null;
    document.getElementById('project-status').replaceChildren(found
      ? el('span', { class: `badge status-${found.status}` }, found.status)
      : el('span', { class: 'badge' }, 'not in the job'));
  } catch (err) {
    view.projectStatus = null;
    document.getElementById('project-status').replaceChildren(el('span', { class: 'muted', title: err.message }, 'status unknown'));
  }
  return view.projectStatus;
}

initTheme(document.getElementById('theme-toggle'));
const title = document.getElementById('log-title');
if (!job || !project) {
  title.textContent = 'Log';
  setState('error', 'No project named: open a log from the project list (the address needs job= and project=).');
} else {
  title.replaceChildren(el('span', { class: 'log-project' }, project), el('span', { class: 'muted log-job' }, ` in ${job}`));
  document.title = `${project} · log · brasklet`;
  document.getElementById('back-link').href = `./?${new URLSearchParams({ job })}`;
  const requested = params.get('mode');
  if (requested === 'live' || requested === 'stored') {
    loadStatus();
    start(requested);
  } else {
    loadStatus().then((status) => start(status === 'running' ? 'live' : 'stored', { automatic: true }));
  }
}
