// A table that renders only the rows in view, so a job of tens of thousands of projects scrolls, sorts and
// filters without building a DOM node per project. Rows have one fixed height; the body is one scroll
// container whose spacer has the height of all rows, and a small pool of row elements is moved to the
// visible positions and refilled on every scroll.
//
// A table may name a second, compact set of columns and row height for narrow screens (`compact.query`, a
// media query); while the query matches, the table shows those and the body carries the class vt-compact.
//
// Keyboard: the body is focusable; the arrow keys, Page Up/Down, Home and End move the active row, Enter
// activates it. Row buttons stay in the normal tab order.

import { el } from './format.js';

let tableCounter = 0;

export class VirtualTable {
  // columns: [{key, label, sortable, className, render(row, now) -> Node|string, title, hiddenLabel}]
  // compact: {query, columns, rowHeight} or nothing
  constructor({
    columns, rowHeight = 40, label, rowKey, onActivate, onSort, emptyText = 'Nothing to show.', compact,
  }) {
    this.wide = { columns, rowHeight };
    this.columns = columns;
    this.rowHeight = rowHeight;
    this.rowKey = rowKey;
    this.onActivate = onActivate;
    this.onSort = onSort;
    this.emptyText = emptyText;
    this.rows = [];
    this.activeIndex = -1;
    this.sort = { key: null, dir: 'asc' };
    this.id = `vt${++tableCounter}`;
    this.pool = [];
    this.framePending = false;

    this.headerRow = el('div', { class: 'vt-row vt-header', role: 'row' });
    this.buildHeader();
    this.spacer = el('div', { class: 'vt-spacer', role: 'rowgroup' });
    this.empty = el('div', { class: 'vt-empty', hidden: true }, emptyText);
    this.body = el('div', {
      class: 'vt-body', tabindex: '0', role: 'grid', 'aria-label': label, 'aria-rowcount': '0',
      id: this.id,
    }, el('div', { class: 'vt-head', role: 'rowgroup' }, this.headerRow), this.spacer, this.empty);
    this.element = el('div', { class: 'vt' }, this.body);

    this.body.addEventListener('scroll', () => this.schedule());
    this.body.addEventListener('keydown', (event) => this.keydown(event));
    this.spacer.addEventListener('click', (event) => {
      if (event.target.closest('button, a, input, summary')) return;
      const row = event.target.closest('.vt-row');
      if (!row || row.dataset.index === undefined) return;
      this.setActive(Number(row.dataset.index), false);
      this.onActivate?.(this.rows[this.activeIndex]);
    });
    // Rows are rebuilt on every refresh: one rebuilt between a button's press and its release would swallow
    // the click, so a refresh that lands while a pointer is pressed on the rows waits for the release.
    this.spacer.addEventListener('pointerdown', () => { this.pressed = true; });
    const release = () => {
      if (!this.pressed) return;
      this.pressed = false;
      if (!this.renderAfterPress) return;
      this.renderAfterPress = false;
      // After the click this release makes, which is dispatched in the same task.
      setTimeout(() => this.render(), 0);
    };
    window.addEventListener('pointerup', release, true);
    window.addEventListener('pointercancel', release, true);
    new ResizeObserver(() => this.schedule()).observe(this.body);
    if (compact) {
      const media = matchMedia(compact.query);
      const apply = () => this.useColumns(media.matches ? compact : this.wide, media.matches);
      media.addEventListener('change', apply);
      apply();
    }
  }

  buildHeader() {
    const cells = this.columns.map((column) => {
      const cell = el('div', { class: `vt-cell ${column.className || ''}`, role: 'columnheader' });
      if (column.sortable) {
        const button = el('button', { type: 'button', class: 'vt-sort', title: column.title || null },
          column.label, el('span', { class: 'vt-sort-mark', 'aria-hidden': 'true' }));
        button.addEventListener('click', () => this.toggleSort(column.key));
        cell.append(button);
      } else {
        cell.append(el('span', { title: column.title || null, class: column.hiddenLabel ? 'visually-hidden' : null }, column.label));
      }
      column.headerCell = cell;
      return cell;
    });
    this.headerRow.replaceChildren(...cells);
  }

  useColumns({ columns, rowHeight }, compact) {
    if (columns === this.columns) return;
    this.columns = columns;
    this.rowHeight = rowHeight;
    this.element.classList.toggle('vt-compact', compact);
    this.buildHeader();
    this.setSort(this.sort.key, this.sort.dir);
    this.spacer.style.height = `${this.rows.length * this.rowHeight}px`;
    // Rows built for the other columns are refilled by the next render.
    this.render();
  }

  setSort(key, dir) {
    this.sort = { key, dir };
    for (const column of this.columns) {
      if (!column.sortable) continue;
      const sorted = column.key === key;
      column.headerCell.setAttribute('aria-sort', sorted ? (dir === 'asc' ? 'ascending' : 'descending') : 'none');
      column.headerCell.querySelector('.vt-sort-mark').textContent = sorted ? (dir === 'asc' ? ' ▲' : ' ▼') : '';
    }
  }

