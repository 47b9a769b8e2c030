// The main page's view logic (static/js/state.js) under Node's own test runner: no browser, no service.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  initialView, isStale, parseSort, prTotal, queueInfo, viewQuery, visibleProjects, waitText,
} from '../../static/js/state.js';

const storage = (entries = {}) => ({ getItem: (key) => (key in entries ? entries[key] : null) });
const now = Date.parse('2026-03-10T12:00:00Z');
const daysAgo = (days) => new Date(now - days * 86400000).toISOString();
const defaults = { statusFilter: 'all', text: '', staleOnly: false, staleDays: 7, sort: { key: 'name', dir: 'asc' } };

test('the view a page load starts with comes from the query, then local storage, then defaults', () => {
  const cases = [
    ['', {}, { selectedJob: '', statusFilter: 'all', text: '', sort: { key: 'name', dir: 'asc' }, staleOnly: false, staleDays: 7, refreshSeconds: 10 }],
    ['job=nightly&status=failed&q=api&sort=lastRun:desc&stale=1&staleDays=30&refresh=0', { 'brasklet.staleDays': '3', 'brasklet.refresh': '60' },
      { selectedJob: 'nightly', statusFilter: 'failed', text: 'api', sort: { key: 'lastRun', dir: 'desc' }, staleOnly: true, staleDays: 30, refreshSeconds: 0 }],
    ['status=bogus&sort=prs:sideways&stale=true', {}, { statusFilter: 'all', sort: { key: 'prs', dir: 'asc' }, staleOnly: false }],
    ['sort=:desc', {}, { sort: { key: 'name', dir: 'asc' } }],
    ['staleDays=0', { 'brasklet.staleDays': '14' }, { staleDays: 14 }],
    ['staleDays=2.5', { 'brasklet.staleDays': 'x' }, { staleDays: 7 }],
    ['staleDays=-3', {}, { staleDays: 7 }],
    ['refresh=-1', { 'brasklet.refresh': '30' }, { refreshSeconds: 30 }],
    ['refresh=abc', { 'brasklet.refresh': '0' }, { refreshSeconds: 0 }],
    ['refresh=', {}, { refreshSeconds: 0 }],                 // an empty value reads as 0: refreshing off
    ['', { 'brasklet.refresh': 'soon' }, { refreshSeconds: 10 }],
  ];
  for (const [query, stored, want] of cases) {
    const view = initialView(new URLSearchParams(query), storage(stored));
    for (const [key, value] of Object.entries(want)) assert.deepEqual(view[key], value, `${query} → ${key}`);
  }
});

test('the URL holds only what differs from the defaults and keeps parameters it does not own', () => {
  const cases = [
    ['', { selectedJob: '', ...defaults }, ''],
    ['refresh=5', { selectedJob: 'nightly', ...defaults }, 'refresh=5&job=nightly'],
    ['job=old&q=x&stale=1&staleDays=30&sort=name%3Adesc', { selectedJob: 'new', ...defaults }, 'job=new'],
    ['', { selectedJob: 'a b', ...defaults, statusFilter: 'running', text: 'org/ä', sort: { key: 'prs', dir: 'desc' }, staleOnly: true, staleDays: 30 },
      'job=a+b&status=running&q=org%2F%C3%A4&sort=prs%3Adesc&stale=1&staleDays=30'],
  ];
  for (const [search, view, want] of cases) assert.equal(viewQuery(search, view), want, search);
  const view = { selectedJob: 'j', ...defaults, statusFilter: 'failed', sort: { key: 'lastRun', dir: 'desc' }, staleDays: 3 };
  const back = initialView(new URLSearchParams(viewQuery('', view)), storage());
  for (const key of Object.keys(view)) assert.deepEqual(back[key], view[key], `round trip of ${key}`);
});

