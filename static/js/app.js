// The main page: jobs and their projects, the circuit breaker and the runner image. All state comes from
// the JSON API; the page re-reads it on a timer and after every action, keeping the selected job, filters,
// sort order and scroll position.

import { api, ApiError, askForToken, currentToken, onTokenChange, setToken } from './api.js';
import {
  el, exactTime, forgeWebBase, keepFocus, parseTime, pullRequestUrl, relativeTime, shortDigest,
  timeElement,
} from './format.js';
import {
  chartLegend, dayChart, dayTable, readRuns, readSummary, runStrip, runTable,
} from './history.js';
import {
  initialView, isStale, queueInfo, statuses, viewQuery, visibleProjects as projectsInView, waitText,
} from './state.js';
import { VirtualTable } from './table.js';
import { initTheme } from './theme.js';
import { clearToast, toast } from './messages.js';

const prKinds = [
  ['created', 'created', '+'],
  ['updated', 'updated', '↻'],
  ['automerged', 'automerged', '✓'],
  ['needsApproval', 'needs approval', '‖'],
  ['unchanged', 'unchanged', '='],
];

const state = {
  jobs: [],
  jobsLoaded: false,
  ...initialView(new URLSearchParams(location.search), localStorage),
  breaker: null,
  breakerError: null,
  image: null,
  imageError: null,
  jobsError: null,
  lastUpdated: null,
  pending: new Set(),
  timer: null,
  loading: null,
};

// Timings of the project table, read by the browser tests and handy in the console.
window.brasklet = { timings: {} };

// ---------------------------------------------------------------------------------------------- the URL

function saveUrl() {
  const query = viewQuery(location.search, state);
  history.replaceState(null, '', `${location.pathname}${query ? `?${query}` : ''}${location.hash}`);
}

// ------------------------------------------------------------------------------------------ loading data

async function refresh() {
  if (state.loading) return state.loading;
  state.loading = (async () => {
    const started = performance.now();
    const [jobs, breaker, image] = await Promise.allSettled([api.jobs(), api.breakerState(), api.imageStatus()]);
    const fetched = performance.now();
    if (jobs.status === 'fulfilled') {
      state.jobs = Array.isArray(jobs.value) ? jobs.value : [];
      state.jobsLoaded = true;
      state.jobsError = null;
    } else {
      state.jobsError = jobs.reason;
    }
    if (breaker.status === 'fulfilled') {
      state.breaker = breaker.value;
      state.breakerError = null;
    } else {
      state.breakerError = breaker.reason;
    }
    if (image.status === 'fulfilled') {
      state.image = image.value;
      state.imageError = null;
    } else {
      state.imageError = image.reason;
    }
    state.lastUpdated = new Date();
    renderAll();
    loadJobHistory();
    window.brasklet.timings.fetchMs = fetched - started;
    window.brasklet.timings.refreshMs = performance.now() - started;
  })();
  try {
    await state.loading;
  } finally {
    state.loading = null;
  }
}

function scheduleRefresh() {
  clearTimeout(state.timer);
  if (state.refreshSeconds > 0) {
    state.timer = setTimeout(async () => {
      if (!document.hidden) await refresh();
      scheduleRefresh();
    }, state.refreshSeconds * 1000);
  }
}

// After an action the state changes within seconds (the executor starts a scheduled project at once):
// look again soon, independent of the refresh interval.
function refreshSoon() {
  for (const delay of [300, 1500, 4000]) setTimeout(() => refresh(), delay);
}

// ---------------------------------------------------------------------------------------------- actions

async function act(key, label, action, success) {
  if (state.pending.has(key)) return;
  state.pending.add(key);
  renderJobPanel();
  renderProjects();
  try {
    await action();
    if (success) toast('ok', success);
  } catch (err) {
    toast('error', `${label}: ${err instanceof ApiError ? err.describe() : err.message}`);
  } finally {
    state.pending.delete(key);
    await refresh();
    refreshSoon();
  }
}

function trigger(job, project) {
  return act(`trigger:${job}:${project}`, `Trigger ${project}`, () => api.trigger(job, project),
    `${project} scheduled`);
}

function cancel(job, project) {
  return act(`cancel:${job}:${project}`, `Cancel ${project}`, () => api.cancel(job, project),
    `${project} cancelled`);
}

function bypass(project) {
  return act(`bypass:${project}`, `Bypass for ${project}`, () => api.bypass(project),
    `${project} passes the breaker and its backoff on its next dispatch`);
}

