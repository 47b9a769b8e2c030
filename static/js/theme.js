// Light, dark or the system's choice; kept in local storage.

const modes = ['auto', 'light', 'dark'];
const key = 'brasklet.theme';

function apply(mode) {
  if (mode === 'auto') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = mode;
}

export function initTheme(button) {
  let mode = modes.includes(localStorage.getItem(key)) ? localStorage.getItem(key) : 'auto';
  apply(mode);
  if (!button) return;
  button.textContent = `Theme: ${mode}`;
  button.addEventListener('click', () => {
    mode = modes[(modes.indexOf(mode) + 1) % modes.length];
    localStorage.setItem(key, mode);
    apply(mode);
    button.textContent = `Theme: ${mode}`;
  });
}