test('a project is stale without a successful run within the stale period', () => {
  const cases = [
    [undefined, 7, true],
    ['', 7, true],
    ['not a time', 7, true],
    [daysAgo(6.9), 7, false],
    [daysAgo(7), 7, false],                                   // exactly the period is still fresh
    [daysAgo(7.01), 7, true],
    [daysAgo(2), 1, true],
    [daysAgo(29), 30, false],
  ];
  for (const [lastSuccess, days, want] of cases) assert.equal(isStale({ lastSuccess }, now, days), want, `${lastSuccess} / ${days}`);
});

const projects = [
  { name: 'org/app10', status: 'completed', lastSuccess: daysAgo(1), lastRun: daysAgo(1), duration: '1m30s', renovateResultStatus: 'done',
    prActivity: { created: 1, updated: 0, automerged: 2, needsApproval: 0, unchanged: 0 }, logIssues: { warnCount: 2, errorCount: 0 } },
  { name: 'org/app9', status: 'failed', lastSuccess: daysAgo(20), lastRun: daysAgo(0.5), duration: '5s', renovateResultStatus: 'Error-API',
    logIssues: { warnCount: 0, errorCount: 4 } },
  { name: 'Org/Lib', status: 'running', lastRun: daysAgo(0.1), renovateResultStatus: '' },
  { name: 'org/tool', status: 'scheduled', lastSuccess: daysAgo(3), lastRun: daysAgo(2), duration: '2h',
    prActivity: { created: 0, updated: 0, automerged: 0, needsApproval: 1, unchanged: 5 } },
  { name: 'other/api-client', status: 'cancelled', lastRun: daysAgo(10), duration: '500ms' },
];

test('the projects a view shows and their order', () => {
  const cases = [
    [{}, ['org/app9', 'org/app10', 'Org/Lib', 'org/tool', 'other/api-client']],     // numbers compare as numbers
    [{ sort: { key: 'name', dir: 'desc' } }, ['other/api-client', 'org/tool', 'Org/Lib', 'org/app10', 'org/app9']],
    [{ sort: { key: 'status', dir: 'asc' } }, ['Org/Lib', 'org/tool', 'org/app9', 'other/api-client', 'org/app10']],
    [{ sort: { key: 'lastRun', dir: 'desc' } }, ['Org/Lib', 'org/app9', 'org/app10', 'org/tool', 'other/api-client']],
    [{ sort: { key: 'duration', dir: 'desc' } }, ['org/tool', 'org/app10', 'org/app9', 'other/api-client', 'Org/Lib']],
    [{ sort: { key: 'prs', dir: 'desc' } }, ['org/tool', 'org/app10', 'org/app9', 'Org/Lib', 'other/api-client']],
    [{ sort: { key: 'errors', dir: 'desc' } }, ['org/app9', 'org/app10', 'Org/Lib', 'org/tool', 'other/api-client']],
    [{ sort: { key: 'result', dir: 'asc' } }, ['Org/Lib', 'org/tool', 'other/api-client', 'org/app10', 'org/app9']],
    [{ sort: { key: 'nonsense', dir: 'desc' } }, ['other/api-client', 'org/tool', 'Org/Lib', 'org/app10', 'org/app9']],
    [{ statusFilter: 'failed' }, ['org/app9']],
    [{ staleOnly: true }, ['org/app9', 'Org/Lib', 'other/api-client']],
    [{ staleOnly: true, staleDays: 30 }, ['Org/Lib', 'other/api-client']],
    [{ text: '  LIB ' }, ['Org/Lib']],                                              // trimmed, any case
    [{ text: 'api' }, ['org/app9', 'other/api-client']],                            // the result text counts too
    [{ text: 'api', statusFilter: 'cancelled' }, ['other/api-client']],
    [{ text: 'nothing' }, []],
  ];
  for (const [change, want] of cases) {
    const view = { ...defaults, ...change };
    // Given in two orders: ties fall back to the name, not to where a project stood.
    for (const input of [projects, [...projects].reverse()]) {
      assert.deepEqual(visibleProjects(input, view, now).map((p) => p.name), want, JSON.stringify(change));
    }
  }
});