function confirmAction(title, text, okLabel) {
  const dialog = document.getElementById('confirm-dialog');
  document.getElementById('confirm-title').textContent = title;
  document.getElementById('confirm-text').textContent = text;
  document.getElementById('confirm-ok').textContent = okLabel;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

// ------------------------------------------------------------------------------------------- rendering

function renderAll() {
  renderHeader();
  renderJobTabs();
  renderJobPanel();
  renderProjects();
  renderBreaker();
  renderImage();
  if (state.jobsError) {
    toast('error', `Could not load jobs: ${state.jobsError.describe?.() ?? state.jobsError.message}`, { key: 'jobs' });
  } else {
    clearToast('jobs');
  }
}

function renderHeader() {
  const breakerPill = document.getElementById('breaker-pill');
  if (state.breaker) {
    const open = state.breaker.state === 'open';
    breakerPill.textContent = open ? 'open' : 'closed';
    breakerPill.className = `pill ${open ? 'bad' : 'good'}`;
  } else {
    breakerPill.textContent = state.breakerError ? 'n/a' : '…';
    breakerPill.className = 'pill';
  }
  const imagePill = document.getElementById('image-pill');
  const image = state.image;
  if (image) {
    if (!image.enabled) {
      imagePill.textContent = 'check off';
      imagePill.className = 'pill';
    } else if (image.updateAvailable) {
      imagePill.textContent = 'update available';
      imagePill.className = 'pill warn';
    } else if (!image.ready) {
      imagePill.textContent = image.lastError ? 'error' : 'checking';
      imagePill.className = `pill ${image.lastError ? 'bad' : ''}`;
    } else {
      imagePill.textContent = image.lastError ? 'check failed' : 'up to date';
      imagePill.className = `pill ${image.lastError ? 'warn' : 'good'}`;
    }
  } else {
    imagePill.textContent = state.imageError ? 'n/a' : '…';
    imagePill.className = 'pill';
  }
  const updated = document.getElementById('updated');
  updated.textContent = state.lastUpdated ? `updated ${state.lastUpdated.toLocaleTimeString()}` : '';
  const tokenButton = document.getElementById('token-button');
  tokenButton.textContent = currentToken() ? 'API token: set' : 'API token';
}

function selectedJob() {
  if (state.jobs.length === 0) return null;
  let job = state.jobs.find((j) => j.name === state.selectedJob);
  if (!job) {
    job = state.jobs[0];
    state.selectedJob = job.name;
  }
  return job;
}

function renderJobTabs() {
  const tabs = document.getElementById('job-tabs');
  const current = selectedJob();
  const children = state.jobs.map((job) => {
    const failed = job.projects.filter((p) => p.status === 'failed').length;
    const selected = current && job.name === current.name;
    return el('button', {
      type: 'button', role: 'tab', class: 'job-tab', 'aria-selected': selected ? 'true' : 'false',
      tabindex: selected ? '0' : '-1', dataset: { job: job.name },
      onclick: () => selectJob(job.name),
      onkeydown: (event) => tabKeys(event, job.name),
    }, job.name, el('span', { class: 'tab-count' }, ` ${job.projects.length}`),
    failed ? el('span', { class: 'tab-failed', title: `${failed} failed` }, ` ${failed} failed`) : null);
  });
  keepFocus(tabs, () => tabs.replaceChildren(...children));
  tabs.hidden = state.jobs.length === 0;
}

function tabKeys(event, name) {
  const index = state.jobs.findIndex((j) => j.name === name);
  let next = -1;
  if (event.key === 'ArrowRight') next = (index + 1) % state.jobs.length;
  if (event.key === 'ArrowLeft') next = (index - 1 + state.jobs.length) % state.jobs.length;
  if (next < 0) return;
  event.preventDefault();
  selectJob(state.jobs[next].name);
  document.querySelector(`.job-tab[data-job="${CSS.escape(state.jobs[next].name)}"]`)?.focus();
}

function selectJob(name) {
  if (name === state.selectedJob) return;
  state.selectedJob = name;
  projectTable.body.scrollTop = 0;
  projectTable.activeIndex = -1;
  saveUrl();
  renderJobTabs();
  renderJobPanel();
  renderProjects();
  loadJobHistory();
}

function storedDebug(job) {
  // An absent options record counts as debug on.
  return job.executionOptions ? job.executionOptions.debug === true : true;
}

function fact(label, ...value) {
  return [el('dt', null, label), el('dd', null, ...value)];
}

function switchControl(id, label, checked, disabled, onChange, note) {
  const input = el('input', {
    type: 'checkbox', role: 'switch', id, checked, disabled,
    'aria-describedby': note ? `${id}-note` : null,
  });
  input.addEventListener('change', () => onChange(input.checked, input));
  return el('span', { class: 'switch' }, input, el('label', { for: id }, label),
    note ? el('span', { class: 'muted note', id: `${id}-note` }, note) : null);
}

let jobPanelSignature = '';

function renderJobPanel() {
  const panel = document.getElementById('job-panel');
  const job = selectedJob();
  // Relative times in the panel age by the half minute; nothing else changes without new data.
  const { projects, ...facts } = job ?? {};
  const signature = JSON.stringify([facts, [...state.pending], state.jobsLoaded, Boolean(state.jobsError),
    Math.floor(Date.now() / 30000), projects?.length]);
  if (signature === jobPanelSignature) return;
  jobPanelSignature = signature;
  keepFocus(panel, () => drawJobPanel(panel, job));
}

function drawJobPanel(panel, job) {
  const tools = document.getElementById('table-tools');
  if (!job) {
    tools.hidden = true;
    panel.replaceChildren(state.jobsLoaded
      ? el('p', { class: 'muted' }, 'No jobs. The service creates the job "default" on first start.')
      : el('p', { class: 'muted loading' }, state.jobsError ? 'Jobs could not be loaded.' : 'Loading jobs…'));
    return;
  }
  tools.hidden = false;
  const now = Date.now();
  const next = parseTime(job.nextSchedule);
  const discoveryStarted = parseTime(job.discoveryStarted);
  const webBase = forgeWebBase(job.platform, job.platformEndpoint);
  const override = job.debugMode?.envOverride;
  const busyAll = state.pending.has(`all:${job.name}`);
  const busyDiscover = state.pending.has(`discover:${job.name}`);

  const debugSwitch = switchControl('debug-switch', 'Debug logging', job.debugMode?.enabled ?? storedDebug(job),
    Boolean(override) || state.pending.has(`debug:${job.name}`),
    (checked) => act(`debug:${job.name}`, 'Debug logging', () => api.executionOptions(job.name, checked),
      `Debug logging ${checked ? 'on' : 'off'} for ${job.name}`),
    override ? `set for every job by ${override.name}=${override.value} on the service` : null);
  const webhookSwitch = switchControl('webhook-switch', 'Webhooks', job.webhookEnabled,
    state.pending.has(`webhook:${job.name}`),
    (checked) => act(`webhook:${job.name}`, 'Webhooks',
      () => api.executionOptions(job.name, storedDebug(job), checked),
      `Webhooks ${checked ? 'on' : 'off'} for ${job.name}`));

  const discovery = [
    el('span', { class: `badge discovery-${job.discoveryStatus}` }, job.discoveryStatus),
    discoveryStarted ? el('span', { class: 'muted' }, ' started ',
      el('time', { datetime: discoveryStarted.toISOString(), title: exactTime(discoveryStarted) },
        relativeTime(discoveryStarted, now))) : null,
    job.discoveryError ? el('div', { class: 'error-text', role: 'note' }, job.discoveryError) : null,
  ];

  panel.replaceChildren(
    el('div', { class: 'job-head' },
      el('h2', null, job.name),
      el('div', { class: 'job-actions' },
        el('button', {
          type: 'button', id: 'run-all', disabled: busyAll,
          title: 'Schedule every project that is neither running nor scheduled',
          onclick: async () => {
            const idle = job.projects.filter((p) => p.status !== 'running' && p.status !== 'scheduled').length;
            if (await confirmAction('Run all projects', `Schedule the ${idle} projects of ${job.name} that are neither running nor scheduled?`, 'Run all')) {
              act(`all:${job.name}`, 'Run all', () => api.triggerAll(job.name), `All projects of ${job.name} triggered`);
            }
          },
        }, busyAll ? 'Scheduling…' : 'Run all'),
        el('button', {
          type: 'button', id: 'discover-now', disabled: busyDiscover || job.discoveryStatus === 'running',
          title: 'List the repositories the forge token can see and update the project list',
          onclick: () => act(`discover:${job.name}`, 'Discovery', () => api.discover(job.name),
            `Discovery started for ${job.name}`),
        }, job.discoveryStatus === 'running' ? 'Discovering…' : 'Discover now'))),
    el('dl', { class: 'facts' },
      fact('Platform', job.platform || '—',
        job.platformEndpoint ? [' · ', webBase
          ? el('a', { href: webBase, target: '_blank', rel: 'noopener noreferrer' }, job.platformEndpoint)
          : job.platformEndpoint] : null),
      fact('Schedule', el('code', null, job.cronExpression || '—'), ' · next run ',
        next ? el('time', { datetime: next.toISOString(), title: exactTime(next) }, relativeTime(next, now))
          : el('span', { class: 'muted', title: 'The expression gives no next time' }, 'none')),
      fact('Discovery', ...discovery),
      fact('Switches', debugSwitch, webhookSwitch)));
}

// ------------------------------------------------------------------------------------ a job's last days

const chartDays = 30;
const jobHistory = { job: null, at: 0, loading: false, summary: null, error: null, drawn: null };
const jobHistoryBox = document.getElementById('job-history');
jobHistoryBox.open = localStorage.getItem('brasklet.jobHistoryOpen') !== 'false';
jobHistoryBox.addEventListener('toggle', () => localStorage.setItem('brasklet.jobHistoryOpen', String(jobHistoryBox.open)));

// The days change slowly: read them when the job changes and at most once a minute after.
async function loadJobHistory() {
  const job = selectedJob();
  renderJobHistory();
  if (!job || jobHistory.loading) return;
  if (jobHistory.job === job.name && Date.now() - jobHistory.at < 60000) return;
  jobHistory.loading = true;
  const name = job.name;
  try {
    const summary = readSummary(await api.historySummary(name, chartDays));
    Object.assign(jobHistory, { job: name, summary, error: null });
  } catch (err) {
    Object.assign(jobHistory, { job: name, summary: null, error: err });
  } finally {
    jobHistory.at = Date.now();
    jobHistory.loading = false;
  }
  renderJobHistory();
  if (name !== state.selectedJob) loadJobHistory();
}

function chartWidth() {
  return Math.max(280, Math.floor(document.getElementById('job-history-body').clientWidth || 760));
}

// The chart is drawn for its width: redraw it when the width changes.
let drawnWidth = 0;
new ResizeObserver(() => {
  const body = document.getElementById('job-history-body');
  if (!body.clientWidth || Math.abs(body.clientWidth - drawnWidth) < 8) return;
  drawnWidth = body.clientWidth;
  jobHistory.drawn = null;
  renderJobHistory();
}).observe(document.getElementById('job-history-body'));

function renderJobHistory() {
  const job = selectedJob();
  jobHistoryBox.hidden = !job;
  if (!job) return;
  const current = jobHistory.job === job.name;
  const drawn = current ? (jobHistory.summary ?? jobHistory.error) : null;
  if (drawn === jobHistory.drawn && jobHistory.drawn !== null) return;
  jobHistory.drawn = drawn;
  const body = document.getElementById('job-history-body');
  if (!current) {
    body.replaceChildren(el('p', { class: 'muted' }, 'Loading…'));
  } else if (jobHistory.error) {
    body.replaceChildren(el('p', { class: 'error-text' }, `The run history cannot be read: ${jobHistory.error.describe?.() ?? jobHistory.error.message}`));
  } else {
    const { days } = jobHistory.summary;
    body.replaceChildren(
      el('figure', { class: 'day-figure' },
        dayChart(days, chartWidth()),
        el('figcaption', null, chartLegend())),
      el('details', { class: 'day-table-box' }, el('summary', null, 'The figures as a table'), dayTable(days)));
  }
}

// ---------------------------------------------------------------------------------------------- projects

function visibleProjects(job) {
  return projectsInView(job.projects, state, Date.now());
}

// A project's lastRun is the time of its last status change: for a queued project the time it was scheduled,
// for a running one the start of its run. Saying so keeps "Last run: 5 s ago" from suggesting a finished run.
function lastRunLabel(status) {
  if (status === 'scheduled') return 'Queued';
  if (status === 'running') return 'Started';
  return 'Last run';
}

function lastRunCell(project, now) {
  const time = timeElement(project.lastRun, now);
  if (time.tagName !== 'TIME' || (project.status !== 'scheduled' && project.status !== 'running')) return time;
  return [el('span', { class: 'muted' }, `${lastRunLabel(project.status).toLowerCase()} `), time];
}

function statusBadge(status) {
  return el('span', { class: `badge status-${status}` }, status);
}

// A waiting project's queue class and how long it has waited: an on-demand request goes ahead of the cron
// backlog, so a long wait there is worth a look.
function queueBadge(project, now) {
  const info = queueInfo(project, now);
  if (!info) return null;
  const since = info.since ? ` since ${exactTime(info.since)}` : '';
  return el('span', { class: `badge queue-${info.cls}`, title: `Waits as ${info.label}${since}` }, info.label);
}

function queueCell(project, now) {
  const info = queueInfo(project, now);
  if (!info) return el('span', { class: 'muted' }, '—');
  const wait = info.waitSeconds === null ? null : el('span', { class: 'queue-wait' }, ` ${waitText(info.waitSeconds)}`);
  return el('span', { class: 'queue-cell' }, queueBadge(project, now), wait);
}

function prChips(project) {
  const activity = project.prActivity;
  if (!activity) return el('span', { class: 'muted' }, '—');
  const chips = prKinds.filter(([key]) => activity[key] > 0).map(([key, label, mark]) =>
    el('span', { class: `chip pr-${key}`, title: `${activity[key]} ${label}`, 'aria-label': `${activity[key]} ${label}` },
      `${mark}${activity[key]}`));
  return chips.length ? el('span', { class: 'chips' }, chips) : el('span', { class: 'muted' }, 'none');
}

function issueCount(project, key, kind) {
  const n = project.logIssues?.[key] ?? 0;
  if (!project.logIssues) return el('span', { class: 'muted' }, '—');
  return el('span', { class: n > 0 ? `count ${kind}` : 'count muted', title: `${n} ${kind === 'warn' ? 'warnings' : 'errors'}` }, String(n));
}

// The project's status decides which log opens, so the log page need not read the job list first.
function logsHref(job, project) {
  const mode = project.status === 'running' ? 'live' : 'stored';
  return `logs?${new URLSearchParams({ job, project: project.name, mode })}`;
}

function projectActions(job, project) {
  const triggering = state.pending.has(`trigger:${job.name}:${project.name}`);
  const cancelling = state.pending.has(`cancel:${job.name}:${project.name}`);
  const running = project.status === 'running';
  return el('span', { class: 'row-actions' },
    el('button', {
      type: 'button', class: 'small', 'data-focus-key': 'trigger', disabled: running || triggering,
      title: running ? 'Running now' : `Run ${project.name} now`, 'aria-label': `Trigger ${project.name}`,
      onclick: () => trigger(job.name, project.name),
    }, triggering ? '…' : 'Trigger'),
    el('button', {
      type: 'button', class: 'small danger', 'data-focus-key': 'cancel', disabled: !running || cancelling,
      title: running ? `Cancel the run of ${project.name}` : 'Not running', 'aria-label': `Cancel ${project.name}`,
      onclick: () => cancel(job.name, project.name),
    }, cancelling ? '…' : 'Cancel'),
    el('a', {
      class: 'button small', href: logsHref(job.name, project), 'data-focus-key': 'logs',
      'aria-label': `${running ? 'Live log' : 'Log'} of ${project.name}`,
    }, running ? 'Live log' : 'Log'));
}

function projectNameCell(p) {
  const job = selectedJob();
  const link = pullRequestUrl(job.platform, job.platformEndpoint, p.name);
  return [
    el('button', { type: 'button', class: 'link name', 'data-focus-key': 'name', title: `Details of ${p.name}`, 'aria-label': `Details of ${p.name}`, onclick: () => openProject(p.name) }, p.name),
    link ? el('a', { class: 'forge-link', href: link, target: '_blank', rel: 'noopener noreferrer', title: 'Pull requests on the forge', 'aria-label': `Pull requests of ${p.name} on the forge`, 'data-focus-key': 'forge' }, '↗') : null,
  ];
}

// ------------------------------------------------------------------------- the row menu of narrow screens

// One menu for the whole table, in the top layer: a row's menu button fills it with that project's actions
// and places it under the button. Rows are re-rendered on every refresh; the menu is not.
const rowMenu = document.getElementById('row-menu');
let rowMenuFor = null;
let rowMenuClosed = { name: null, at: 0 };

function openRowMenu(button, project) {
  // A click on the button of the open menu first closes it (light dismiss); that click must not reopen it.
  if (rowMenuClosed.name === project.name && Date.now() - rowMenuClosed.at < 300) return;
  const job = selectedJob();
  const running = project.status === 'running';
  const item = ({ class: extra, onclick, ...attrs }, text) => el(attrs.href ? 'a' : 'button', {
    type: attrs.href ? null : 'button', class: `row-menu-item ${attrs.href ? 'button' : ''} ${extra || ''}`,
    ...attrs,
    onclick: onclick ? () => {
      rowMenu.hidePopover();
      onclick();
    } : null,
  }, text);
  const forge = pullRequestUrl(job.platform, job.platformEndpoint, project.name);
  rowMenu.replaceChildren(
    el('div', { class: 'row-menu-title', id: 'row-menu-title' }, project.name),
    item({ onclick: () => openProject(project.name) }, 'Details and history'),
    item({ disabled: running, onclick: () => trigger(job.name, project.name) }, 'Trigger'),
    item({ class: 'danger', disabled: !running, onclick: () => cancel(job.name, project.name) }, 'Cancel'),
    item({ href: logsHref(job.name, project) }, running ? 'Live log' : 'Log of the last run'),
    forge ? item({ href: forge, target: '_blank', rel: 'noopener noreferrer' }, 'Pull requests on the forge ↗') : null);
  rowMenu.setAttribute('aria-labelledby', 'row-menu-title');
  rowMenuFor = project.name;
  button.setAttribute('aria-expanded', 'true');
  rowMenu.showPopover();
  const box = button.getBoundingClientRect();
  const top = box.bottom + 4 + rowMenu.offsetHeight > innerHeight ? box.top - 4 - rowMenu.offsetHeight : box.bottom + 4;
  rowMenu.style.top = `${Math.max(4, top)}px`;
  rowMenu.style.left = `${Math.max(4, box.right - rowMenu.offsetWidth)}px`;
  rowMenu.querySelector('.row-menu-item:not(:disabled)')?.focus();
}

// beforetoggle comes synchronously with the close, so the opener's state is right at once.
rowMenu.addEventListener('beforetoggle', (event) => {
  if (event.newState !== 'closed') return;
  const name = rowMenuFor;
  rowMenuFor = null;
  rowMenuClosed = { name, at: Date.now() };
  const opener = document.querySelector(`#project-table [data-menu-for="${CSS.escape(name ?? '')}"]`);
  opener?.setAttribute('aria-expanded', 'false');
  if (!document.activeElement || document.activeElement === document.body || rowMenu.contains(document.activeElement)) {
    if (!document.querySelector('dialog[open]')) (opener ?? projectTable.body).focus();
  }
});

function rowMenuButton(p) {
  return el('button', {
    type: 'button', class: 'small row-menu-button', 'data-focus-key': 'menu', dataset: { menuFor: p.name },
    'aria-label': `Actions for ${p.name}`, 'aria-haspopup': 'true', 'aria-controls': 'row-menu',
    'aria-expanded': rowMenuFor === p.name ? 'true' : 'false',
    onclick: (event) => openRowMenu(event.currentTarget, p),
  }, '⋯');
}

const projectTable = new VirtualTable({
  label: 'Projects',
  rowHeight: 42,
  rowKey: (p) => p.name,
  emptyText: 'No project matches.',
  onActivate: (p) => openProject(p.name),
  onSort: (sort) => {
    state.sort = sort;
    saveUrl();
    renderProjects();
  },
  columns: [
    { key: 'name', label: 'Project', sortable: true, className: 'c-name', render: projectNameCell },
    { key: 'status', label: 'Status', sortable: true, className: 'c-status', render: (p) => statusBadge(p.status) },
    { key: 'queue', label: 'Queue', sortable: true, className: 'c-queue', title: 'Sort by queue order: on demand, then replay, then routine, each oldest request first', render: queueCell },
    { key: 'lastRun', label: 'Last run', sortable: true, className: 'c-time', render: lastRunCell },
    { key: 'duration', label: 'Duration', sortable: true, className: 'c-num', render: (p) => p.duration || el('span', { class: 'muted' }, '—') },
    { key: 'result', label: 'Result', sortable: true, className: 'c-result', render: (p) => p.renovateResultStatus || el('span', { class: 'muted' }, '—') },
    { key: 'prs', label: 'Pull requests', sortable: true, className: 'c-prs', title: '+ created, ↻ updated, ✓ automerged, ‖ needs approval, = unchanged', render: prChips },
    { key: 'warnings', label: 'Warn', sortable: true, className: 'c-num', title: 'Warnings in the last run\'s log', render: (p) => issueCount(p, 'warnCount', 'warn') },
    { key: 'errors', label: 'Err', sortable: true, className: 'c-num', title: 'Errors in the last run\'s log', render: (p) => issueCount(p, 'errorCount', 'error') },
    { key: 'actions', label: 'Actions', className: 'c-actions', render: (p) => projectActions(selectedJob(), p) },
  ],
  // A phone's width: name and status on two lines, the last run beside them, the actions behind a menu.
  compact: {
    query: '(max-width: 600px)',
    rowHeight: 56,
    columns: [
      {
        key: 'name', label: 'Project', sortable: true, className: 'c-compact-main',
        render: (p, now) => [el('div', { class: 'compact-name' }, projectNameCell(p)),
          el('div', null, statusBadge(p.status), queueInfo(p, now) ? ' ' : null, queueBadge(p, now))],
      },
      { key: 'lastRun', label: 'Last run', sortable: true, className: 'c-compact-time', render: (p, now) => timeElement(p.lastRun, now) },
      { key: 'actions', label: 'Actions', hiddenLabel: true, className: 'c-menu', render: rowMenuButton },
    ],
  },
});
projectTable.setSort(state.sort.key, state.sort.dir);
// The marks of the pull-request column, spelled out once beside the table (each chip also carries its words
// for screen readers and on hover).
document.getElementById('pr-legend').replaceChildren('Pull requests: ',
  ...prKinds.map(([key, label, mark]) => el('span', { class: `chip pr-${key}` }, `${mark} ${label}`)));
document.getElementById('project-table').append(projectTable.element);

function renderStatusFilter(job) {
  const counts = { all: job.projects.length };
  for (const s of statuses) counts[s] = 0;
  for (const p of job.projects) counts[p.status] = (counts[p.status] ?? 0) + 1;
  const group = document.getElementById('status-filter');
  keepFocus(group, () => group.replaceChildren(...['all', ...statuses].map((s) => el('button', {
    type: 'button', class: `filter-chip ${s === 'all' ? '' : `status-${s}`}`,
    'aria-pressed': state.statusFilter === s ? 'true' : 'false', dataset: { status: s },
    onclick: () => {
      state.statusFilter = s;
      saveUrl();
      renderProjects();
    },
  }, s === 'all' ? 'All' : s, el('span', { class: 'filter-count' }, ` ${counts[s]}`)))));
  const now = Date.now();
  let stale = 0;
  for (const p of job.projects) if (isStale(p, now, state.staleDays)) stale += 1;
  const chip = document.getElementById('stale-chip');
  chip.setAttribute('aria-pressed', state.staleOnly ? 'true' : 'false');
  chip.title = `Projects without a successful run in the last ${state.staleDays} ${state.staleDays === 1 ? 'day' : 'days'}`;
  document.getElementById('stale-count').textContent = String(stale);
}

const staleChip = document.getElementById('stale-chip');
staleChip.addEventListener('click', () => {
  state.staleOnly = !state.staleOnly;
  projectTable.body.scrollTop = 0;
  saveUrl();
  renderProjects();
});
const staleSelect = document.getElementById('stale-days');
if (![...staleSelect.options].some((o) => Number(o.value) === state.staleDays)) {
  staleSelect.append(el('option', { value: String(state.staleDays) }, `${state.staleDays} days`));
}
staleSelect.value = String(state.staleDays);
staleSelect.addEventListener('change', () => {
  state.staleDays = Number(staleSelect.value);
  localStorage.setItem('brasklet.staleDays', staleSelect.value);
  saveUrl();
  renderProjects();
});

function renderProjects() {
  const job = selectedJob();
  if (!job) {
    projectTable.setRows([]);
    return;
  }
  const started = performance.now();
  renderStatusFilter(job);
  const rows = visibleProjects(job);
  projectTable.setRows(rows);
  document.getElementById('row-count').textContent = rows.length === job.projects.length
    ? `${rows.length} projects` : `${rows.length} of ${job.projects.length} projects`;
  window.brasklet.timings.projectsRenderMs = performance.now() - started;
  window.brasklet.timings.projectsRendered = (window.brasklet.timings.projectsRendered ?? 0) + 1;
  if (document.getElementById('project-dialog').open) renderProjectDialog();
}

// ------------------------------------------------------------------------------------------ project detail

let openProjectName = null;
let dialogSignature = '';

function openProject(name) {
  openProjectName = name;
  dialogSignature = '';
  renderProjectDialog();
  const dialog = document.getElementById('project-dialog');
  if (!dialog.open) dialog.showModal();
}

function renderProjectDialog() {
  const job = selectedJob();
  const project = job?.projects.find((p) => p.name === openProjectName);
  const title = document.getElementById('project-dialog-title');
  const body = document.getElementById('project-dialog-body');
  const signature = JSON.stringify([openProjectName, project, state.breaker?.projects?.[openProjectName] ?? null,
    Math.floor(Date.now() / 30000)]);
  if (signature === dialogSignature) return;
  dialogSignature = signature;
  keepFocus(body, () => drawProjectDialog(job, project, title, body));
  syncProjectHistory(job, project);
}

function drawProjectDialog(job, project, title, body) {
  title.textContent = openProjectName || '';
  if (!project) {
    body.replaceChildren(el('p', { class: 'muted' }, 'This project is no longer in the job.'));
    return;
  }
  const now = Date.now();
  const activity = project.prActivity;
  const issues = project.logIssues;
  const breakerEntry = state.breaker?.projects?.[project.name];
  const listLink = pullRequestUrl(job.platform, job.platformEndpoint, project.name);

  const prSection = el('section', { class: 'detail-section', 'aria-labelledby': 'detail-prs' },
    el('h3', { id: 'detail-prs' }, 'Pull requests of the last run'),
    !activity ? el('p', { class: 'muted' }, 'No pull-request summary (no finished run with a readable log).')
      : [
        el('p', { class: 'chips' }, prKinds.map(([key, label]) => el('span', { class: `chip pr-${key}` }, `${activity[key]} ${label}`))),
        activity.prs?.length
          ? el('table', { class: 'detail-table' },
            el('thead', null, el('tr', null, el('th', null, 'Title'), el('th', null, 'Action'), el('th', null, 'Number'), el('th', null, 'Branch'))),
            el('tbody', null, activity.prs.map((pr) => {
              const href = pr.number ? pullRequestUrl(job.platform, job.platformEndpoint, project.name, pr.number) : null;
              return el('tr', null,
                el('td', null, href ? el('a', { href, target: '_blank', rel: 'noopener noreferrer' }, pr.title || pr.branch) : (pr.title || el('span', { class: 'muted' }, 'untitled'))),
                el('td', null, pr.action ? el('span', { class: `chip pr-action-${pr.action}` }, pr.action) : el('span', { class: 'muted' }, 'none')),
                el('td', null, pr.number ? `#${pr.number}` : '—'),
                el('td', null, el('code', null, pr.branch)));
            })))
          : el('p', { class: 'muted' }, 'No pull requests.'),
        activity.truncated ? el('p', { class: 'muted' }, 'Only the first 100 pull requests are kept.') : null,
      ]);

  const issueSection = el('section', { class: 'detail-section', 'aria-labelledby': 'detail-issues' },
    el('h3', { id: 'detail-issues' }, 'Log issues'),
    !issues ? el('p', { class: 'muted' }, 'No log summary.')
      : [
        el('p', null, `${issues.warnCount} warnings, ${issues.errorCount} errors`),
        issues.issues?.length
          ? el('ul', { class: 'issues' }, issues.issues.map((issue) => el('li', null,
            el('span', { class: `badge level-${issue.level >= 50 ? 'error' : 'warn'}` }, issue.level >= 50 ? 'error' : 'warn'),
            ' ', el('span', { class: 'issue-message' }, issue.message))))
          : null,
        issues.truncated ? el('p', { class: 'muted' }, 'More distinct messages were dropped; the log has them all.') : null,
      ]);

  body.replaceChildren(
    el('dl', { class: 'facts' },
      fact('Status', statusBadge(project.status)),
      queueInfo(project, now) ? fact('Queue', queueCell(project, now)) : null,
      fact(lastRunLabel(project.status), timeElement(project.lastRun, now), project.lastRun && parseTime(project.lastRun) ? el('span', { class: 'muted' }, ` · ${exactTime(parseTime(project.lastRun))}`) : null),
      fact('Duration', project.duration || '—'),
      fact('Last success', timeElement(project.lastSuccess, now)),
      fact('Result', project.renovateResultStatus || '—'),
      breakerEntry ? fact('Failures', breakerSummary(breakerEntry, now)) : null),
    el('div', { class: 'dialog-actions' },
      el('button', { type: 'button', 'data-focus-key': 'trigger', disabled: project.status === 'running', onclick: () => trigger(job.name, project.name) }, 'Trigger'),
      el('button', { type: 'button', 'data-focus-key': 'cancel', class: 'danger', disabled: project.status !== 'running', onclick: () => cancel(job.name, project.name) }, 'Cancel'),
      el('a', { class: 'button', 'data-focus-key': 'log', href: logsHref(job.name, project) }, project.status === 'running' ? 'Live log' : 'Log of the last run'),
      el('button', { type: 'button', 'data-focus-key': 'bypass', onclick: () => bypass(project.name), title: 'The next dispatch of this project passes the breaker and its backoff once' }, 'Bypass breaker once'),
      listLink ? el('a', { class: 'button', href: listLink, target: '_blank', rel: 'noopener noreferrer' }, 'Pull requests on the forge ↗') : null),
    prSection,
    issueSection);
}

function breakerSummary(entry, now) {
  const until = parseTime(entry.nextAllowedAt);
  const parts = [`${entry.consecutiveFailures} consecutive failures`, `last exit code ${entry.lastExitCode}`];
  if (until && until.getTime() > now) parts.push(`held back ${relativeTime(until, now).replace(/^in /, 'for ')}`);
  if (entry.manualPending) parts.push('bypass pending');
  return parts.join(' · ');
}

// ---------------------------------------------------------------------------------- a project's run history

const historyPage = 50;
const projectHistory = {
  key: '', marker: '', runs: [], nextBefore: null, loading: false, error: null, loaded: false, expanded: new Set(),
};

// Reads the first page when the dialog opens on another project, and again when the project's last run
// changed and it is not running (a run ended since the page was read).
function syncProjectHistory(job, project) {
  if (!job || !openProjectName) return;
  const key = `${job?.name}\n${openProjectName}`;
  const marker = project && project.status !== 'running' ? `${project.status} ${project.lastRun}` : projectHistory.marker;
  if (key === projectHistory.key && marker === projectHistory.marker) return;
  if (key !== projectHistory.key) {
    Object.assign(projectHistory, { runs: [], nextBefore: null, error: null, loaded: false, expanded: new Set() });
  }
  Object.assign(projectHistory, { key, marker });
  loadProjectHistory(job.name, openProjectName, null);
}

async function loadProjectHistory(jobName, project, before) {
  const key = `${jobName}\n${project}`;
  projectHistory.loading = true;
  renderProjectHistory();
  try {
    const page = readRuns(await api.history(jobName, project, { limit: historyPage, before }));
    if (projectHistory.key !== key) return;
    if (before) {
      projectHistory.runs = [...projectHistory.runs, ...page.runs];
      projectHistory.nextBefore = page.nextBefore;
    } else {
      // A re-read of the first page keeps the older pages already shown.
      const oldest = page.runs.at(-1)?.id;
      const kept = projectHistory.runs.length > historyPage && oldest !== undefined
        ? projectHistory.runs.filter((r) => r.id < oldest) : [];
      projectHistory.runs = [...page.runs, ...kept];
      projectHistory.nextBefore = kept.length ? projectHistory.nextBefore : page.nextBefore;
    }
    projectHistory.error = null;
    projectHistory.loaded = true;
  } catch (err) {
    if (projectHistory.key !== key) return;
    projectHistory.error = err;
  } finally {
    if (projectHistory.key === key) {
      projectHistory.loading = false;
      renderProjectHistory();
    }
  }
}

function renderProjectHistory() {
  const section = document.getElementById('project-history');
  const h = projectHistory;
  const [jobName, project] = h.key.split('\n');
  keepFocus(section, () => {
    const content = [el('h3', { id: 'detail-history' }, 'Run history')];
    if (h.error) {
      content.push(el('p', { class: 'error-text' }, `The run history cannot be read: ${h.error.describe?.() ?? h.error.message}`));
    } else if (!h.loaded) {
      content.push(el('p', { class: 'muted' }, 'Loading…'));
    } else if (!h.runs.length) {
      content.push(el('p', { class: 'muted' }, 'No finished runs recorded.'));
    } else {
      content.push(runStrip(h.runs, (run) => showRun(run.id)), el('div', { class: 'table-scroll' }, runTable(h.runs, h.expanded)));
      if (h.nextBefore) {
        content.push(el('button', {
          type: 'button', id: 'history-older', disabled: h.loading,
          onclick: () => loadProjectHistory(jobName, project, h.nextBefore),
        }, h.loading ? 'Loading…' : 'Older runs'));
      }
    }
    section.replaceChildren(...content);
  });
}

// A bar of the strip opens its run's row and brings it into view.
function showRun(id) {
  projectHistory.expanded.add(id);
  renderProjectHistory();
  const toggle = document.querySelector(`#project-history [data-focus-key="run-${id}"]`);
  toggle?.scrollIntoView({ block: 'nearest' });
  toggle?.focus();
}

document.getElementById('project-dialog-close').addEventListener('click', () => document.getElementById('project-dialog').close());
document.getElementById('project-dialog').addEventListener('close', () => {
  openProjectName = null;
  projectHistory.key = '';
  projectTable.body.focus();
});

// ----------------------------------------------------------------------------------------------- breaker

const breakerTable = new VirtualTable({
  label: 'Projects known to the breaker',
  rowHeight: 40,
  rowKey: (p) => p.project,
  emptyText: 'No project has failed since the last reset.',
  onSort: (sort) => {
    breakerSort = sort;
    renderBreakerTable();
  },
  columns: [
    { key: 'project', label: 'Project', sortable: true, className: 'c-name', render: (p) => p.project },
    { key: 'consecutiveFailures', label: 'Failures in a row', sortable: true, className: 'c-num', render: (p) => el('span', { class: p.consecutiveFailures ? 'count error' : 'count muted' }, String(p.consecutiveFailures)) },
    {
      key: 'nextAllowedAt', label: 'Backoff', sortable: true, className: 'c-time',
      render: (p, now) => {
        const until = parseTime(p.nextAllowedAt);
        if (!until || until.getTime() <= now) return el('span', { class: 'muted' }, 'none');
        return el('time', { datetime: until.toISOString(), title: `until ${exactTime(until)}` }, relativeTime(until, now).replace(/^in /, 'for '));
      },
    },
    { key: 'lastExitCode', label: 'Last exit', sortable: true, className: 'c-num', render: (p) => String(p.lastExitCode) },
    { key: 'lastReportAt', label: 'Last report', sortable: true, className: 'c-time', render: (p, now) => timeElement(p.lastReportAt, now) },
    { key: 'manualPending', label: 'Bypass', sortable: true, className: 'c-status', render: (p) => (p.manualPending ? el('span', { class: 'badge status-scheduled' }, 'pending') : el('span', { class: 'muted' }, '—')) },
    {
      key: 'actions', label: 'Actions', className: 'c-actions',
      render: (p) => el('button', {
        type: 'button', class: 'small', 'data-focus-key': 'bypass', disabled: p.manualPending,
        'aria-label': `Bypass the breaker once for ${p.project}`, onclick: () => bypass(p.project),
      }, 'Bypass once'),
    },
  ],
});
let breakerSort = { key: 'consecutiveFailures', dir: 'desc' };
breakerTable.setSort(breakerSort.key, breakerSort.dir);
document.getElementById('breaker-table').append(breakerTable.element);

function renderBreaker() {
  const panel = document.getElementById('breaker-panel');
  const b = state.breaker;
  if (!b) {
    panel.replaceChildren(el('p', { class: state.breakerError ? 'error-text' : 'muted' },
      state.breakerError ? `The breaker cannot be read: ${state.breakerError.describe?.() ?? state.breakerError.message}` : 'Loading…'));
    breakerTable.setRows([]);
    return;
  }
  const now = Date.now();
  const open = b.state === 'open';
  const windowText = b.windowSeconds >= 60 && b.windowSeconds % 60 === 0 ? `${b.windowSeconds / 60} min` : `${b.windowSeconds} s`;
  const projects = Object.values(b.projects || {});
  const backoffs = projects.filter((p) => (parseTime(p.nextAllowedAt)?.getTime() ?? 0) > now).length;
  panel.replaceChildren(
    el('div', { class: `breaker-state ${open ? 'open' : 'closed'}` },
      el('span', { class: 'breaker-light', 'aria-hidden': 'true' }),
      el('div', null,
        el('strong', { class: 'breaker-title' }, open ? 'Open: automatic runs are held back' : 'Closed: runs flow normally'),
        open ? el('div', { class: 'breaker-reason' }, b.openReason, ' · since ', timeElement(b.openSince, now)) : null),
      el('button', {
        type: 'button', id: 'breaker-reset', class: open ? 'primary' : '',
        onclick: async () => {
          if (await confirmAction('Reset the circuit breaker', `Close the breaker, clear every backoff and reschedule the ${b.pendingReplayCount} projects whose webhooks were held back?`, 'Reset')) {
            act('reset', 'Breaker reset', async () => {
              const summary = await api.resetBreaker();
              const replayed = summary?.replayedProjects?.length ?? 0;
              toast('ok', `Breaker reset (was ${summary?.previousState}); ${summary?.clearedBackoffs ?? 0} backoffs cleared, ${replayed} projects rescheduled`);
            });
          }
        },
      }, 'Reset breaker')),
    el('dl', { class: 'facts breaker-facts' },
      fact('Rapid failures', `${b.rapidFailures5m} in the last ${windowText}`),
      fact('Projects in backoff', String(backoffs)),
      fact('Webhooks held for replay', String(b.pendingReplayCount)),
      fact('Last tripped', timeElement(b.lastTripped, now)),
      fact('Last reset', timeElement(b.lastReset, now)),
      fact('Forges paused', String(pausedForges(b, now).length))),
    ...[renderForgePauses(b, now)].filter(Boolean));
  renderBreakerTable();
}

// Jobs whose forge answered with its rate limit and that start no run until the pause ends.
function pausedForges(b, now) {
  return Object.values(b.forgePauses || {})
    .filter((p) => p.paused && (parseTime(p.until)?.getTime() ?? 0) > now)
    .sort((x, y) => x.job.localeCompare(y.job));
}

function renderForgePauses(b, now) {
  const paused = pausedForges(b, now);
  if (!paused.length) return null;
  return el('section', { class: 'forge-pauses', 'aria-labelledby': 'forge-pauses-heading' },
    el('h2', { id: 'forge-pauses-heading' }, 'Forges paused for their rate limit'),
    el('ul', null, ...paused.map((p) => {
      const until = parseTime(p.until);
      return el('li', { class: 'forge-pause' },
        el('strong', null, p.job), ': no new run until ',
        el('time', { datetime: until.toISOString(), title: exactTime(until) }, relativeTime(until, now)),
        p.resetFromLog ? ' (the reset time the forge gave)' : ` (pause ${p.strikes} in a row)`,
        p.reason ? ` · ${p.reason}` : null);
    })));
}

function renderBreakerTable() {
  const b = state.breaker;
  if (!b) return;
  const now = Date.now();
  const onlyTroubled = document.getElementById('breaker-only-troubled').checked;
  const text = document.getElementById('breaker-filter').value.trim().toLowerCase();
  const all = Object.values(b.projects || {});
  let rows = all;
  if (onlyTroubled) {
    rows = rows.filter((p) => p.consecutiveFailures > 0 || p.manualPending || p.lastExitCode !== 0
      || (parseTime(p.nextAllowedAt)?.getTime() ?? 0) > now);
  }
  if (text) rows = rows.filter((p) => p.project.toLowerCase().includes(text));
  const key = breakerSort.key;
  const sign = breakerSort.dir === 'desc' ? -1 : 1;
  const value = (p) => {
    if (key === 'nextAllowedAt' || key === 'lastReportAt') return parseTime(p[key])?.getTime() ?? 0;
    if (key === 'manualPending') return p.manualPending ? 1 : 0;
    return p[key];
  };
  rows = rows.slice().sort((a, b2) => {
    const x = value(a);
    const y = value(b2);
    const c = typeof x === 'string' ? x.localeCompare(y) : x - y;
    return sign * c || a.project.localeCompare(b2.project);
  });
  breakerTable.setRows(rows);
  document.getElementById('breaker-count').textContent = `${rows.length} of ${all.length} projects`;
}

document.getElementById('breaker-only-troubled').addEventListener('change', renderBreakerTable);
document.getElementById('breaker-filter').addEventListener('input', renderBreakerTable);
document.getElementById('bypass-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = document.getElementById('bypass-project');
  const name = input.value.trim();
  if (!name) return;
  bypass(name).then(() => { input.value = ''; });
});

