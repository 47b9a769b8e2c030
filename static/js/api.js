// The client side of brasklet's JSON API. Paths are relative ("api/v1/..."), so the pages also work behind a
// reverse proxy that serves them under a sub-path.
//
// When the service demands an API token, the first 401 asks for it once (a dialog) and keeps it in the
// browser's local storage; every later request sends it as a Bearer token.

import { el } from './format.js';

const tokenKey = 'brasklet.apiToken';
const base = 'api/v1';

export class ApiError extends Error {
  constructor(status, message, path) {
    super(message);
    this.status = status;
    this.path = path;
  }

  // "failed to schedule project (HTTP 500)"; a network failure has no status.
  describe() {
    return this.status ? `${this.message} (HTTP ${this.status})` : this.message;
  }
}

export function getToken() {
  try {
    return localStorage.getItem(tokenKey) || '';
  } catch {
    return '';
  }
}

export function setToken(token) {
  try {
    if (token) localStorage.setItem(tokenKey, token);
    else localStorage.removeItem(tokenKey);
  } catch {
    // Storage disabled (private mode): the token lives for this page only.
  }
  memoryToken = token;
  for (const listener of tokenListeners) listener(token);
}

let memoryToken = getToken();
const tokenListeners = new Set();

export function onTokenChange(listener) {
  tokenListeners.add(listener);
}

export function currentToken() {
  return memoryToken || getToken();
}

