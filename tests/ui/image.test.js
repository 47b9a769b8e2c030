// The runner image view against a real registry: Debian's docker-registry on a loopback port over HTTPS (a
// self-signed certificate made here, trusted by the service through SSL_CERT_FILE), holding the tags 1.0.0
// and 2.0.0 of the test image, pushed through the Docker Engine. The service runs 1.0.0, so the view must
// say that an update is available and name 2.0.0.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { docker, freePort, launchBrowser, Service, sleep, sourceDir } from './harness.js';

const binary = process.env.BRASKLET_BINARY || path.join(sourceDir, 'build/brasklet');
const artifacts = process.env.UI_ARTIFACTS || path.join(sourceDir, 'build/ui-artifacts');

let dir;
let cert;
let registry;
let registryHost;
const pushed = []; // local tags made for pushing, removed at the end
let service;
let browser;
let page;

async function waitForRegistry(caFile) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    try {
      execFileSync('curl', ['-fsS', '--max-time', '2', '--cacert', caFile, `https://${registryHost}/v2/`], { stdio: 'ignore' });
      return;
    } catch {
      if (registry.exitCode !== null) break;
      await sleep(100);
    }
  }
  throw new Error(`docker-registry did not answer on ${registryHost}: ${fs.readFileSync(path.join(dir, 'registry.log'), 'utf8')}`);
}

function pushTag(local, tag) {
  const name = `${registryHost}/brasklet-test/renovate:${tag}`;
  docker('tag', local, name);
  if (!pushed.includes(name)) pushed.push(name);
  docker('push', '-q', name);
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasklet-ui-image-'));
  cert = path.join(dir, 'registry.crt');
  const key = path.join(dir, 'registry.key');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  const port = await freePort();
  registryHost = `127.0.0.1:${port}`;
  fs.mkdirSync(path.join(dir, 'storage'));
  fs.writeFileSync(path.join(dir, 'config.yml'), `version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: ${path.join(dir, 'storage')}
http:
  addr: ${registryHost}
  tls:
    certificate: ${cert}
    key: ${key}
`);
  const log = fs.openSync(path.join(dir, 'registry.log'), 'w');
  registry = spawn('/usr/bin/docker-registry', ['serve', path.join(dir, 'config.yml')], { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  await waitForRegistry(cert);
  // The Engine treats loopback registries as insecure, so it pushes without trusting the certificate.
  pushTag('brasklet-test/renovate:latest', '1.0.0');
  pushTag('brasklet-test/renovate:2.0.0', '2.0.0');

  service = new Service(binary, {
    BRASKLET_PLATFORM_ENDPOINT: 'https://forge.example.test/api/v1',
    RENOVATE_TOKEN: 'ui-test-token',
    BRASKLET_SQLITE_PATH: path.join(dir, 'state.db'),
    BRASKLET_SERVER_PORT: String(await freePort()),
    BRASKLET_IMAGE: `${registryHost}/brasklet-test/renovate:1.0.0`,
    BRASKLET_IMAGE_PULL_POLICY: 'never',
    BRASKLET_IMAGE_CACHE_TTL: '0',
    BRASKLET_CHECK_UPDATE_RUNNER_IMAGE: 'true',
    BRASKLET_CRON_SCHEDULE: '0 0 1 1 *',
    SSL_CERT_FILE: cert,
  });
  await service.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  registry?.kill('SIGTERM');
  for (const name of pushed) {
    try {
      docker('rmi', name);
    } catch {
      // Already gone.
    }
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a newer version tag in the registry shows as an available update', async () => {
  await page.goto(`${service.url}/#image`);
  const panel = page.locator('#image-panel');
  // The poller checks once at start; the page refreshes every 10 s, a reload is quicker.
  const deadline = Date.now() + 60000;
  while (!(await panel.locator('.image-state', { hasText: 'Update available' }).count())) {
    if (Date.now() > deadline) throw new Error(`no update shown: ${await panel.textContent()}\n${service.tail()}`);
    await sleep(1000);
    await page.reload();
  }
  const text = await panel.textContent();
  assert.match(text, /A newer version tag is published: 2\.0\.0/);
  assert.match(text, /Newest version tag\s*2\.0\.0/);
  assert.doesNotMatch(text, /Last error/);
  assert.match(await page.locator('#image-pill').textContent(), /update/i);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(artifacts, `runner-image-update-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

// Under the canary policy the refresher (every 2 s here) sees a newer image under the tag; with no repository
// to try it on it waits, and an operator holds it: the page shows both images and the held state.
test('a held candidate shows beside the image in force', async () => {
  const tag = `${registryHost}/brasklet-test/renovate:canary`;
  pushTag('brasklet-test/renovate:latest', 'canary');
  docker('pull', '-q', tag);
  const canary = new Service(binary, {
    BRASKLET_PLATFORM_ENDPOINT: 'https://forge.example.test/api/v1',
    RENOVATE_TOKEN: 'ui-test-token',
    BRASKLET_SQLITE_PATH: path.join(dir, 'canary.db'),
    BRASKLET_SERVER_PORT: String(await freePort()),
    BRASKLET_IMAGE: tag,
    BRASKLET_IMAGE_PULL_POLICY: 'if-not-present',
    BRASKLET_IMAGE_CACHE_TTL: '2s',
    BRASKLET_IMAGE_ROLLOUT: 'canary',
    BRASKLET_CHECK_UPDATE_RUNNER_IMAGE: 'false',
    BRASKLET_CRON_SCHEDULE: '0 0 1 1 *',
    SSL_CERT_FILE: cert,
  });
  await canary.start();
  try {
    const status = async () => (await fetch(`${canary.url}/api/v1/image-status`)).json();
    const first = await status();
    // A refresher pull between the retag and the push can put the older image back under the local tag:
    // the push is made again until the service sees the newer one.
    let deadline = Date.now() + 60000;
    while (!(await status()).candidate) {
      if (Date.now() > deadline) throw new Error(`no candidate seen:\n${canary.tail()}`);
      pushTag('brasklet-test/renovate:2.0.0', 'canary');
      await sleep(5000);
    }
    const held = await fetch(`${canary.url}/api/v1/image/hold`, { method: 'POST' });
    assert.equal(held.status, 200, await held.text());
    const after = await status();
    assert.equal(after.candidate.state, 'held');
    assert.equal(after.imageInForce.image, first.imageInForce.image);
    await page.goto(`${canary.url}/#image`);
    const state = page.locator('#image-candidate-state');
    deadline = Date.now() + 30000;
    while (!(await state.count()) || (await state.textContent()) !== 'held') {
      if (Date.now() > deadline) throw new Error(`no held candidate shown: ${await page.locator('#image-panel').textContent()}`);
      await sleep(500);
      await page.reload();
    }
    const text = await page.locator('#image-panel').textContent();
    assert.match(text, /Image in force/);
    assert.match(text, /first start/);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: path.join(artifacts, `runner-image-held-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: 'light' });
  } finally {
    await canary.stop();
  }
});