test('sorting keeps the input as it was', () => {
  const before = projects.map((p) => p.name);
  visibleProjects(projects, { ...defaults, sort: { key: 'status', dir: 'desc' } }, now);
  assert.deepEqual(projects.map((p) => p.name), before);
});

test('small readers', () => {
  assert.equal(parseSort(''), null);
  assert.deepEqual(parseSort('duration'), { key: 'duration', dir: 'asc' });
  assert.equal(prTotal({}), -1);
  assert.equal(prTotal(projects[0]), 3);
});

const minutesAgo = (minutes) => new Date(now - minutes * 60000).toISOString();

test('a waiting project shows its class and how long it has waited; others wait for nothing', () => {
  const cases = [
    [{ status: 'scheduled', queueClass: 'on_demand', scheduledAt: minutesAgo(12) }, { label: 'on demand', rank: 0, waitSeconds: 720 }],
    [{ status: 'scheduled', queueClass: 'replay', scheduledAt: minutesAgo(0.5) }, { label: 'replay', rank: 1, waitSeconds: 30 }],
    [{ status: 'scheduled', queueClass: 'routine' }, { label: 'routine', rank: 2, waitSeconds: null }],
    [{ status: 'scheduled', queueClass: 'routine', scheduledAt: new Date(now + 5000).toISOString() }, { waitSeconds: 0 }],  // a clock ahead
    [{ status: 'scheduled' }, null],                                           // an answer without classes
    [{ status: 'scheduled', queueClass: 'urgent' }, null],
    [{ status: 'running', queueClass: 'on_demand', scheduledAt: minutesAgo(1) }, null],
  ];
  for (const [project, want] of cases) {
    const info = queueInfo(project, now);
    if (want === null) {
      assert.equal(info, null, JSON.stringify(project));
      continue;
    }
    for (const [key, value] of Object.entries(want)) assert.equal(info[key], value, `${JSON.stringify(project)} → ${key}`);
  }
  const texts = [[0, '0 s'], [59, '59 s'], [60, '1 min'], [3599, '59 min'], [3600, '1 h'], [3660 * 3 + 120, '3 h 5 min'],
    [86400, '1 d'], [86400 * 2 + 3600 * 4 + 59, '2 d 4 h']];
  for (const [seconds, want] of texts) assert.equal(waitText(seconds), want, String(seconds));
});

test('sorting by queue order follows the dispatch: class first, then the oldest request, the rest after', () => {
  const queue = [
    { name: 'a/routine-old', status: 'scheduled', queueClass: 'routine', scheduledAt: minutesAgo(300) },
    { name: 'b/asked-late', status: 'scheduled', queueClass: 'on_demand', scheduledAt: minutesAgo(1) },
    { name: 'c/done', status: 'completed' },
    { name: 'd/replay', status: 'scheduled', queueClass: 'replay', scheduledAt: minutesAgo(2) },
    { name: 'e/asked-early', status: 'scheduled', queueClass: 'on_demand', scheduledAt: minutesAgo(5) },
    { name: 'f/routine-new', status: 'scheduled', queueClass: 'routine', scheduledAt: minutesAgo(10) },
    { name: 'g/running', status: 'running' },
  ];
  const order = ['e/asked-early', 'b/asked-late', 'd/replay', 'a/routine-old', 'f/routine-new', 'c/done', 'g/running'];
  for (const input of [queue, [...queue].reverse()]) {
    assert.deepEqual(visibleProjects(input, { ...defaults, sort: { key: 'queue', dir: 'asc' } }, now).map((p) => p.name), order);
  }
  const view = initialView(new URLSearchParams('sort=queue:asc'), storage());
  assert.deepEqual(view.sort, { key: 'queue', dir: 'asc' });
  assert.equal(viewQuery('', { selectedJob: '', ...defaults, sort: { key: 'queue', dir: 'asc' } }), 'sort=queue%3Aasc');
});
