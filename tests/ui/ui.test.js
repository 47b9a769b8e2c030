// brasklet's pages in a real browser against the real service: discovery fills the job list, a trigger
// runs a project to completion, a cancel stops one, the live log follows a container to its "done", the
// breaker view shows what failing runs did, the run history of those runs shows in a project's dialog and the
// job's chart, the stale filter finds the projects that never succeeded, waiting projects show their queue
// class and wait and sort by queue order, a phone-width screen shows compact
// rows, and a job of 10,000 projects renders and filters in under a second. Screenshots of the main views go
// to UI_ARTIFACTS.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { bigJobHistorySql, bigJobSql, docker, freePort, launchBrowser, Service, sleep, sourceDir, sqlite } from './harness.js';

const binary = process.env.BRASKLET_BINARY || path.join(sourceDir, 'build/brasklet');
const artifacts = process.env.UI_ARTIFACTS || path.join(sourceDir, 'build/ui-artifacts');
const id = `${process.pid}-${Date.now().toString(36)}`;
// Every container of these tests carries the label brasklet/job-name with one of these names, which only
// these tests use; that is how the clean-up finds them and nothing else.
const job = `ui-test-${id}`;
const bigJob = `ui-test-${id}-big`;
const bigCount = 10000;
// A job of one project whose run ends with the forge's rate limit (the stand-in replays Renovate's lines for
// it), scheduled from the start: the breaker view then shows the job's forge paused.
const limitedJob = `ui-test-${id}-limited`;
const limited = 'test/fixture-built-v44-github-ratelimit-info';
// A service of its own with one slot, held by the oldest on-demand request (a run of five minutes): the other
// projects of its job wait behind it, each in its class since its request.
const queueJob = `ui-test-${id}-queue`;
const queued = [
  ['hold/sleep-300', 3, 60],
  ['queue/backlog-1', 1, 180],
  ['queue/backlog-2', 1, 120],
  ['queue/replayed-3', 2, 5],
  ['queue/asked-4', 3, 12],
];

// Long enough that a job list refresh every 2 s sees it running even on a slow (sanitizer) build.
const sleepy = 'test/sleep-10';
const long = 'test/sleep-120';
const writer = 'test/stdout-15+sleep-12+stdout-15+sleep-3';
const fixture = 'test/fixture-v44-mockgitea-run1-debug';
const failing = ['test/exit-1', 'test/exit-2', 'test/exit-3'];
const discovered = [sleepy, long, writer, fixture, ...failing];

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const accessibility = [];

// The tests after the first build on the projects it discovers; without them they would only time out.
let discoveredAll = false;

function needsProjects(t) {
  if (!discoveredAll) t.skip('the discovered projects are missing (see the first test)');
  return discoveredAll;
}

let dir;
let service;
let browser;
let page;
const problems = [];

// Every view is saved in both colour schemes (NAME-light.png and NAME-dark.png), and the axe rules of WCAG 2
// A and AA run over the page in each, colour contrast included; the last test asserts that none was broken.
let scheme = 'light';

async function setScheme(next) {
  scheme = next;
  await page.emulateMedia({ colorScheme: next });
}