// ------------------------------------------------------------------------------------------ runner image

function renderImage() {
  const panel = document.getElementById('image-panel');
  const s = state.image;
  if (!s) {
    panel.replaceChildren(el('p', { class: state.imageError ? 'error-text' : 'muted' },
      state.imageError ? `The image status cannot be read: ${state.imageError.describe?.() ?? state.imageError.message}` : 'Loading…'));
    return;
  }
  const now = Date.now();
  let headline;
  if (!s.enabled) headline = el('div', { class: 'image-state' }, el('strong', null, 'Update check is off'), el('p', { class: 'muted' }, 'Set BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=true to watch the registry for a newer runner image.'));
  else if (s.updateAvailable) headline = el('div', { class: 'image-state warn' }, el('strong', null, 'Update available'), el('p', null, s.latestTag ? `A newer version tag is published: ${s.latestTag}.` : 'The registry holds a different image for the configured tag than this host.'));
  else if (!s.ready && s.lastError) headline = el('div', { class: 'image-state bad' }, el('strong', null, 'Check failed'), el('p', { class: 'muted' }, 'No check has reached the registry yet; the last error is below.'));
  else if (!s.ready) headline = el('div', { class: 'image-state' }, el('strong', null, 'Not checked yet'), el('p', { class: 'muted' }, 'The first check has not reached the registry.'));
  else if (s.lastError) headline = el('div', { class: 'image-state warn' }, el('strong', null, 'Last check failed'), el('p', { class: 'muted' }, 'The facts below are from the last check that reached the registry; the error is at the bottom.'));
  else headline = el('div', { class: 'image-state good' }, el('strong', null, 'Up to date'), el('p', { class: 'muted' }, 'The host runs the newest image the registry offers for this reference.'));
  const reference = [
    s.configuredRef ? fact('Configured', el('code', null, s.configuredRef)) : null,
    s.registry ? fact('Registry', s.registry) : null,
    s.repository ? fact('Repository', s.repository) : null,
    s.tag ? fact('Tag', s.tag) : null,
  ];
  if (!s.enabled) {
    panel.replaceChildren(headline, renderRollout(s, now), el('dl', { class: 'facts' }, reference));
    return;
  }
  panel.replaceChildren(headline, renderRollout(s, now),
    el('dl', { class: 'facts' },
      reference,
      fact('Registry digest', el('code', { title: s.digest || '' }, shortDigest(s.digest))),
      // Before a check got that far the local image was not looked at; an empty digest then says nothing.
      fact('Local digest', el('code', { title: s.localDigest || '' }, s.localDigest ? shortDigest(s.localDigest) : s.ready ? 'not on this host' : '—')),
      s.latestTag ? fact('Newest version tag', el('code', null, s.latestTag), s.latestDigest ? [' ', el('code', { title: s.latestDigest }, shortDigest(s.latestDigest))] : null) : null,
      fact('Last checked', timeElement(s.lastChecked, now)),
      s.lastError ? fact('Last error', el('span', { class: 'error-text' }, s.lastError)) : null));
}

