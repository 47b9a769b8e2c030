// The main page's view state and the pure logic on it: what the URL and local storage say at load, what the
// URL says after a change, which projects a view shows and in which order, and which projects are stale.
// Nothing here touches the DOM, the network or the clock (callers pass "now"), so Node runs it as it is.

import { durationSeconds, parseTime } from './format.js';

export const statuses = ['scheduled', 'running', 'completed', 'failed', 'cancelled'];
export const statusRank = { running: 0, scheduled: 1, failed: 2, cancelled: 3, completed: 4 };

// The queue classes of a waiting project, in the order the dispatch takes them.
export const queueClasses = ['on_demand', 'replay', 'routine'];
export const queueClassLabels = { on_demand: 'on demand', replay: 'replay', routine: 'routine' };

const defaultStaleDays = 7;
const defaultRefreshSeconds = 10;
const dayMs = 86400000;

export function parseSort(text) {
  if (!text) return null;
  const [key, dir] = text.split(':');
  return key ? { key, dir: dir === 'desc' ? 'desc' : 'asc' } : null;
}

// A project is stale when it has had no successful run for this many days (7 unless the view says else):
// the URL's staleDays first, then the stored choice, each only when it is a whole number above zero.
export function initialStaleDays(params, storage) {
  for (const text of [params.get('staleDays'), storage.getItem('brasklet.staleDays')]) {
    const days = Number(text);
    if (text && Number.isInteger(days) && days > 0) return days;
  }
  return defaultStaleDays;
}

// Seconds between re-reads: the URL's refresh (0 turns it off), then the stored choice, then 10.
export function initialRefresh(params, storage) {
  const fromUrl = Number(params.get('refresh'));
  if (params.has('refresh') && Number.isFinite(fromUrl) && fromUrl >= 0) return fromUrl;
  const stored = Number(storage.getItem('brasklet.refresh'));
  return Number.isFinite(stored) && storage.getItem('brasklet.refresh') !== null ? stored : defaultRefreshSeconds;
}

// The view a page load starts with, from its query and local storage.
export function initialView(params, storage) {
  return {
    selectedJob: params.get('job') || '',
    statusFilter: statuses.includes(params.get('status')) ? params.get('status') : 'all',
    text: params.get('q') || '',
    sort: parseSort(params.get('sort')) || { key: 'name', dir: 'asc' },
    staleOnly: params.get('stale') === '1',
    staleDays: initialStaleDays(params, storage),
    refreshSeconds: initialRefresh(params, storage),
  };
}

// The query string (without "?") that describes the view, starting from the current one so that parameters
// the view does not own stay; a value equal to its default is left out.
export function viewQuery(search, view) {
  const next = new URLSearchParams(search);
  const set = (key, value, fallback) => (value && value !== fallback ? next.set(key, value) : next.delete(key));
  set('job', view.selectedJob);
  set('status', view.statusFilter, 'all');
  set('q', view.text);
  set('sort', `${view.sort.key}:${view.sort.dir}`, 'name:asc');
  set('stale', view.staleOnly ? '1' : '');
  set('staleDays', String(view.staleDays), String(defaultStaleDays));
  return next.toString();
}

export function prTotal(project) {
  const a = project.prActivity;
  return a ? a.created + a.updated + a.automerged + a.needsApproval + a.unchanged : -1;
}

// No completed run within the stale period, or none at all.
export function isStale(project, now, staleDays) {
  const success = parseTime(project.lastSuccess);
  return !success || now - success.getTime() > staleDays * dayMs;
}

// A waiting project's place in the queue: its class (label and rank, 0 going first) and how long it has
// waited, in whole seconds, at "now"; null for a project that waits for nothing.
export function queueInfo(project, now) {
  if (project.status !== 'scheduled') return null;
  const rank = queueClasses.indexOf(project.queueClass);
  if (rank < 0) return null;
  const since = parseTime(project.scheduledAt);
  return {
    cls: project.queueClass,
    label: queueClassLabels[project.queueClass],
    rank,
    since,
    waitSeconds: since ? Math.max(0, Math.floor((now - since.getTime()) / 1000)) : null,
  };
}

// A wait as the table shows it: "40 s", "12 min", "3 h 5 min", "2 d 4 h".
export function waitText(seconds) {
  if (seconds === null || seconds === undefined) return '';
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return minutes % 60 ? `${hours} h ${minutes % 60} min` : `${hours} h`;
  const days = Math.floor(hours / 24);
  return hours % 24 ? `${days} d ${hours % 24} h` : `${days} d`;
}

// The queue order of one job's projects: the dispatch's own (class, then the oldest request), the projects
// that wait for nothing after them.
function queueKey(p) {
  const info = queueInfo(p, 0);
  if (!info) return Number.MAX_SAFE_INTEGER;
  return info.rank * 1e14 + (info.since ? info.since.getTime() : 0);
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Sort keys, computed once per project and sort: parsing 10,000 times inside the comparator is what makes
// a big table slow.
const sortKeys = {
  name: (p) => p.name,
  status: (p) => statusRank[p.status] ?? 9,
  lastRun: (p) => parseTime(p.lastRun)?.getTime() ?? 0,
  duration: (p) => durationSeconds(p.duration),
  result: (p) => p.renovateResultStatus || '',
  prs: (p) => prTotal(p),
  warnings: (p) => p.logIssues?.warnCount ?? -1,
  errors: (p) => p.logIssues?.errorCount ?? -1,
  queue: queueKey,
};

// The projects the view shows, in its order: by status, staleness and text (in the name or the result, any
// case), sorted by the view's key with ties (and unknown keys) by name.
export function visibleProjects(projects, view, now) {
  const text = view.text.trim().toLowerCase();
  let rows = projects;
  if (view.statusFilter !== 'all') rows = rows.filter((p) => p.status === view.statusFilter);
  if (view.staleOnly) rows = rows.filter((p) => isStale(p, now, view.staleDays));
  if (text) {
    rows = rows.filter((p) => p.name.toLowerCase().includes(text)
      || (p.renovateResultStatus || '').toLowerCase().includes(text));
  }
  const keyOf = sortKeys[view.sort.key] || sortKeys.name;
  const sign = view.sort.dir === 'desc' ? -1 : 1;
  const keyed = rows.map((p) => ({ p, k: keyOf(p) }));
  keyed.sort((a, b) => {
    const c = typeof a.k === 'string' ? collator.compare(a.k, b.k) : a.k - b.k;
    return sign * c || collator.compare(a.p.name, b.p.name);
  });
  return keyed.map((x) => x.p);
}