async function shot(name) {
  const schemes = scheme === 'light' ? ['light', 'dark'] : ['dark', 'light'];
  const showScheme = async (current) => {
    await page.emulateMedia({ colorScheme: current });
    // Two frames: the new colours are applied and drawn.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };
  // Both pictures first, so that they show the same moment of a run.
  for (const current of schemes) {
    await showScheme(current);
    await page.screenshot({ path: path.join(artifacts, `${name}-${current}.png`), fullPage: false });
  }
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  for (const current of schemes.reverse()) {
    await showScheme(current);
    const result = await page.evaluate(() => window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa'] }));
    for (const violation of result.violations) {
      accessibility.push(`${name} (${current}): ${violation.id} (${violation.impact}): ${violation.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
    }
  }
}

function row(name) {
  return page.locator('#project-table .vt-row').filter({ has: page.getByRole('button', { name: `Details of ${name}`, exact: true }) });
}

async function rowStatus(name) {
  return (await row(name).locator('.c-status .badge').textContent({ timeout: 1000 }).catch(() => null))?.trim();
}

// Waits until the project's row shows one of the states (the page refreshes every 2 s here).
async function waitForStatus(name, states, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await rowStatus(name);
    if (states.includes(last)) return last;
    await sleep(200);
  }
  // What the page showed instead, so that a failure here can be told apart from a slow run.
  const shown = await page.evaluate(() => ({
    url: location.href,
    filter: document.getElementById('text-filter')?.value,
    count: document.getElementById('row-count')?.textContent,
    dialogs: [...document.querySelectorAll('dialog[open]')].map((d) => d.id),
    rows: [...document.querySelectorAll('#project-table .vt-row:not([hidden])')].map((r) => r.textContent.slice(0, 80)),
  })).catch((err) => `page not readable: ${err.message}`);
  await page.screenshot({ path: path.join(artifacts, `timeout-${name.replaceAll('/', '_')}.png`) }).catch(() => {});
  throw new Error(`${name} did not reach ${states.join('/')} within ${timeoutMs} ms (last seen: ${last}); page: ${JSON.stringify(shown)}`);
}

// The stand-in with this tree's built fixtures copied in, under a tag of this run: the shared tag may be
// rebuilt meanwhile by another build tree on the same Engine, from fixtures that lack the rate-limit lines.
const image = `brasklet-test/renovate-ui:${id}`;

function makeImage() {
  const holder = `brasklet-ui-image-${id}`;
  const fixtures = path.join(sourceDir, 'tests/fixtures/renovate');
  docker('create', '--name', holder, 'brasklet-test/renovate:latest', '/bin/true');
  try {
    for (const name of fs.readdirSync(fixtures).filter((n) => n.startsWith('built-'))) {
      docker('cp', path.join(fixtures, name), `${holder}:/fixtures/`);
    }
    docker('commit', holder, image);
  } finally {
    docker('rm', '-f', holder);
  }
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  makeImage();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasklet-ui-'));
  const db = path.join(dir, 'state.db');
  const env = {
    BRASKLET_PLATFORM_ENDPOINT: 'https://forge.example.test/api/v1',
    RENOVATE_TOKEN: 'ui-test-token',
    BRASKLET_SQLITE_PATH: db,
    BRASKLET_SERVER_PORT: String(await freePort()),
    BRASKLET_IMAGE: image,
    BRASKLET_IMAGE_PULL_POLICY: 'never',
    BRASKLET_IMAGE_CACHE_TTL: '0',
    BRASKLET_CHECK_UPDATE_RUNNER_IMAGE: 'false',
    // Once a year on 1 January: no cron cycle during the tests.
    BRASKLET_CRON_SCHEDULE: '0 0 1 1 *',
    BRASKLET_PARALLELISM: '4',
    BRASKLET_RAPID_FAIL_THRESHOLD: '3',
    BRASKLET_SHUTDOWN_GRACE_PERIOD: '5',
    BRASKLET_LOG_LEVEL: 'info',
    RENOVATE_TEST_DISCOVERED: JSON.stringify(discovered),
  };

  // A first start creates the schema and the default job; the job is then renamed to this run's own name
  // and the big job added beside it.
  const seed = new Service(binary, env);
  await seed.start({ checkHttp: false });
  await seed.stop();
  sqlite(db, `
UPDATE renovate_jobs SET name = '${job}' WHERE name = 'default';
UPDATE webhook_tokens SET job_name = '${job}' WHERE job_name = 'default';
INSERT INTO renovate_jobs (name, schedule, image, platform, endpoint, webhook_enabled, debug_mode)
  SELECT '${bigJob}', schedule, image, platform, endpoint, 0, 0 FROM renovate_jobs WHERE name = '${job}';
INSERT INTO renovate_jobs (name, schedule, image, platform, endpoint, webhook_enabled, debug_mode)
  SELECT '${limitedJob}', schedule, image, platform, endpoint, 0, 0 FROM renovate_jobs WHERE name = '${job}';
INSERT INTO projects (job_name, full_name, status) VALUES ('${limitedJob}', '${limited}', 'scheduled');
${bigJobSql(bigJob, bigCount)}
${bigJobHistorySql(bigJob, bigCount)}
`);
  assert.equal(sqlite(db, `SELECT count(*) FROM projects WHERE job_name = '${bigJob}';`).trim(), String(bigCount));

  service = new Service(binary, env);
  await service.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  // The browser reports every error answer as a failed resource; the tests provoke some on purpose.
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(`console: ${message.text()}`);
    }
  });
});

after(async () => {
  await browser?.close();
  const exit = await service?.stop();
  if (service) fs.writeFileSync(path.join(artifacts, 'service.log'), service.stdout + service.stderr);
  for (const name of [job, bigJob, limitedJob]) {
    const ids = docker('ps', '-aq', '--filter', `label=brasklet/job-name=${name}`);
    if (ids) docker('rm', '-f', ...ids.split('\n'));
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  try {
    docker('image', 'rm', '-f', image);
  } catch {
    // a later run's clean-up is no worse
  }
  assert.deepEqual(exit, { code: 0, signal: null }, `brasklet did not stop cleanly:\n${service?.tail()}`);
});

test('the job list shows the discovered projects', async () => {
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=2`);
  await page.getByRole('tab', { name: new RegExp(`^${job} `) }).waitFor();
  await page.getByRole('button', { name: 'Discover now' }).click();
  for (const name of discovered) {
    await row(name).waitFor({ timeout: 60000 });
  }
  assert.match(await page.locator('#row-count').textContent(), /^7 projects$/);
  // The job's facts: platform endpoint, schedule, discovery state.
  const panel = page.locator('#job-panel');
  assert.match(await panel.textContent(), /forge\.example\.test\/api\/v1/);
  assert.match(await panel.textContent(), /0 0 1 1 \*/);
  await page.locator('#job-panel .badge.discovery-completed').waitFor({ timeout: 30000 });
  // Forge links come from the endpoint without its API path.
  assert.equal(await row(sleepy).locator('a.forge-link').getAttribute('href'), 'https://forge.example.test/test/sleep-10/pulls');
  discoveredAll = true;
  await shot('jobs-discovered');
});

test('the breaker view shows a forge paused for its rate limit, as the API and the metrics do', async () => {
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=2#breaker`);
  const pauses = page.locator('#breaker-panel .forge-pauses');
  await pauses.waitFor({ timeout: 60000 });
  const text = await pauses.textContent();
  assert.match(text, new RegExp(`${limitedJob}: no new run until in \\d+ min`));
  assert.match(text, /pause 1 in a row/);
  assert.match(text, /Rate limit exceeded - aborting/);
  assert.match(await page.locator('#breaker-panel .breaker-facts').textContent(), /Forges paused\s*1/);
  const state = await service.api('GET', 'breaker/state');
  const pause = state.body.forgePauses[limitedJob];
  assert.equal(pause.paused, true);
  assert.equal(pause.strikes, 1);
  assert.equal(Date.parse(pause.until) - Date.parse(pause.since), 10 * 60 * 1000);
  assert.equal(state.body.forgePauses[job], undefined, 'other jobs are not paused');
  const metrics = await (await fetch(`${service.url}/metrics`)).text();
  assert.match(metrics, new RegExp(`renovate_forge_paused\\{job="${limitedJob}"\\} 1`));
  await shot('breaker-forge-paused');
  // The tests after this one go on from the job's project list.
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=2`);
  if (discoveredAll) await row(sleepy).waitFor();
});

test('a trigger makes the row go running, then completed', async (t) => {
  if (!needsProjects(t)) return;
  await waitForStatus(sleepy, ['completed'], 90000);
  const before = await row(sleepy).locator('.c-time time').getAttribute('datetime');
  await row(sleepy).getByRole('button', { name: `Trigger ${sleepy}` }).click();
  await waitForStatus(sleepy, ['running'], 30000);
  await shot('project-running');
  await waitForStatus(sleepy, ['completed'], 60000);
  const afterRun = await row(sleepy).locator('.c-time time').getAttribute('datetime');
  assert.ok(Date.parse(afterRun) > Date.parse(before), `last run moved on: ${before} -> ${afterRun}`);
  assert.match(await row(sleepy).locator('.c-num').first().textContent(), /^\d+s$/);
});

test('cancel stops a running project', async (t) => {
  if (!needsProjects(t)) return;
  await waitForStatus(long, ['running'], 90000);
  // The notice is shown for a few seconds only: watch for it from the click on, beside the row's status.
  const notice = page.getByText(`${long} cancelled`).waitFor({ timeout: 30000 });
  // The button is held down across a refresh of the rows, which rebuilds them: the release still clicks it.
  await row(long).getByRole('button', { name: `Cancel ${long}` }).hover();
  const renders = await page.evaluate(() => window.brasklet.timings.projectsRendered ?? 0);
  await page.mouse.down();
  await page.waitForFunction((n) => (window.brasklet.timings.projectsRendered ?? 0) > n, renders, { timeout: 10000 });
  await page.mouse.up();
  await waitForStatus(long, ['cancelled'], 15000);
  await notice;
});

test('the live log shows lines while the container writes them, then done', async (t) => {
  if (!needsProjects(t)) return;
  await waitForStatus(writer, ['completed'], 90000);
  await row(writer).getByRole('button', { name: `Trigger ${writer}` }).click();
  await waitForStatus(writer, ['running'], 30000);
  await row(writer).getByRole('link', { name: `Live log of ${writer}` }).click();
  await page.waitForURL(/\/logs\?/);
  // The page reads the project's status first and, since it runs, follows the live log.
  await page.locator('#mode-live[aria-pressed="true"]').waitFor({ timeout: 10000 });
  // The first fifteen lines arrive while the container still sleeps before writing the rest.
  await page.locator('.ll-msg', { hasText: 'stand-in line 15 of 15' }).first().waitFor({ timeout: 30000 });
  const midway = await page.locator('.ll-msg', { hasText: /^stand-in line \d+ of 15$/ }).count();
  assert.ok(midway >= 15 && midway < 30, `lines before the end of the run: ${midway}`);
  assert.equal(await page.locator('.ll-marker.done').count(), 0, 'done before the container ended');
  await shot('logs-live');
  await page.locator('.ll-marker.done').waitFor({ timeout: 60000 });
  assert.equal(await page.locator('.ll-msg', { hasText: /^stand-in line \d+ of 15$/ }).count(), 30);
  assert.match(await page.locator('#stream-state').textContent(), /Done/);
  // Level filter: the stand-in's standard-error line comes wrapped as a level-60 record.
  await page.selectOption('#level-filter', '50');
  assert.match(await page.locator('#line-count').textContent(), /^1 of \d+ lines$/);
  await page.selectOption('#level-filter', '0');
  await page.fill('#log-filter', 'line 7 of');
  assert.match(await page.locator('#line-count').textContent(), /^2 of \d+ lines$/);
  await page.fill('#log-filter', '');

  // The stored log of the same run, read through the other endpoint once the exit has been handled.
  await page.goto(`${service.url}/logs?job=${encodeURIComponent(job)}&project=${encodeURIComponent(writer)}&mode=stored`);
  await page.locator('.ll-marker.done').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('.ll-msg', { hasText: /^stand-in line \d+ of 15$/ }).count(), 30);
  await page.locator('#unfold').check();
  await page.fill('#log-filter', 'line 1');
  await shot('logs-stored-done');
});

test('a project\'s details show its pull requests and log issues; the keyboard reaches them', async (t) => {
  if (!needsProjects(t)) return;
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=2`);
  await waitForStatus(fixture, ['completed'], 90000);
  await page.fill('#text-filter', 'fixture');
  await page.locator('#project-table .vt-body').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const dialog = page.locator('#project-dialog');
  await dialog.waitFor();
  assert.equal(await page.locator('#project-dialog-title').textContent(), fixture);
  assert.ok(await dialog.locator('.detail-table tbody tr').count() > 0, 'pull requests listed');
  await shot('project-detail');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  await page.fill('#text-filter', '');
});

test('the breaker view shows the open breaker after rapid failures, and resets it', async (t) => {
  if (!needsProjects(t)) return;
  // A page of its own: what the previous test left (its text filter, focus, dialog) must not hide these rows.
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=2`);
  for (const name of failing) await waitForStatus(name, ['failed'], 90000);
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=2#breaker`);
  const state = page.locator('#breaker-panel .breaker-state');
  await state.waitFor();
  assert.match(await state.textContent(), /Open/);
  // Three of this test's projects failed within seconds; the threshold is three.
  assert.match(await state.textContent(), /\d+ rapid failures within 5m0s/);
  assert.match(await page.locator('#breaker-pill').textContent(), /open/);
  const rows = page.locator('#breaker-table .vt-spacer .vt-row:not([hidden])');
  await rows.first().waitFor();
  const names = await rows.locator('.c-name').allTextContents();
  for (const name of failing) assert.ok(names.includes(name), `${name} in ${names}`);
  await page.getByRole('button', { name: `Bypass the breaker once for ${failing[0]}` }).click();
  await page.locator('#breaker-table .vt-row', { hasText: failing[0] }).locator('.badge', { hasText: 'pending' }).waitFor();
  await shot('breaker-open');

  await page.getByRole('button', { name: 'Reset breaker' }).click();
  await page.locator('#confirm-dialog').getByRole('button', { name: 'Reset' }).click();
  await page.getByText(/Breaker reset \(was open\)/).waitFor();
  await page.locator('#breaker-panel .breaker-state.closed').waitFor();
  assert.match(await page.locator('#breaker-pill').textContent(), /closed/);
});

// The run history of the projects the tests above ran: the writer ran twice (after discovery and for the
// live log), the failing ones at least once, each run appended by the service's exit handling.
test('a project\'s dialog shows its runs as a strip and a table; a run opens the end of its log', async (t) => {
  if (!needsProjects(t)) return;
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=2`);
  await waitForStatus(writer, ['completed'], 90000);
  const answer = await service.api('GET', `history?${new URLSearchParams({ renovateJob: job, project: writer })}`);
  assert.equal(answer.status, 200);
  const runs = answer.body.runs;
  assert.ok(runs.length >= 2, `runs of ${writer}: ${runs.length}`);

  await row(writer).getByRole('button', { name: `Details of ${writer}`, exact: true }).click();
  const history = page.locator('#project-history');
  await history.locator('.history-table').waitFor({ timeout: 10000 });
  // One bar and one row per run; the strip runs oldest to newest, the table newest first.
  const bars = history.locator('.history-strip rect');
  assert.equal(await bars.count(), runs.length);
  assert.equal(await bars.last().getAttribute('data-run'), String(runs[0].id));
  assert.deepEqual(await bars.evaluateAll((rects) => rects.map((r) => r.getAttribute('class'))),
    runs.slice().reverse().map((r) => `hs-bar hs-${r.status}`));
  // Height by run time: the bar of the longer run is not the shorter one.
  const heights = await bars.evaluateAll((rects) => rects.map((r) => Number(r.getAttribute('height'))));
  const longest = runs.slice().reverse().reduce((best, r, i, all) => (r.durationMs > all[best].durationMs ? i : best), 0);
  assert.equal(Math.max(...heights), heights[longest], `heights ${heights} for ${runs.map((r) => r.durationMs)}`);
  const rows = history.locator('tr.run-row');
  assert.equal(await rows.count(), runs.length);
  const first = await rows.first().locator('td').allTextContents();
  assert.match(first[0], /completed/);
  assert.equal(first[2].trim(), runTimeText(runs[0].durationMs));
  assert.deepEqual(first.slice(3).map((c) => Number(c)),
    [runs[0].prs.created, runs[0].prs.updated, runs[0].prs.merged, runs[0].warnings, runs[0].errors]);

  // A bar's click opens its run; so does the keyboard on the row's status button.
  const snippet = history.locator(`#run-snippet-${runs[0].id}`);
  assert.ok(await snippet.isHidden());
  await bars.last().click();
  await snippet.locator('pre').waitFor();
  assert.match(await snippet.locator('pre').textContent(), /stand-in line 15 of 15"[^\n]*\n?$/);
  assert.equal(await rows.first().getByRole('button').getAttribute('aria-expanded'), 'true');
  // The end of the log is in view.
  assert.ok(await snippet.locator('pre').evaluate((pre) => pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 2));
  await shot('project-history');
  await rows.first().getByRole('button').focus();
  await page.keyboard.press('Enter');
  assert.ok(await snippet.isHidden());
  await page.keyboard.press('Escape');
  await page.locator('#project-dialog').waitFor({ state: 'hidden' });

  // A failed run's row says so, with its exit code beside the log end.
  await row(failing[0]).getByRole('button', { name: `Details of ${failing[0]}`, exact: true }).click();
  await history.locator('tr.run-row').first().waitFor({ timeout: 10000 });
  assert.match(await history.locator('tr.run-row').first().textContent(), /failed/);
  await history.locator('tr.run-row').first().getByRole('button').click();
  assert.match(await history.locator('.run-snippet:not([hidden]) .snippet-facts').textContent(), /exit code 1/);
  await page.keyboard.press('Escape');
});

function runTimeText(ms) {
  if (ms === null) return '—';
  const total = Math.round(ms / 1000);
  const m = Math.floor(total / 60);
  return m ? `${m}m${total % 60}s` : `${total}s`;
}

test('the stale filter shows the projects without a recent success, with their count on its chip', async (t) => {
  if (!needsProjects(t)) return;
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=0`);
  await row(sleepy).waitFor();
  const jobs = await service.api('GET', 'renovatejobs');
  const projects = jobs.body.find((j) => j.name === job).projects;
  const never = projects.filter((p) => p.lastSuccess.startsWith('0001-')).map((p) => p.name).sort();
  // The failing projects never completed; the sleeper did, minutes ago.
  for (const name of failing) assert.ok(never.includes(name), `${name} in ${never}`);
  assert.ok(!never.includes(sleepy));
  const chip = page.locator('#stale-chip');
  assert.equal((await chip.textContent()).trim(), `Stale ${never.length}`);
  assert.equal(await chip.getAttribute('aria-pressed'), 'false');
  await chip.click();
  assert.equal(await chip.getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#row-count').textContent(), `${never.length} of ${projects.length} projects`);
  const shown = await page.locator('#project-table .vt-spacer .vt-row:not([hidden]) .name').allTextContents();
  assert.deepEqual(shown.sort(), never);
  assert.match(page.url(), /[?&]stale=1/);
  // The period is a setting of the view: a success minutes ago is recent for one day too.
  await page.selectOption('#stale-days', '1');
  assert.equal((await chip.textContent()).trim(), `Stale ${never.length}`);
  assert.match(page.url(), /[?&]staleDays=1/);
  await shot('stale-filter');
  // The filter and its period survive a reload.
  await page.reload();
  await row(failing[0]).waitFor();
  assert.equal(await page.locator('#stale-chip').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.inputValue('#stale-days'), '1');
  await page.locator('#stale-chip').click();
  await page.selectOption('#stale-days', '7');
  assert.equal(await page.locator('#row-count').textContent(), `${projects.length} projects`);
});

test('the job\'s chart shows the runs per day by status and the median run time, with a table of the figures', async (t) => {
  if (!needsProjects(t)) return;
  await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=0`);
  const summary = await service.api('GET', `history/summary?${new URLSearchParams({ renovateJob: job, days: '30' })}`);
  assert.equal(summary.status, 200);
  const today = summary.body.daily.at(-1);
  assert.ok(today.completed > 0 && today.failed >= failing.length, JSON.stringify(today));
  const chart = page.locator('#job-history svg.day-chart');
  await chart.waitFor({ timeout: 10000 });
  assert.match(await chart.getAttribute('aria-label'), new RegExp(`last 30 days \\(${summary.body.daily.reduce((n, d) => n + d.total, 0)} in all\\)`));
  // Today's bar: one segment per status that had runs, their heights in the proportion of the counts.
  const segments = await chart.locator('rect.dc-bar').evaluateAll((rects) => rects.map((r) => ({
    status: r.getAttribute('class').replace('dc-bar hs-', ''), x: Number(r.getAttribute('x')), height: Number(r.getAttribute('height')),
  })));
  const lastX = Math.max(...segments.map((s) => s.x));
  const todays = Object.fromEntries(segments.filter((s) => s.x === lastX).map((s) => [s.status, s.height]));
  assert.deepEqual(Object.keys(todays).sort(), ['cancelled', 'completed', 'failed'].filter((s) => today[s] > 0).sort());
  assert.ok(Math.abs(todays.completed / todays.failed - today.completed / today.failed) < 0.01, JSON.stringify({ todays, today }));
  assert.ok(await chart.locator('circle.dc-median-dot').count() >= 1);
  // The figures for screen readers: the table's first row is today.
  await page.locator('#job-history .day-table-box summary').click();
  const cells = await page.locator('#job-history .day-table tbody tr').first().locator('th, td').allTextContents();
  assert.deepEqual(cells.slice(1, 5).map(Number), [today.completed, today.failed, today.outOfMemory, today.cancelled]);
  assert.equal(cells[5], runTimeText(today.medianDurationMs));
  assert.equal(await page.locator('#job-history .day-table tbody tr').count(), 30);
  await shot('job-history');
  await page.locator('#job-history .day-table-box summary').click();
});

test('on a phone-width screen each project is a compact row that fits, its actions behind a menu', async (t) => {
  if (!needsProjects(t)) return;
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    await page.goto(`${service.url}/?job=${encodeURIComponent(job)}&refresh=0`);
    await row(sleepy).waitFor();
    await page.locator('#project-table .vt.vt-compact').waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'the page scrolls sideways');
    const visible = page.locator('#project-table .vt-spacer .vt-row:not([hidden])');
    const boxes = await visible.evaluateAll((rows) => rows.map((r) => {
      const right = (selector) => r.querySelector(selector)?.getBoundingClientRect().right ?? Infinity;
      return { row: r.getBoundingClientRect().right, status: right('.badge'), time: right('.c-compact-time'), menu: right('.row-menu-button') };
    }));
    assert.equal(boxes.length, discovered.length);
    for (const box of boxes) for (const [part, edge] of Object.entries(box)) assert.ok(edge <= 390, `${part} ends at ${edge}: ${JSON.stringify(box)}`);
    assert.equal((await row(sleepy).locator('.c-compact-main .badge').textContent()).trim(), 'completed');
    const menuButton = page.getByRole('button', { name: `Actions for ${sleepy}` });
    await menuButton.click();
    const menu = page.locator('#row-menu');
    await menu.waitFor();
    assert.equal(await menuButton.getAttribute('aria-expanded'), 'true');
    assert.deepEqual((await menu.locator('.row-menu-item').allTextContents()).slice(0, 4),
      ['Details and history', 'Trigger', 'Cancel', 'Log of the last run']);
    assert.ok(await menu.getByRole('button', { name: 'Cancel' }).isDisabled());
    const menuBox = await menu.boundingBox();
    assert.ok(menuBox.x >= 0 && menuBox.x + menuBox.width <= 390, JSON.stringify(menuBox));
    await shot('phone-menu');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });
    assert.equal(await page.getByRole('button', { name: `Actions for ${sleepy}` }).getAttribute('aria-expanded'), 'false');
    await shot('phone-projects');
    await page.getByRole('button', { name: `Actions for ${sleepy}` }).click();
    await menu.getByRole('button', { name: 'Details and history' }).click();
    await page.locator('#project-dialog #project-history .history-table').waitFor({ timeout: 10000 });
    assert.ok(await page.evaluate(() => document.querySelector('#project-dialog').scrollWidth <= 390));
    await page.keyboard.press('Escape');
  } finally {
    await page.setViewportSize({ width: 1400, height: 900 });
  }
});