// The image in force, the candidate and its trial (one row per repository, with its verdict and log), and the
// operator's three steps.
function renderRollout(s, now) {
  if (!s.imageInForce) return null;
  const candidate = s.candidate;
  const trial = s.trial;
  const step = (key, label, call, enabled) => el('button', {
    type: 'button', id: `image-${key}`, class: 'small', disabled: !enabled || state.pending.has(`image:${key}`),
    onclick: () => act(`image:${key}`, label, async () => { await call(); toast('ok', `${label}: done`); }),
  }, label);
  const rows = (trial?.repositories ?? []).map((r) => el('tr', { 'data-verdict': r.verdict },
    el('td', null, `${r.job}/${r.project}`),
    el('td', null, el('span', { class: `pill ${r.verdict === 'passed' ? 'good' : r.verdict === 'regressed' ? 'bad' : ''}` }, r.verdict)),
    el('td', null, r.reason || '—'),
    el('td', null, r.renovateVersion || '—'),
    el('td', null, r.log ? el('a', { href: r.log, target: '_blank', rel: 'noopener' }, 'log') : '—')));
  return el('section', { id: 'image-rollout', class: 'image-rollout' },
    el('dl', { class: 'facts' },
      fact('Policy', s.policy),
      fact('Image in force', el('code', { title: s.imageInForce.image }, shortDigest(s.imageInForce.image)),
        ` (${s.imageInForce.promotedBy}, `, timeElement(s.imageInForce.promotedAt, now), ')'),
      fact('Candidate', candidate
        ? [el('code', { title: candidate.image }, shortDigest(candidate.image)), ' ',
          el('span', { id: 'image-candidate-state', class: `pill ${candidate.state === 'held' ? 'bad' : candidate.state === 'passed' ? 'good' : 'warn'}` }, candidate.state)]
        : 'none'),
      trial ? fact('Trial', trial.outcome || 'under way', ' of ', el('code', { title: trial.image }, shortDigest(trial.image))) : null),
    rows.length ? el('table', { id: 'image-trial-table', class: 'trial-table' },
      el('thead', null, el('tr', null, ['Repository', 'Verdict', 'Reason', 'Renovate', 'Log'].map((h) => el('th', null, h)))),
      el('tbody', null, rows)) : null,
    el('div', { class: 'image-actions' },
      step('promote', 'Promote', api.imagePromote, Boolean(candidate)),
      step('hold', 'Hold', api.imageHold, Boolean(candidate) && candidate.state !== 'held'),
      step('retry', 'Retry trial', api.imageRetry, candidate?.state === 'held')));
}

