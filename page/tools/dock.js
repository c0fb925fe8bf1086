// The tools dock (third column of the work area, five tabbed panes) and the focus
// timer that lives in its first pane. Nothing of either is stored: a reload starts
// closed, on the focus tab, with a 20-minute timer ready.
// The timer ends with an in-page notice rather than a blocking box, so the page's
// own timers (saves, pushes, polls) keep running while the writer is away.
import { notesLoad, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { toolsState } from './state.js';

/** Dash length of the ring: 2π × 86 = 540.35, taken as 540. */
export const FR_C = 540;
export const TABS = ['focus', 'player', 'sources', 'refs', 'notes'];
const END_TEXT = '⏰ Séance Focus terminée. Bien joué.';

// Work a pane asks for each time it is shown; the images pane's drawing is
// registered by the front door.
const _onShow = { focus: () => pomoPaint(), notes: () => notesLoad() };
/** Registers the extra work of showing pane `name` (the images pane's drawing). */
export function onTabShown(name, fn) { _onShow[name] = fn; }

/** Shows the pane "tp_<name>" and marks its tab; a name outside the five hides all. */
export function tpTab(name) {
  if (typeof document === 'undefined') return;
  for (const b of document.querySelectorAll('#toolsPane .tpb')) b.classList.toggle('on', b.dataset.t === name);
  for (const t of TABS) {
    const p = $('tp_' + t);
    if (p) p.style.display = t === name ? '' : 'none';
  }
  const work = TABS.includes(name) ? _onShow[name] : null;
  if (work) work();
}

export function dockShow() {
  document.body.classList.remove('noplayer');
  const b = $('outilsBtn');
  if (b) b.classList.add('on');
}

export function dockHide() {
  document.body.classList.add('noplayer');
  const b = $('outilsBtn');
  if (b) b.classList.remove('on');
}

export function dockToggle() {
  if (document.body.classList.contains('noplayer')) dockShow();
  else dockHide();
}

/** Writes the header's height into --htop, which sizes the work area. */
export function dockMeasure() {
  const h = document.querySelector('header');
  if (h) document.documentElement.style.setProperty('--htop', Math.round(h.getBoundingClientRect().height) + 'px');
}

/** "mm:ss" of a number of seconds; minutes are not capped (7200 → "120:00"). */
export function pomoFmt(s) {
  const n = Math.max(0, Math.floor(Number(s) || 0));
  return String(Math.floor(n / 60)).padStart(2, '0') + ':' + String(n % 60).padStart(2, '0');
}

// ---- Focus timer (state in toolsState: pomoLen, pomoT, pomoRun, pomoInt, pomoN,
// pomoBegun = a tick has passed since the timer was last ready)

/** Paints the timer from its state; every missing element is skipped. */
export function pomoPaint() {
  if (typeof document === 'undefined') return;
  const time = pomoFmt(toolsState.pomoT);
  const full = toolsState.pomoLen * 60;
  const set = (id, text) => { const el = $(id); if (el) el.textContent = text; };
  set('focusTime', time);
  set('focusLen', toolsState.pomoLen + ' MIN');
  const ring = $('frFg');
  if (ring) {
    const frac = full > 0 ? Math.min(1, Math.max(0, toolsState.pomoT / full)) : 0;
    ring.setAttribute('stroke-dashoffset', (FR_C * (1 - frac)).toFixed(1));
  }
  set('pomoCount', String(toolsState.pomoN));
  let state = 'prêt';
  let btn = '▶ Démarrer';
  if (toolsState.pomoRun) { state = 'en cours'; btn = '⏸ Pause'; }
  // A countdown that has ticked stays paused even when a shorter length picked
  // meanwhile leaves more time than the length.
  else if (toolsState.pomoT < full || toolsState.pomoBegun) { state = 'en pause'; btn = '▶ Reprendre'; }
  set('pomoState', tr(state));
  set('pomoStart', tr(btn));
  for (const b of document.querySelectorAll('.fpb')) b.classList.toggle('on', Number(b.dataset.m) === toolsState.pomoLen);
  const pill = $('pomoPill');
  if (pill) {
    pill.hidden = !toolsState.pomoRun;
    pill.style.display = toolsState.pomoRun ? 'inline-flex' : 'none';
    pill.textContent = '🍅 ' + time;
  }
}

function _stopTick() {
  if (toolsState.pomoInt != null) clearInterval(toolsState.pomoInt);
  toolsState.pomoInt = null;
}

function _tick() {
  if (toolsState.pomoT > 0) {
    toolsState.pomoT -= 1;
    toolsState.pomoBegun = true;
    pomoPaint();
    return;
  }
  // The tick that finds 0: "00:00" has stayed on screen for one second.
  pomoBeep();
  toolsState.pomoN += 1;
  toolsState.pomoRun = false;
  _stopTick();
  toolsState.pomoT = toolsState.pomoLen * 60;
  toolsState.pomoBegun = false;
  pomoPaint();
  pomoNotice(END_TEXT);
}

export function pomoToggle() {
  toolsState.pomoRun = !toolsState.pomoRun;
  _stopTick();
  if (toolsState.pomoRun) toolsState.pomoInt = setInterval(_tick, 1000);
  pomoPaint();
}

/** Picks a length; a running countdown keeps its remaining time. */
export function pomoSet(m) {
  const n = Math.floor(Number(m));
  if (!(n > 0)) return;
  toolsState.pomoLen = n;
  if (!toolsState.pomoRun) {
    toolsState.pomoT = n * 60;
    toolsState.pomoBegun = false;
  }
  pomoPaint();
}

export function pomoReset() {
  _stopTick();
  toolsState.pomoRun = false;
  toolsState.pomoT = toolsState.pomoLen * 60;
  toolsState.pomoBegun = false;
  pomoPaint();
}

/** A short 880 Hz beep; silent when the engine has no audio. */
export function pomoBeep() {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    const ctx = new Ctx();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 880;
    gain.gain.value = 0.08;
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start();
    setTimeout(() => {
      try { osc.stop(); ctx.close(); } catch (_) { /* already gone */ }
    }, 400);
  } catch (_) { /* no audio facility */ }
}

/** The end notice: stays in the page until closed, blocks nothing. */
export function pomoNotice(msg) {
  let box = $('pomoNotice');
  if (!box) {
    box = document.createElement('div');
    box.id = 'pomoNotice';
    box.setAttribute('role', 'alertdialog');
    box.innerHTML = '<span class="pn-msg"></span><button type="button" class="primary">OK</button>';
    box.querySelector('button').addEventListener('click', () => box.classList.remove('show'));
    document.body.appendChild(box);
  }
  box.querySelector('.pn-msg').textContent = tr(msg);
  box.classList.add('show');
  box.querySelector('button').focus();
}