test('a waiting project shows its queue class and wait, and the list sorts by queue order', async (t) => {
  const queueDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasklet-ui-queue-'));
  const db = path.join(queueDir, 'state.db');
  const env = {
    ...service.env,
    BRASKLET_SQLITE_PATH: db,
    BRASKLET_SERVER_PORT: String(await freePort()),
    BRASKLET_PARALLELISM: '1',
    RENOVATE_TEST_DISCOVERED: '[]',
  };
  const seed = new Service(binary, env);
  await seed.start({ checkHttp: false });
  await seed.stop();
  const at = (minutes) => `strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-${minutes} minutes')`;
  sqlite(db, `
UPDATE renovate_jobs SET name = '${queueJob}' WHERE name = 'default';
INSERT INTO projects (job_name, full_name, status, last_run, priority, scheduled_at) VALUES
${queued.map(([name, priority, minutes]) => `  ('${queueJob}', '${name}', 'scheduled', ${at(minutes)}, ${priority}, ${at(minutes)}),`).join('\n')}
  ('${queueJob}', 'queue/finished', 'completed', ${at(60)}, 0, NULL);
`);
  const queueService = new Service(binary, env);
  t.after(async () => {
    await queueService.stop();
    fs.writeFileSync(path.join(artifacts, 'queue-service.log'), queueService.stdout + queueService.stderr);
    const ids = docker('ps', '-aq', '--filter', `label=brasklet/job-name=${queueJob}`);
    if (ids) docker('rm', '-f', ...ids.split('\n'));
    fs.rmSync(queueDir, { recursive: true, force: true });
  });
  await queueService.start();
  // The first pass (at most 10 s after the start) gives the one slot to the oldest on-demand request.
  const deadline = Date.now() + 30000;
  for (;;) {
    const jobs = await queueService.api('GET', 'renovatejobs');
    const hold = jobs.body[0].projects.find((p) => p.name === 'hold/sleep-300');
    if (hold.status === 'running') break;
    assert.ok(Date.now() < deadline, `the oldest on-demand request did not start: ${JSON.stringify(hold)}`);
    await sleep(200);
  }

  await page.goto(`${queueService.url}/?job=${encodeURIComponent(queueJob)}&refresh=0`);
  await row('queue/asked-4').waitFor();
  const cell = async (name) => (await row(name).locator('.c-queue').textContent()).trim();
  assert.match(await cell('queue/asked-4'), /^on demand 1[23] min$/);
  assert.match(await cell('queue/replayed-3'), /^replay [56] min$/);
  assert.match(await cell('queue/backlog-1'), /^routine 3 h( 1 min)?$/);
  assert.equal(await cell('queue/finished'), '—');
  assert.equal(await cell('hold/sleep-300'), '—');
  // The header sorts by the dispatch's order: the class first, then the oldest request; the rest after.
  await page.locator('#project-table .vt-head').getByRole('button', { name: 'Queue' }).click();
  const names = async () => page.locator('#project-table .vt-spacer .vt-row:not([hidden]) .name').allTextContents();
  const order = ['queue/asked-4', 'queue/replayed-3', 'queue/backlog-1', 'queue/backlog-2'];
  assert.deepEqual((await names()).slice(0, 4), order);
  assert.match(page.url(), /[?&]sort=queue%3Aasc/);
  await shot('queue-order');
  // The project's dialog says the same.
  await row('queue/asked-4').getByRole('button', { name: 'Details of queue/asked-4', exact: true }).click();
  await page.locator('dialog[open] .queue-cell').waitFor();
  assert.match((await page.locator('dialog[open] .queue-cell').textContent()).trim(), /^on demand 1[23] min$/);
  await shot('queue-project-details');
  await page.keyboard.press('Escape');
  // The order is kept in the address.
  await page.reload();
  await row('queue/asked-4').waitFor();
  assert.deepEqual((await names()).slice(0, 4), order);
});

