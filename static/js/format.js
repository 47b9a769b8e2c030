// Formatting and DOM helpers shared by both pages. Everything that shows text from the service or from a
// Renovate log goes through textContent: log lines and pull-request titles are outside input.

// el('div', {class: 'x', title: 't', onclick: fn}, child, 'text', ...) builds an element. Attributes whose
// value is null, undefined or false are left out; `true` sets an empty attribute.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (value === null || value === undefined || value === false) continue;
      if (key.startsWith('on') && typeof value === 'function') {
        node.addEventListener(key.slice(2), value);
      } else if (key === 'class') {
        node.className = value;
      } else if (key === 'dataset') {
        Object.assign(node.dataset, value);
      } else {
        node.setAttribute(key, value === true ? '' : String(value));
      }
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : String(child));
  }
}

// The service writes the zero time as 0001-01-01T00:00:00Z for "never".
export function parseTime(text) {
  if (!text || text.startsWith('0001-01-01')) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : new Date(ms);
}

const relativeUnits = [
  [86400, 'd'],
  [3600, 'h'],
  [60, 'min'],
  [1, 's'],
];

export function relativeTime(date, now = Date.now()) {
  if (!date) return '—';
  const seconds = Math.round((date.getTime() - now) / 1000);
  const abs = Math.abs(seconds);
  if (abs < 5) return 'just now';
  for (const [size, unit] of relativeUnits) {
    if (abs >= size) {
      const n = Math.floor(abs / size);
      return seconds < 0 ? `${n} ${unit} ago` : `in ${n} ${unit}`;
    }
  }
  return 'just now';
}

const exactFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric',
  hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short',
});

export function exactTime(date) {
  if (!date) return 'never';
  return `${exactFormat.format(date)} (${date.toISOString()})`;
}

// A <time> element showing the relative time, with the exact time on hover and for screen readers.
export function timeElement(text, now) {
  const date = parseTime(text);
  if (!date) return el('span', { class: 'muted' }, '—');
  return el('time', { datetime: date.toISOString(), title: exactTime(date) }, relativeTime(date, now));
}

// Durations come as Go-style text ("2m5s", "1h0m3s", "850ms"); seconds for sorting.
const durationPart = /(\d+(?:\.\d+)?)(h|ms|µs|us|ns|m|s)/g;
const unitSeconds = { h: 3600, m: 60, s: 1, ms: 1e-3, µs: 1e-6, us: 1e-6, ns: 1e-9 };

export function durationSeconds(text) {
  if (!text) return -1;
  let total = 0;
  for (const [, number, unit] of text.matchAll(durationPart)) total += Number(number) * unitSeconds[unit];
  return total;
}

export const levelNames = [
  [60, 'fatal'],
  [50, 'error'],
  [40, 'warn'],
  [30, 'info'],
  [20, 'debug'],
  [10, 'trace'],
];

const levelByName = { trace: 10, debug: 20, info: 30, warn: 40, warning: 40, error: 50, fatal: 60 };

// Renovate writes numeric levels; a text level is read too.
export function levelNumber(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string') {
    const n = levelByName[value.toLowerCase()];
    if (n) return n;
    const parsed = Number(value);
    if (!Number.isNaN(parsed)) return parsed;
  }
  return 30;
}

export function levelName(number) {
  for (const [min, name] of levelNames) if (number >= min) return name;
  return 'trace';
}

// The forge's web pages, from the job's API endpoint: https://forge/api/v1 -> https://forge. Only http and
// https endpoints give links; anything else (a mistyped or hostile value) gives none.
export function forgeWebBase(platform, endpoint) {
  if (!endpoint) return null;
  let url;
  try {
    url = new URL(endpoint);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  let path = url.pathname.replace(/\/+$/, '');
  path = path.replace(/\/api(\/v\d+)?$/, '');
  if (platform === 'github') {
    if (url.hostname === 'api.github.com') return 'https://github.com';
    path = path.replace(/\/api\/v3$/, '');
  }
  return `${url.protocol}//${url.host}${path}`;
}

function repoPath(repo) {
  return repo.split('/').map(encodeURIComponent).join('/');
}

const pullPaths = {
  forgejo: ['pulls', 'pulls/'],
  gitea: ['pulls', 'pulls/'],
  github: ['pulls', 'pull/'],
  gitlab: ['-/merge_requests', '-/merge_requests/'],
};

// Link to the project's pull requests (number omitted) or to one of them; null when the platform's
// web paths are unknown.
export function pullRequestUrl(platform, endpoint, repo, number) {
  const base = forgeWebBase(platform, endpoint);
  const paths = pullPaths[platform || 'forgejo'];
  if (!base || !paths || !repo) return null;
  if (number) return `${base}/${repoPath(repo)}/${paths[1]}${encodeURIComponent(number)}`;
  return `${base}/${repoPath(repo)}/${paths[0]}`;
}

export function shortDigest(digest) {
  if (!digest) return '—';
  const [algo, hex] = digest.includes(':') ? digest.split(':', 2) : ['', digest];
  return algo ? `${algo}:${hex.slice(0, 12)}` : hex.slice(0, 12);
}

// Path segments of a project name, each percent-encoded, the slashes kept (owner/repo stays two segments).
export function projectPath(name) {
  return repoPath(name);
}

// Re-renders `container` with `render()` and puts the keyboard focus back on the element that had it, found
// again by its id or its data-focus-key, data-status or data-job. Auto-refresh re-renders often; without this
// a keyboard user would lose their place every few seconds.
export function keepFocus(container, render) {
  const active = document.activeElement;
  let selector = null;
  if (active && active !== document.body && container.contains(active)) {
    if (active.id) selector = `#${CSS.escape(active.id)}`;
    else {
      for (const key of ['focusKey', 'status', 'job']) {
        if (active.dataset[key] !== undefined) {
          const attribute = key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);
          selector = `[data-${attribute}="${CSS.escape(active.dataset[key])}"]`;
          break;
        }
      }
    }
  }
  render();
  if (selector) container.querySelector(selector)?.focus();
}
