// Interface kit: notices, the in-page prompt and confirmation, the message box, menus.
// A menu is `.menu` > `.mbtn` + `.mlist`; whoever writes a menu binds its button's click
// to `toggleMenu(button)`; the document listener of `initKit` closes menus after clicks.
import { tr } from './lang.js';
import { $ } from './dom.js';

const TOAST_MS = 2200;
const PROGRESS_MS = 250;
const FOCUS_MS = 30;

let _toastTimer = null;
let _flashes = 0;
let _promptCb = null;
let _confirmCb = null;
let _confirmSince = 0;
let _wired = false;

export function flash(msg) {
  _flashes++;
  const text = tr(msg);
  const save = $('save');
  if (save) save.textContent = text;
  let t = $('flashToast');
  if (!t) {
    t = document.createElement('div');
    t.id = 'flashToast';
    document.body.appendChild(t);
  }
  t.textContent = text;
  t.classList.add('on');
  clearTimeout(_toastTimer);
  _toastTimer = setTimeout(() => {
    const s = $('save');
    if (s) s.textContent = '';
    t.classList.remove('on');
  }, TOAST_MS);
}

/**
 * A notice that stays while long work goes on: the text, and how far it got when
 * `done` and `total` are given. The next `flash` replaces it; `progress(null)` hides it.
 * @param {string|null} msg
 * @param {number} [done]
 * @param {number} [total]
 */
let _progressAt = 0;
export function progress(msg, done, total) {
  let t = $('flashToast');
  clearTimeout(_toastTimer);
  // A new figure at most a few times a second: each one costs the page a layout.
  const now = performance.now();
  if (msg != null && total > 0 && done > 0 && now - _progressAt < PROGRESS_MS) return;
  _progressAt = now;
  if (msg == null) {
    if (t) t.classList.remove('on');
    const s = $('save');
    if (s) s.textContent = '';
    return;
  }
  if (!t) {
    t = document.createElement('div');
    t.id = 'flashToast';
    document.body.appendChild(t);
  }
  const pct = total > 0 ? ' ' + Math.min(100, Math.floor((100 * done) / total)) + ' %' : '';
  t.textContent = tr(msg) + pct;
  t.classList.add('on');
}

/**
 * Long work cut into slices: `await slice()` hands the page back to its events and
 * paints once the current slice has run for about a frame, and costs nothing otherwise.
 * @returns {() => Promise<void>|null}
 */
export function slicer(ms = 12) {
  let since = performance.now();
  return () => {
    if (performance.now() - since < ms) return null;
    return new Promise((resolve) => {
      // A message task, unlike a timer, is not held back after nested timeouts.
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { since = performance.now(); resolve(); };
      ch.port2.postMessage(0);
    });
  };
}

/** Number of notices shown so far: tells a late notice whether another came after its cause. */
export const flashCount = () => _flashes;

// A question asked while another of the same kind waits answers the first one
// (null or false) before taking the dialog over, so no caller waits for good.
export function uiPrompt(msg, def) {
  return new Promise((resolve) => {
    _settle('prompt', null);
    const modal = $('promptModal');
    const input = $('promptInput');
    if (!modal || !input) { resolve(null); return; }
    _promptCb = resolve;
    $('promptMsg').textContent = tr(msg);
    input.value = def == null ? '' : String(def);
    modal.classList.add('show');
    setTimeout(() => { input.focus(); input.select(); }, FOCUS_MS);
  });
}

export function confirmT(msg) {
  return new Promise((resolve) => {
    _settle('confirm', false);
    const modal = $('confirmModal');
    if (!modal) { resolve(false); return; }
    _confirmCb = resolve;
    _confirmSince = performance.now();
    $('confirmMsg').textContent = tr(msg);
    modal.classList.add('show');
    setTimeout(() => { const ok = $('confirmOk'); if (ok) ok.focus(); }, FOCUS_MS);
  });
}

function _settle(kind, answer) {
  const cb = kind === 'prompt' ? _promptCb : _confirmCb;
  if (kind === 'prompt') _promptCb = null; else _confirmCb = null;
  if (cb) cb(answer);
}

export function _promptOk() {
  const input = $('promptInput');
  _promptResolve(input ? input.value : '');
}

export function _promptResolve(answer) {
  const modal = $('promptModal');
  if (modal) modal.classList.remove('show');
  _settle('prompt', answer);
}

export function _confirmResolve(answer) {
  const modal = $('confirmModal');
  if (modal) modal.classList.remove('show');
  _settle('confirm', !!answer);
}

// The desktop host swaps `alert` for a native box that does not block the script.
export function alertT(msg) {
  alert(tr(msg));
}

export function toggleMenu(btn) {
  const menu = btn && btn.parentElement;
  if (!menu) return;
  const wasOpen = menu.classList.contains('open');
  _closeMenus();
  if (!wasOpen) menu.classList.add('open');
}

function _closeMenus() {
  for (const m of document.querySelectorAll('.menu.open')) m.classList.remove('open');
}

function _onDocClick(e) {
  const t = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
  if (!t) return;
  if (t.closest('.mlist button') || !t.closest('.menu')) _closeMenus();
}

// Only keys pressed while the confirmation shows answer it: the Enter that answered a
// prompt whose caller then asks for a confirmation is still on its way to the document.
function _onDocKey(e) {
  if (!_confirmCb || e.timeStamp < _confirmSince) return;
  if (e.key === 'Escape') { e.preventDefault(); _confirmResolve(false); }
  else if (e.key === 'Enter') { e.preventDefault(); _confirmResolve(true); }
}

function _onPromptKey(e) {
  if (_confirmCb) return; // the confirmation lies above and takes the keys
  if (e.key === 'Enter') { e.preventDefault(); _promptOk(); }
  else if (e.key === 'Escape') { e.preventDefault(); _promptResolve(null); }
}

// Start-up: the document's listeners for the menus and the confirmation, and the
// dialogs' own controls. Safe to call more than once.
export function initKit() {
  if (_wired) return;
  _wired = true;
  document.addEventListener('click', _onDocClick);
  document.addEventListener('keydown', _onDocKey);
  const on = (id, ev, fn) => { const el = $(id); if (el) el.addEventListener(ev, fn); };
  on('promptInput', 'keydown', _onPromptKey);
  on('promptOk', 'click', () => _promptOk());
  on('promptCancel', 'click', () => _promptResolve(null));
  on('confirmOk', 'click', () => _confirmResolve(true));
  on('confirmCancel', 'click', () => _confirmResolve(false));
}