test('a job of 10,000 projects renders and filters within one second', async () => {
  // The big table is driven in the dark scheme; the other views in the light one.
  await setScheme('dark');
  const started = Date.now();
  await page.goto(`${service.url}/?job=${encodeURIComponent(bigJob)}&refresh=0`);
  await page.locator('#row-count', { hasText: `${bigCount} projects` }).waitFor({ timeout: 30000 });
  const loadMs = Date.now() - started;
  const timings = await page.evaluate(() => window.brasklet.timings);
  // Only the rows in view exist.
  const rendered = await page.locator('#project-table .vt-spacer .vt-row:not([hidden])').count();
  assert.ok(rendered > 5 && rendered < 100, `rows in the DOM: ${rendered}`);

  // Rendering all 10,000 rows (filter cleared) and filtering them (a text typed), each measured from the
  // input event to the next frame the browser drew after it, so that style and layout count too. Five rounds
  // each; the median stands for the page, which keeps one slow moment of this shared machine from deciding.
  const rounds = await page.evaluate(async () => {
    const input = document.getElementById('text-filter');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const timed = async (text) => {
      const start = performance.now();
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      return performance.now() - start;
    };
    const render = [];
    const filter = [];
    for (const text of ['service-0999', 'team-1', 'service-05', 'team-36/service-0', 'service-0999']) {
      filter.push(await timed(text));
      render.push(await timed(''));
    }
    input.value = 'service-0999';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return { render, filter };
  });
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const renderMs = median(rounds.render);
  const filterMs = median(rounds.filter);
  assert.match(await page.locator('#row-count').textContent(), /^10 of 10000 projects$/);
  await page.locator('#status-filter [data-status="failed"]').click();
  assert.match(await page.locator('#row-count').textContent(), /^1 of 10000 projects$/);
  await page.locator('#status-filter [data-status="all"]').click();
  await page.fill('#text-filter', '');
  // The tenth of the projects that never succeeded are the stale ones; the chart has the seeded month.
  assert.equal((await page.locator('#stale-chip').textContent()).trim(), `Stale ${bigCount / 10}`);
  await page.locator('#stale-chip').click();
  assert.equal(await page.locator('#row-count').textContent(), `${bigCount / 10} of ${bigCount} projects`);
  await page.locator('#stale-chip').click();
  await page.locator('#job-history svg.day-chart').waitFor({ timeout: 10000 });
  const chartDays = await page.locator('#job-history svg.day-chart rect.dc-bar').evaluateAll((rects) => new Set(rects.map((r) => r.getAttribute('x'))).size);
  assert.ok(chartDays >= 28, `days with bars: ${chartDays}`);

  // Sorting all 10,000 by last run, and scrolling to the middle.
  // Three clicks: ascending, descending, ascending again; the median counts.
  const sortRounds = await page.evaluate(async () => {
    const times = [];
    for (let i = 0; i < 3; i++) {
      const start = performance.now();
      [...document.querySelectorAll('.vt-sort')].find((b) => b.textContent.startsWith('Last run')).click();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      times.push(performance.now() - start);
    }
    return times;
  });
  const sortMs = median(sortRounds);
  await page.locator('#project-table .vt-body').evaluate((body) => { body.scrollTop = body.scrollHeight / 2; });
  await page.locator('#project-table .vt-row', { hasText: 'service-05' }).first().waitFor();
  // A refresh keeps the scroll position, the sort order and the filter.
  await page.fill('#text-filter', 'team-07/');
  await page.locator('#project-table .vt-body').evaluate(async (body) => {
    body.scrollTop = 2000;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
  const firstRow = () => page.evaluate(() => {
    const rows = [...document.querySelectorAll('#project-table .vt-spacer .vt-row:not([hidden])')];
    const body = document.querySelector('#project-table .vt-body');
    const top = rows.map((r) => ({ r, y: r.getBoundingClientRect().top })).filter((x) => x.y >= body.getBoundingClientRect().top + 30)
      .sort((a, b) => a.y - b.y)[0];
    return { scrollTop: body.scrollTop, name: top?.r.querySelector('.name')?.textContent };
  });
  const beforeRefresh = await firstRow();
  const refreshes = await page.evaluate(() => window.brasklet.timings.projectsRendered);
  await page.getByRole('button', { name: 'Refresh', exact: true }).click();
  await page.waitForFunction((n) => window.brasklet.timings.projectsRendered > n, refreshes);
  assert.deepEqual(await firstRow(), beforeRefresh);
  assert.equal(await page.inputValue('#text-filter'), 'team-07/');
  assert.equal(await page.locator('.vt-sort', { hasText: 'Last run' }).locator('..').getAttribute('aria-sort'), 'ascending');
  await shot('big-job');
  await setScheme('light');

  // loadMs (page load to the first full table, the API's answer of about 7 MB included) and fetchMs are
  // reported, not judged: they measure the service and this machine's load more than the page.
  const figures = { loadMs, fetchMs: timings.fetchMs, firstRenderMs: timings.projectsRenderMs, renderMs, filterMs, sortMs, rounds: { ...rounds, sort: sortRounds } };
  console.log(`10,000 projects: ${JSON.stringify(figures)}`);
  fs.writeFileSync(path.join(artifacts, 'big-job-timings.json'), `${JSON.stringify(figures, null, 2)}\n`);
  assert.ok(renderMs < 1000, `render ${renderMs} ms (median of ${rounds.render.map(Math.round)})`);
  assert.ok(filterMs < 1000, `filter ${filterMs} ms (median of ${rounds.filter.map(Math.round)})`);
  assert.ok(sortMs < 1000, `sort ${sortMs} ms (median of ${sortRounds.map(Math.round)})`);
});

test('the runner image view; no page errors and no accessibility violations anywhere', async () => {
  await page.goto(`${service.url}/#image`);
  await page.locator('#image-panel .image-state').waitFor();
  assert.match(await page.locator('#image-panel').textContent(), /Update check is off/);
  // The image rollout: the policy, the image in force, no candidate, and the three steps, none of which can
  // act without a candidate.
  await page.locator('#image-rollout').waitFor();
  assert.match(await page.locator('#image-rollout').textContent(), /Policy\s*immediate/);
  assert.match(await page.locator('#image-rollout').textContent(), /Image in force/);
  assert.match(await page.locator('#image-rollout').textContent(), /Candidate\s*none/);
  for (const id of ['#image-promote', '#image-hold', '#image-retry']) assert.equal(await page.locator(id).isDisabled(), true, id);
  await shot('runner-image');
  assert.deepEqual(problems, []);
  assert.deepEqual(accessibility, []);
});