  toggleSort(key) {
    const dir = this.sort.key === key && this.sort.dir === 'asc' ? 'desc' : 'asc';
    this.setSort(key, dir);
    this.onSort?.(this.sort);
  }

  // New rows (already filtered and sorted). The scroll position stays; the active row follows its key.
  setRows(rows) {
    const activeKey = this.activeIndex >= 0 && this.rows[this.activeIndex] ? this.rowKey(this.rows[this.activeIndex]) : null;
    this.rows = rows;
    this.activeIndex = -1;
    if (activeKey !== null) {
      const index = rows.findIndex((row) => this.rowKey(row) === activeKey);
      this.activeIndex = index;
    }
    this.spacer.style.height = `${rows.length * this.rowHeight}px`;
    this.body.setAttribute('aria-rowcount', String(rows.length + 1));
    this.empty.hidden = rows.length > 0;
    this.render();
  }

  schedule() {
    if (this.framePending) return;
    this.framePending = true;
    requestAnimationFrame(() => {
      this.framePending = false;
      this.render();
    });
  }

  render() {
    if (this.pressed) {
      this.renderAfterPress = true;
      return;
    }
    const now = Date.now();
    const headerHeight = this.headerRow.offsetHeight || this.rowHeight;
    const viewHeight = Math.max(this.body.clientHeight - headerHeight, this.rowHeight);
    const scrollTop = Math.max(0, this.body.scrollTop);
    const overscan = 6;
    const first = Math.max(0, Math.floor(scrollTop / this.rowHeight) - overscan);
    const last = Math.min(this.rows.length, Math.ceil((scrollTop + viewHeight) / this.rowHeight) + overscan);
    const needed = last - first;
    while (this.pool.length < needed) {
      const row = el('div', { class: 'vt-row', role: 'row' });
      this.pool.push(row);
      this.spacer.append(row);
    }
    for (let i = 0; i < this.pool.length; i++) {
      const rowElement = this.pool[i];
      const index = first + i;
      if (i >= needed) {
        rowElement.hidden = true;
        delete rowElement.dataset.index;
        continue;
      }
      rowElement.hidden = false;
      rowElement.style.transform = `translateY(${index * this.rowHeight}px)`;
      rowElement.style.height = `${this.rowHeight}px`;
      rowElement.dataset.index = String(index);
      rowElement.id = `${this.id}-row-${index}`;
      rowElement.setAttribute('aria-rowindex', String(index + 2));
      rowElement.classList.toggle('active', index === this.activeIndex);
      rowElement.setAttribute('aria-selected', index === this.activeIndex ? 'true' : 'false');
      this.fill(rowElement, this.rows[index], now);
    }
    if (this.activeIndex >= first && this.activeIndex < last) {
      this.body.setAttribute('aria-activedescendant', `${this.id}-row-${this.activeIndex}`);
    } else {
      this.body.removeAttribute('aria-activedescendant');
    }
  }

  fill(rowElement, row, now) {
    // Keep keyboard focus on a button that is re-rendered in place.
    const focused = rowElement.contains(document.activeElement) ? document.activeElement.dataset.focusKey : null;
    const cells = this.columns.map((column) => {
      const content = column.render(row, now);
      return el('div', { class: `vt-cell ${column.className || ''}`, role: 'gridcell' }, content);
    });
    rowElement.replaceChildren(...cells);
    if (focused) rowElement.querySelector(`[data-focus-key="${CSS.escape(focused)}"]`)?.focus();
  }

  setActive(index, scroll = true) {
    if (this.rows.length === 0) return;
    this.activeIndex = Math.max(0, Math.min(this.rows.length - 1, index));
    if (scroll) this.scrollToIndex(this.activeIndex);
    this.render();
  }

  scrollToIndex(index) {
    const headerHeight = this.headerRow.offsetHeight || this.rowHeight;
    const top = index * this.rowHeight;
    const view = this.body.clientHeight - headerHeight;
    if (top < this.body.scrollTop) this.body.scrollTop = top;
    else if (top + this.rowHeight > this.body.scrollTop + view) this.body.scrollTop = top + this.rowHeight - view;
  }

  keydown(event) {
    if (event.target !== this.body) return;
    const page = Math.max(1, Math.floor((this.body.clientHeight - this.rowHeight) / this.rowHeight));
    const moves = {
      ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page,
      Home: -Infinity, End: Infinity,
    };
    if (event.key in moves) {
      event.preventDefault();
      const from = this.activeIndex < 0 ? (moves[event.key] > 0 ? -1 : this.rows.length) : this.activeIndex;
      const to = Number.isFinite(moves[event.key]) ? from + moves[event.key] : (moves[event.key] > 0 ? this.rows.length - 1 : 0);
      this.setActive(to);
    } else if (event.key === 'Enter' && this.activeIndex >= 0) {
      event.preventDefault();
      this.onActivate?.(this.rows[this.activeIndex]);
    }
  }
}
