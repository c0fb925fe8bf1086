// The audit runs: the push first, then the request with its own cancel handle;
// each run's waiting text, answer and outcome; cancellation; the busy indicator;
// and the rules that tie a finished run to the notification left in the bell.
import { S, esc, flash, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import * as cloud from '../cloud/index.js';
import * as views from './views.js';
import { _openPid, _auditModalOpen, aiStatus, _auditDate, _btnLabel, _btnTip } from './common.js';
import { _populateLongSel } from './views.js';
import { auditState } from './state.js';

const PAIRS = {
  global: ['aiRunBtn', 'aiCancelBtn'],
  long: ['aiLongRun', 'aiLongCancel'],
  time: ['aiThreadsRun', 'aiThreadsCancel'],
  extract: ['aiExtractRun', 'aiExtractCancel'],
};
const _pairOf = (which) => (PAIRS[which] ? which : 'global');
const CLOSE_NOTE = 'Tu peux fermer cette fenêtre et continuer à écrire — un message te préviendra quand c\'est prêt.';

const _running = (pair) => auditState._auditRuns.filter((r) => r.pair === pair).length;

/** Marks (or unmarks) a run of `which`: its run button, its cancel button, the busy count. */
export function _auditRunUI(on, which) {
  const pair = _pairOf(which);
  const [runId, cancelId] = PAIRS[pair];
  const busy = _running(pair) > 0;
  const rb = $(runId);
  // "Analyser cet élément" stays usable while an extraction or an element audit runs.
  if (rb) rb.disabled = busy;
  const cb = $(cancelId);
  if (cb) cb.style.display = busy ? '' : 'none';
  _setAuditBusy(auditState._auditRuns.length > 0);
  return on;
}

/** The header's busy indicator, on while any run is in flight. */
export function _setAuditBusy(on) {
  const b = $('aiBtn');
  if (!b) return;
  if (on) {
    b.classList.add('running');
    if (b.dataset.label == null) b.dataset.label = '1';
    b.textContent = '⏳ ' + tr('Audit en cours…');
    b.title = tr('Un audit IA est en cours — tu peux continuer à écrire, tu seras prévenu à la fin.');
  } else {
    b.classList.remove('running');
    if (b.dataset.label != null) {
      delete b.dataset.label;
      b.textContent = tr(_btnLabel);
      b.title = tr(_btnTip);
    }
  }
}

/** Deletes the run's notification when the pane is open at its answer (or failure). */
export function _ackNotif(x) {
  const id = x && typeof x === 'object' ? x.notif_id : null;
  if (id == null || id === '' || !_auditModalOpen()) return;
  cloud.api('DELETE', '/follows/notifs', { id: String(id) }).catch(() => {});
}

/** With the pane closed the bell is refreshed at once; the notification waits there. */
export function _auditDoneToast(_name) {
  if (_auditModalOpen()) return;
  try {
    const p = cloud.notifPoll();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch { /* the bell is best effort */ }
}

/** Cancels the run of the pressed cancel button's pair, or every run when none is named. */
export function cancelAudit(buttonId) {
  let pair = null;
  for (const [k, [, c]] of Object.entries(PAIRS)) if (c === buttonId) pair = k;
  for (const r of auditState._auditRuns) {
    if (pair && r.pair !== pair) continue;
    try { r.ctl.abort(); } catch { /* ignored */ }
  }
}

function _failBox(err) {
  return `<div class="cloudbox">${esc(tr('Échec de l\'audit'))} — ${esc(err && err.message ? err.message : String(err))}</div>`;
}
function _wait(text) {
  return `<div class="muted aiwait">⏳ ${esc(text)}</div>`;
}
const _aborted = (e) => e && (e.name === 'AbortError' || e.code === 20);

// One run's common course. `go(signal)` sends the request after the push.
async function _run(pair, before, go, after) {
  const pid = _openPid();
  if (!pid) {
    flash('projet cloud requis');
    return;
  }
  if (before && before() === false) return;
  const ctl = new AbortController();
  const run = { pair, ctl, pid };
  auditState._auditRuns.push(run);
  auditState._auditAbort = ctl;
  _auditRunUI(true, pair);
  try {
    await after.wait(pid);
    try { await cloud.syncPushCurrent(); } catch { /* the run goes on */ }
    await after.pushed?.(pid);
    let j;
    try {
      j = await go(pid, ctl.signal);
    } catch (e) {
      if (_aborted(e) || ctl.signal.aborted) {
        if (_openPid() === pid) after.cancelled(pid);
      } else {
        if (_openPid() === pid) {
          _ackNotif(e && e.data);
          after.failed(e, pid);
        }
      }
      return;
    }
    if (_openPid() !== pid) {
      // Another project is open: nothing stored, the notification waits in the bell.
      aiStatus();
      _auditDoneToast();
      return;
    }
    after.answered(j, pid);
    aiStatus();
    _auditDoneToast();
  } finally {
    auditState._auditRuns = auditState._auditRuns.filter((r) => r !== run);
    if (auditState._auditAbort === ctl) auditState._auditAbort = auditState._auditRuns.length ? auditState._auditRuns[auditState._auditRuns.length - 1].ctl : null;
    _auditRunUI(false, pair);
  }
}

const _path = (p, pid) => p + encodeURIComponent(pid);

function _setMeta(model, at) {
  const m = $('aiMeta');
  if (!m) return;
  m.textContent = (model ? model + ' · ' : '') + _auditDate(at);
}

/** The whole-manuscript pipeline: the extraction, then the consistency audit. */
export function runAudit() {
  const body = () => $('aiBody');
  return _run('global', () => {
    auditState._auditSev = 'all';
    auditState._auditChar = '';
    const f = $('aiFilters');
    if (f) f.style.display = 'none';
  }, async (pid, signal) => {
    const show = (step) => { const b = body(); if (b) b.innerHTML = `<div class="muted aiwait">⏳ ${esc(tr(step))}<br>${esc(tr(CLOSE_NOTE))}</div>`; };
    show('Extraction des personnages, lieux et intrigues…');
    try {
      const x = await cloud.api('POST', _path('/ai/extract/', pid), { bundle: true }, { signal });
      if (_openPid() === pid && x && x.extract) {
        S._lastExtract = x.extract;
        _populateLongSel();
        views.renderTimeline();
        views.renderPresenceMap();
      }
    } catch (e) {
      if (_aborted(e) || signal.aborted) throw e;
      // Any other failure of the first step is passed over.
    }
    if (_openPid() === pid) show('Calcul de cohérence sur tout le manuscrit…');
    return cloud.api('POST', _path('/ai/audit/', pid), {}, { signal });
  }, {
    wait: async () => {},
    answered: (j) => {
      _ackNotif(j);
      const a = j && j.audit;
      if (a && typeof a === 'object') {
        S._lastAudit = a;
        views.renderAudit(a);
        _setMeta(a.model, a.at);
      }
    },
    cancelled: () => { const b = body(); if (b) b.innerHTML = `<div class="muted">⛔ ${esc(tr('Audit annulé.'))}</div>`; },
    failed: (e) => { const b = body(); if (b) b.innerHTML = _failBox(e); },
  });
}

function _storeEntity(key, plain, rec) {
  if (!S._lastAuditLong || typeof S._lastAuditLong !== 'object') S._lastAuditLong = { entities: {} };
  if (!S._lastAuditLong.entities || typeof S._lastAuditLong.entities !== 'object') S._lastAuditLong.entities = {};
  const map = S._lastAuditLong.entities;
  // A record stored before kinds existed gives way to its kind-named one, in its place.
  if (plain && plain !== key && Object.prototype.hasOwnProperty.call(map, plain) && !map[key]) {
    const next = {};
    for (const [k, v] of Object.entries(map)) next[k === plain ? key : k] = k === plain ? rec : v;
    S._lastAuditLong.entities = next;
    return;
  }
  if (plain && plain !== key) delete map[plain];
  map[key] = rec;
}

/** One character across the manuscript. */
export function runAuditLong() {
  let name = '';
  const area = () => $('aiLongBody');
  return _run('long', () => {
    const sel = $('aiLongSel');
    name = sel ? sel.value : '';
    if (!name) { flash('choisis un personnage'); return false; }
  }, (pid, signal) => cloud.api('POST', _path('/ai/audit-long/', pid), { entity: name }, { signal }), {
    wait: async () => {
      const b = area();
      if (b) b.innerHTML = `<div class="muted aiwait">⏳ ${esc(tr('Analyse de'))} « ${esc(name)} » ${esc(tr('sur tout le manuscrit… (30 s à 2 min).'))}<br>${esc(tr(CLOSE_NOTE))}</div>`;
    },
    answered: (j) => {
      const rec = j && j.entity;
      if (rec && typeof rec === 'object') {
        const kind = rec.kind || 'character';
        _storeEntity(kind + ':' + name, kind === 'character' ? name : null, rec);
        if (j.model) _setMeta(j.model, rec.at);
      }
      _ackNotif(j);
      _populateLongSel();
      const sel = $('aiLongSel');
      if (sel) { sel.value = name; views.renderLongBody(); }
    },
    cancelled: () => { const b = area(); if (b) b.innerHTML = `<div class="muted">⛔ ${esc(tr('Audit annulé.'))}</div>`; },
    failed: (e) => { const b = area(); if (b) b.innerHTML = _failBox(e); },
  });
}

/** Splits an element selector value "kind|name"; without a leading kind it is an object. */
export function _elemValue(v) {
  v = String(v == null ? '' : v);
  const i = v.indexOf('|');
  if (i <= 0) return { kind: 'object', name: v };
  return { kind: v.slice(0, i), name: v.slice(i + 1) };
}

/** One object, place or thread across the manuscript. */
export function runAuditElem() {
  let value = '';
  let el = null;
  const area = () => $('aiElemResults');
  return _run('extract', () => {
    const sel = $('aiElemSel');
    value = sel ? sel.value : '';
    if (!value) { flash('choisis un élément'); return false; }
    el = _elemValue(value);
  }, (pid, signal) => cloud.api('POST', _path('/ai/audit-long/', pid), { entity: el.name, kind: el.kind }, { signal }), {
    wait: async () => {
      const b = area();
      if (b) b.innerHTML = `<div class="muted aiwait">⏳ ${esc(tr('Analyse de'))} « ${esc(el.name)} » ${esc(tr('sur tout le manuscrit… (30 s à 2 min).'))}<br>${esc(tr(CLOSE_NOTE))}</div>`;
    },
    answered: (j) => {
      const rec = j && j.entity;
      if (rec && typeof rec === 'object') {
        _storeEntity(el.kind + ':' + el.name, el.kind === 'character' ? el.name : null, rec);
        if (j.model) _setMeta(j.model, rec.at);
      }
      _ackNotif(j);
      views.renderElements();
      const sel = $('aiElemSel');
      if (sel) sel.value = value;
    },
    cancelled: () => views.renderElements(),
    failed: (e) => { const b = area(); if (b) b.innerHTML = _failBox(e); },
  });
}

/** The inventory of objects, places and threads. */
export function extractElements() {
  const area = () => $('aiElemResults');
  return _run('extract', null, (pid, signal) => cloud.api('POST', _path('/ai/extract/', pid), {}, { signal }), {
    wait: async () => {
      flash('⏳ ' + tr('Analyse du manuscrit…'));
      const b = area();
      if (b) b.innerHTML = _wait(tr('Lecture du manuscrit pour recenser les éléments… (30 s à 2 min).'));
    },
    answered: (j) => {
      _ackNotif(j);
      if (j && j.extract && typeof j.extract === 'object') S._lastExtract = j.extract;
      views.renderElements();
      _populateLongSel();
      views.renderTimeline();
      views.renderPresenceMap();
    },
    cancelled: () => views.renderElements(),
    failed: (e) => { const b = area(); if (b) b.innerHTML = _failBox(e); },
  });
}

/** The narrative threads. */
export function detectThreads() {
  const area = () => $('aiTimeSvg');
  return _run('time', null, (pid, signal) => cloud.api('POST', _path('/ai/threads/', pid), {}, { signal }), {
    wait: async () => {
      const b = area();
      if (b) b.innerHTML = _wait(tr('Lecture du manuscrit pour repérer les intrigues… (30 s à 2 min).'));
    },
    answered: (j) => {
      const t = j && j.threads;
      if (t && typeof t === 'object') {
        S._lastThreads = t;
        if (t.model) _setMeta(t.model, t.at);
      }
      _ackNotif(j);
      views.renderTimeline();
    },
    cancelled: () => {
      views.renderTimeline();
      flash('⛔ ' + tr('Audit annulé.'));
    },
    failed: (e) => { const b = area(); if (b) b.innerHTML = _failBox(e); },
  });
}

/** Asks the service for the project's characters, then redraws the map. */
export async function detectChars() {
  const pid = _openPid();
  if (!pid) {
    flash('projet cloud requis');
    return;
  }
  const map = $('aiMap');
  if (map) map.innerHTML = `<div class="muted">⏳ ${esc(tr('Détection des personnages…'))}</div>`;
  try { await cloud.syncPushCurrent(); } catch { /* goes on */ }
  try {
    const j = await cloud.api('POST', _path('/ai/characters/', pid), {});
    if (_openPid() !== pid) return;
    S._detectedChars = Array.isArray(j && j.names) ? j.names.filter((n) => typeof n === 'string') : [];
    views.renderPresenceMap();
  } catch (e) {
    if (_openPid() !== pid) return;
    const m = $('aiMap');
    if (m) m.innerHTML = `<div class="cloudbox">${esc(tr('Échec détection'))} — ${esc(e && e.message ? e.message : String(e))}</div>`;
  }
}

/** The character search of the "Par personnage" tab. */
export async function detectCharsForAudit() {
  try { await detectChars(); } finally {
    _populateLongSel();
    views.renderElements();
    views.renderTimeline();
  }
}
