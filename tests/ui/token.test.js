// The pages against a service that demands an API token: the first refused request asks for the token
// once, a wrong token is asked for again, the right one is kept in local storage and sent by every later
// request, the log streams included (they cannot use EventSource, which sends no Authorization header).
// The same service checks a runner image registry that does not answer: the image view says the check failed.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchBrowser, Service, sourceDir } from './harness.js';

const binary = process.env.BRASKLET_BINARY || path.join(sourceDir, 'build/brasklet');
const artifacts = process.env.UI_ARTIFACTS || path.join(sourceDir, 'build/ui-artifacts');
const token = `ui-token-${process.pid}-${Date.now()}`;

let dir;
let service;
let browser;
let page;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasklet-ui-token-'));
  service = new Service(binary, {
    BRASKLET_PLATFORM_ENDPOINT: 'https://forge.example.test/api/v1',
    RENOVATE_TOKEN: 'ui-test-token',
    BRASKLET_API_TOKEN: token,
    BRASKLET_SQLITE_PATH: path.join(dir, 'state.db'),
    BRASKLET_SERVER_PORT: String(await freePort()),
    // No run starts here, so the runner image may name a registry where nothing listens: the update check
    // (one poll at start) fails, which the image view must say.
    BRASKLET_IMAGE: '127.0.0.1:1/brasklet-test/renovate:1.0.0',
    BRASKLET_IMAGE_PULL_POLICY: 'never',
    BRASKLET_IMAGE_CACHE_TTL: '0',
    BRASKLET_CHECK_UPDATE_RUNNER_IMAGE: 'true',
    BRASKLET_CRON_SCHEDULE: '0 0 1 1 *',
  });
  await service.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the token is asked for once, checked, kept and sent', async () => {
  const unauthorized = await service.api('GET', 'renovatejobs');
  assert.equal(unauthorized.status, 401);

  await page.goto(`${service.url}/`);
  const dialog = page.locator('dialog.token-dialog');
  await dialog.waitFor();
  await dialog.locator('input').fill('not-the-token');
  await dialog.getByRole('button', { name: 'Save' }).click();
  // Refused: asked again, saying so.
  await page.locator('dialog.token-dialog', { hasText: 'refused' }).waitFor();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(artifacts, `token-refused-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.locator('dialog.token-dialog input').fill(token);
  await page.locator('dialog.token-dialog').getByRole('button', { name: 'Save' }).click();
  await page.getByRole('tab', { name: /^default/ }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('brasklet.apiToken')), token);

  // Kept: a new visit asks nothing.
  await page.reload();
  await page.getByRole('tab', { name: /^default/ }).waitFor();
  assert.equal(await page.locator('dialog.token-dialog').count(), 0);
  assert.match(await page.locator('#token-button').textContent(), /set/);

  // The log page's stream carries the token: the service's own answer comes back, not a 401.
  await page.goto(`${service.url}/logs?job=default&project=${encodeURIComponent('acme/none')}&mode=stored`);
  await page.locator('#stream-state', { hasText: 'failed to get logs (HTTP 500)' }).waitFor();
  assert.equal(await page.locator('dialog.token-dialog').count(), 0);
});

test('a failed registry check is shown as failed, with its error', async () => {
  await page.goto(`${service.url}/#image`);
  const panel = page.locator('#image-panel');
  await panel.locator('.image-state', { hasText: 'Check failed' }).waitFor({ timeout: 30000 });
  assert.match(await panel.textContent(), /Last error\s*network: /);
  assert.doesNotMatch(await panel.textContent(), /not on this host/);
  assert.match(await page.locator('#image-pill').textContent(), /error/);
  await page.screenshot({ path: path.join(artifacts, 'runner-image-check-failed-light.png') });
});