// ------------------------------------------------------------------------------------------- navigation

function showView() {
  const view = ['projects', 'breaker', 'image'].includes(location.hash.slice(1)) ? location.hash.slice(1) : 'projects';
  for (const name of ['projects', 'breaker', 'image']) {
    document.getElementById(`view-${name}`).hidden = name !== view;
    const link = document.getElementById(`nav-${name}`);
    if (name === view) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  // Hidden tables could not measure themselves.
  if (view === 'projects') projectTable.render();
  if (view === 'breaker') breakerTable.render();
}

window.addEventListener('hashchange', showView);

const textFilter = document.getElementById('text-filter');
textFilter.value = state.text;
textFilter.addEventListener('input', () => {
  state.text = textFilter.value;
  projectTable.body.scrollTop = 0;
  saveUrl();
  renderProjects();
});

document.addEventListener('keydown', (event) => {
  if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
  const typing = event.target.closest?.('input, select, textarea, [contenteditable]');
  if (typing || document.querySelector('dialog[open]')) return;
  if (event.key === '/') {
    event.preventDefault();
    location.hash = '#projects';
    textFilter.focus();
  } else if (event.key === 'r') {
    refresh();
  }
});

const refreshSelect = document.getElementById('refresh-interval');
if (![...refreshSelect.options].some((o) => Number(o.value) === state.refreshSeconds)) {
  refreshSelect.append(el('option', { value: String(state.refreshSeconds) }, `${state.refreshSeconds} s`));
}
refreshSelect.value = String(state.refreshSeconds);
refreshSelect.addEventListener('change', () => {
  state.refreshSeconds = Number(refreshSelect.value);
  localStorage.setItem('brasklet.refresh', refreshSelect.value);
  scheduleRefresh();
});
document.getElementById('refresh-now').addEventListener('click', () => refresh());
document.getElementById('token-button').addEventListener('click', async () => {
  if (await askForToken()) refresh();
  renderHeader();
});
onTokenChange(() => renderHeader());
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refresh();
});

// Relative times age; redraw the visible rows now and then.
setInterval(() => {
  projectTable.render();
  breakerTable.render();
}, 15000);

initTheme(document.getElementById('theme-toggle'));
showView();
api.version().then((v) => {
  document.getElementById('version').textContent = v?.version ?? '';
}).catch(() => {});
refresh().then(() => {
  window.brasklet.timings.firstLoadMs = performance.now();
  saveUrl();
});
scheduleRefresh();

// Exposed for the console: brasklet.setToken('...') without the dialog.
window.brasklet.setToken = setToken;
