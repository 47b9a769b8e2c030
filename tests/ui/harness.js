// What the browser tests stand on: the real brasklet binary with its own database file and port, the
// stand-in Renovate image on the local Docker Engine, and Debian's chromium driven headless.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const chromiumPath = process.env.BRASKLET_CHROMIUM || '/usr/bin/chromium';

// A port that was free a moment ago: the service takes its port from the environment and cannot report
// one it picked itself.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function sqlite(file, sql) {
  return execFileSync('sqlite3', ['-bail', file], { input: sql, encoding: 'utf8' });
}

export function docker(...args) {
  return execFileSync('docker', args, { encoding: 'utf8' }).trim();
}

// One brasklet process. Its standard output (JSON lines) is kept for assertions and failure reports.
export class Service {
  constructor(binary, env, { cwd = sourceDir } = {}) {
    this.binary = binary;
    this.env = env;
    this.cwd = cwd;
    this.stdout = '';
    this.stderr = '';
    this.exit = null;
  }

  get url() {
    return `http://127.0.0.1:${this.env.BRASKLET_SERVER_PORT}`;
  }

  async start({ timeoutMs = 60000, checkHttp = true } = {}) {
    this.process = spawn(this.binary, [], {
      cwd: this.cwd,
      env: { PATH: process.env.PATH, TZ: 'UTC', ...sanitizerEnv(), ...this.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    this.process.stdout.on('data', (chunk) => { this.stdout += chunk; });
    this.process.stderr.on('data', (chunk) => { this.stderr += chunk; });
    const deadline = Date.now() + timeoutMs;
    // The last start-up line comes after the HTTP server has started.
    while (!this.stdout.includes('waiting for signals')) {
      if (this.exit) throw new Error(`brasklet exited during start-up (${JSON.stringify(this.exit)}): ${this.stderr}\n${this.tail()}`);
      if (Date.now() > deadline) throw new Error(`brasklet did not finish its start-up within ${timeoutMs} ms:\n${this.tail()}`);
      await sleep(50);
    }
    if (!checkHttp) return;
    while (Date.now() < deadline) {
      if (this.exit) throw new Error(`brasklet exited during start-up (${JSON.stringify(this.exit)}): ${this.stderr}\n${this.tail()}`);
      try {
        const response = await fetch(`${this.url}/healthz`);
        if (response.ok) return;
      } catch {
        // Not listening yet.
      }
      await sleep(100);
    }
    throw new Error(`brasklet did not answer /healthz within ${timeoutMs} ms:\n${this.tail()}`);
  }

  async stop(timeoutMs = 60000) {
    if (!this.process || this.exit) return this.exit;
    this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), timeoutMs);
    await this.exited;
    clearTimeout(timer);
    return this.exit;
  }

  records() {
    return this.stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => {
      try {
        return JSON.parse(l);
      } catch {
        return { unparsed: l };
      }
    });
  }

  tail(lines = 40) {
    return this.stdout.split('\n').slice(-lines).join('\n');
  }

  async api(method, route, body, headers = {}) {
    const response = await fetch(`${this.url}/api/v1/${route}`, {
      method,
      headers: { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
  }
}

function sanitizerEnv() {
  const out = {};
  for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[key]) out[key] = process.env[key];
  }
  return out;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Chromium from the distribution, never a downloaded one, with a fresh profile that is removed afterwards.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brasklet-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1400, height: 900 },
    colorScheme: 'light',
    timezoneId: 'UTC',
    locale: 'en-GB',
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The rows of the big job, written straight into the database: results of finished runs only, so that the
// service has nothing to dispatch for them.
export function bigJobSql(job, count) {
  const prActivity = JSON.stringify({
    automerged: 1, created: 1, updated: 1, needsApproval: 0, unchanged: 0,
    prs: [
      { branch: 'renovate/lodash-4.x', number: 11, title: 'Update dependency lodash to v4.17.21', action: 'automerged' },
      { branch: 'renovate/node-20.x', number: 12, title: 'Update node Docker tag to v20', action: 'created' },
      { branch: 'renovate/react-monorepo', number: 13, title: 'Update react monorepo', action: 'updated' },
    ],
  }).replaceAll("'", "''");
  const logIssues = JSON.stringify({
    warnCount: 2, errorCount: 0,
    issues: [{ level: 40, message: 'Found renovate config warnings' }, { level: 40, message: 'Package lookup failures' }],
  }).replaceAll("'", "''");
  return `
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
INSERT INTO projects (job_name, full_name, status, last_run, duration, renovate_result_status, pr_activity, log_issues)
SELECT '${job}', printf('team-%02d/service-%05d', i % 37, i),
       CASE WHEN i % 10 = 3 THEN 'failed' WHEN i % 25 = 7 THEN 'cancelled' ELSE 'completed' END,
       strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d seconds', i * 13)),
       CASE WHEN i % 7 = 0 THEN printf('%ds', i % 60) ELSE printf('%dm%ds', i % 7, i % 60) END,
       CASE WHEN i % 10 = 3 THEN 'failed' ELSE 'done' END,
       '${prActivity}', '${logIssues}'
FROM n;
`;
}

// Thirty days of finished runs of the big job, a few hundred a day (fewer on some days), written the way the
// service's exit handling writes them (with their per-day counts), and the last success of every project that did not fail: every tenth
// project (the failed ones of bigJobSql) never succeeded.
export function bigJobHistorySql(job, count) {
  const perDay = 300;
  return `
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${30 * perDay - 1}),
runs AS (
  SELECT i, (i * 7) % ${count} AS k, i / ${perDay} AS day,
         20000 + (i * 7919) % 180000 + (i / ${perDay}) % 7 * 15000 AS ms,
         CASE WHEN i % 11 = 3 THEN 'failed' WHEN i % 29 = 5 THEN 'cancelled' ELSE 'completed' END AS status
  FROM n WHERE i % ${perDay} < 180 + (i / ${perDay}) * 37 % 120)
INSERT INTO execution_history (job_name, project_name, container_id, started_at, finished_at, exit_code, status,
                               log_snippet, duration_ms, outcome, pr_created, pr_updated, pr_automerged,
                               warn_count, error_count, log_size)
SELECT '${job}', printf('team-%02d/service-%05d', k % 37, k), printf('seeded%08d', i),
       strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d seconds', day * 86400 + (i % ${perDay}) * 150 + ms / 1000)),
       strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d seconds', day * 86400 + (i % ${perDay}) * 150)),
       CASE status WHEN 'failed' THEN 1 ELSE 0 END, status, '{"level":30,"msg":"seeded run"}', ms,
       CASE status WHEN 'failed' THEN 'slow_failure' WHEN 'completed' THEN 'success' END,
       i % 3, i % 2, i % 5 = 0, i % 4, status = 'failed', 4096 + i
FROM runs;
INSERT INTO execution_history_days (job_name, day, status, duration_s, runs)
  SELECT job_name, substr(finished_at, 1, 10), status, (duration_ms + 500) / 1000, COUNT(*)
  FROM execution_history WHERE job_name = '${job}' GROUP BY 1, 2, 3, 4
  ON CONFLICT (job_name, day, status, duration_s) DO UPDATE SET runs = runs + excluded.runs;
UPDATE projects SET last_success = last_run WHERE job_name = '${job}' AND status <> 'failed';
`;
}
