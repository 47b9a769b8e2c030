// Messages of both pages: one live region; successes fade, errors stay until dismissed. A message with a key
// replaces the earlier one with the same key instead of piling up (a refresh that fails every few seconds).

import { el } from './format.js';

export function toast(kind, text, { key } = {}) {
  const box = document.getElementById('messages');
  if (!box) return;
  if (key) box.querySelector(`[data-key="${CSS.escape(key)}"]`)?.remove();
  const close = el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Dismiss message' }, '✕');
  const message = el('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : null, dataset: key ? { key } : null },
    el('span', { class: 'toast-text' }, text), close);
  close.addEventListener('click', () => message.remove());
  box.append(message);
  while (box.children.length > 5) box.firstElementChild.remove();
  if (kind !== 'error') setTimeout(() => message.remove(), 5000);
}

export function clearToast(key) {
  document.getElementById('messages')?.querySelector(`[data-key="${CSS.escape(key)}"]`)?.remove();
}