function authHeaders() {
  const token = currentToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

// One dialog for all requests that hit a 401 at the same time.
let pendingPrompt = null;

export function askForToken(reason) {
  if (pendingPrompt) return pendingPrompt;
  pendingPrompt = new Promise((resolve) => {
    const input = el('input', {
      type: 'password', id: 'api-token-input', name: 'token', autocomplete: 'off', required: true,
      'aria-describedby': 'api-token-help',
    });
    const form = el('form', { method: 'dialog', class: 'token-form' },
      el('h2', null, 'API token'),
      el('p', { id: 'api-token-help' }, reason ||
        'This brasklet asks for an API token (BRASKLET_API_TOKEN). It is kept in this browser\'s local storage.'),
      el('label', { for: 'api-token-input' }, 'Token'),
      input,
      el('div', { class: 'dialog-actions' },
        el('button', { type: 'submit', value: 'save', class: 'primary' }, 'Save'),
        el('button', { type: 'submit', value: 'forget' }, 'Forget stored token'),
        el('button', { type: 'submit', value: 'cancel', formnovalidate: true }, 'Cancel')));
    const dialog = el('dialog', { class: 'token-dialog', 'aria-labelledby': 'api-token-title' }, form);
    form.querySelector('h2').id = 'api-token-title';
    document.body.append(dialog);
    dialog.addEventListener('close', () => {
      const action = dialog.returnValue;
      if (action === 'save' && input.value.trim()) setToken(input.value.trim());
      if (action === 'forget') setToken('');
      dialog.remove();
      pendingPrompt = null;
      resolve(action === 'save' && input.value.trim() !== '');
    });
    dialog.showModal();
    input.focus();
  });
  return pendingPrompt;
}

async function errorMessage(response) {
  const type = response.headers.get('Content-Type') || '';
  try {
    if (type.includes('application/json')) {
      const body = await response.json();
      if (body && typeof body.error === 'string') return body.error;
      if (body && typeof body.message === 'string') return body.message;
    }
    const text = (await response.text()).trim();
    if (text) return text.slice(0, 300);
  } catch {
    // An unreadable body falls back to the status text.
  }
  return response.statusText || 'request failed';
}

// request('POST', 'renovate', {renovateJob, project}) -> the decoded JSON answer (null for an empty one).
// Throws ApiError with the service's own error text for every answer outside 2xx.
export async function request(method, path, body) {
  const url = `${base}/${path}`;
  const headers = { Accept: 'application/json', ...authHeaders() };
  const init = { method, headers, cache: 'no-store', credentials: 'same-origin' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch (err) {
    throw new ApiError(0, `cannot reach brasklet: ${err.message}`, url);
  }
  if (response.status === 401) {
    // Asked until a token works or the person cancels; requests refused at the same time share the dialog.
    const sent = init.headers.Authorization;
    // Another request's dialog may have brought a new token meanwhile.
    if (currentToken() && `Bearer ${currentToken()}` !== sent) return request(method, path, body);
    const saved = await askForToken(sent ? 'The API token was refused. Enter the current one.' : undefined);
    if (saved) return request(method, path, body);
  }
  if (!response.ok) throw new ApiError(response.status, await errorMessage(response), url);
  if (response.status === 204) return null;
  const text = await response.text();
  if (!text.trim()) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(response.status, 'the answer is not JSON', url);
  }
}

export const api = {
  version: () => request('GET', 'version'),
  jobs: () => request('GET', 'renovatejobs'),
  imageStatus: () => request('GET', 'image-status'),
  imagePromote: () => request('POST', 'image/promote'),
  imageHold: () => request('POST', 'image/hold'),
  imageRetry: () => request('POST', 'image/retry'),
  breakerState: () => request('GET', 'breaker/state'),
  trigger: (job, project) => request('POST', 'renovate', { renovateJob: job, project }),
  triggerAll: (job) => request('POST', 'renovate/all', { renovateJob: job }),
  cancel: (job, project) => request('POST', 'renovate/cancel', { renovateJob: job, project }),
  discover: (job) => request('POST', 'discovery/start', { renovateJob: job }),
  executionOptions: (job, debug, webhookEnabled) => {
    const body = { renovateJob: job, debug };
    if (webhookEnabled !== undefined) body.webhookEnabled = webhookEnabled;
    return request('POST', 'executionOptions', body);
  },
  resetBreaker: () => request('POST', 'breaker/reset'),
  bypass: (project) => request('POST', `breaker/bypass/${project.split('/').map(encodeURIComponent).join('/')}`),
  // One project's runs, newest first; `before` (a run's id) pages back.
  history: (job, project, { limit, before } = {}) => {
    const query = new URLSearchParams({ renovateJob: job, project });
    if (limit) query.set('limit', String(limit));
    if (before) query.set('before', String(before));
    return request('GET', `history?${query}`);
  },
  historySummary: (job, days) => request('GET', `history/summary?${new URLSearchParams({ renovateJob: job, days: String(days) })}`),
};

// Follows a server-sent event stream of the log endpoints. Handlers:
//   line(text)          one data event: one JSON log line as text
//   done()              the "done" event: the log ended
//   serverError(text)   the "error" event with the service's message
//   failure(ApiError)   the stream could not start (status and message) or the connection was lost
// Without a token the browser's EventSource does the work; EventSource cannot send an Authorization header,
// so with a token the same stream is read through fetch. Returns an object with close().
export function followEvents(path, query, handlers) {
  const url = `${base}/${path}?${new URLSearchParams(query)}`;
  return currentToken() ? fetchEvents(url, handlers) : eventSourceEvents(url, handlers);
}

function eventSourceEvents(url, handlers) {
  const source = new EventSource(url);
  let opened = false;
  let finished = false;
  const finish = () => {
    finished = true;
    source.close();
  };
  source.addEventListener('open', () => { opened = true; });
  source.addEventListener('message', (event) => handlers.line(event.data));
  source.addEventListener('done', () => {
    finish();
    handlers.done();
  });
  source.addEventListener('error', async (event) => {
    if (finished) return;
    if (typeof event.data === 'string') {
      finish();
      handlers.serverError(serverErrorText(event.data));
      return;
    }
    // A connection error. EventSource would reconnect and replay the log from the start, so stop here.
    finish();
    if (opened) {
      handlers.failure(new ApiError(0, 'connection to brasklet lost', url));
      return;
    }
    // The answer was not an event stream (404 for a project without a running container, 401, 500...):
    // EventSource does not show it, so ask again to read the status and message.
    handlers.failure(await probe(url));
  });
  return { close: finish };
}

async function probe(url) {
  const controller = new AbortController();
  try {
    const response = await fetch(url, { headers: authHeaders(), cache: 'no-store', signal: controller.signal });
    if (!response.ok) return new ApiError(response.status, await errorMessage(response), url);
    return new ApiError(0, 'the log stream closed unexpectedly', url);
  } catch (err) {
    return new ApiError(0, `cannot reach brasklet: ${err.message}`, url);
  } finally {
    controller.abort();
  }
}

function serverErrorText(data) {
  try {
    const body = JSON.parse(data);
    if (body && typeof body.error === 'string') return body.error;
  } catch {
    // Shown as sent.
  }
  return data;
}

function fetchEvents(url, handlers) {
  const controller = new AbortController();
  let closed = false;
  const close = () => {
    closed = true;
    controller.abort();
  };
  (async () => {
    let response;
    try {
      response = await fetch(url, {
        headers: { Accept: 'text/event-stream', ...authHeaders() }, cache: 'no-store', signal: controller.signal,
      });
    } catch (err) {
      if (!closed) handlers.failure(new ApiError(0, `cannot reach brasklet: ${err.message}`, url));
      return;
    }
    if (!response.ok) {
      const failure = new ApiError(response.status, await errorMessage(response), url);
      if (response.status === 401 && await askForToken('The API token was refused. Enter the current one.')) {
        failure.retry = true;
      }
      if (!closed) handlers.failure(failure);
      return;
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    let ended = false;
    const dispatch = (block) => {
      let event = 'message';
      const data = [];
      for (const raw of block.split('\n')) {
        const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
        if (line === '' || line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? '' : line.slice(colon + 1);
        if (value.startsWith(' ')) value = value.slice(1);
        if (field === 'event') event = value;
        else if (field === 'data') data.push(value);
      }
      if (data.length === 0 && event === 'message') return;
      const text = data.join('\n');
      if (event === 'done') {
        ended = true;
        handlers.done();
      } else if (event === 'error') {
        ended = true;
        handlers.serverError(serverErrorText(text));
      } else if (event === 'message') {
        handlers.line(text);
      }
    };
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true }).replace(/\r\n/g, '\n');
        let cut;
        while ((cut = buffer.indexOf('\n\n')) >= 0) {
          dispatch(buffer.slice(0, cut));
          buffer = buffer.slice(cut + 2);
          if (ended) {
            close();
            return;
          }
        }
      }
      if (!closed && !ended) handlers.failure(new ApiError(0, 'the log stream closed unexpectedly', url));
    } catch (err) {
      if (!closed && !ended) handlers.failure(new ApiError(0, `connection to brasklet lost: ${err.message}`, url));
    }
  })();
  return { close };
}
