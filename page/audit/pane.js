// The audit pane: the header button and the service status behind it, the pane's
// markup, its opening, closing and reset, the loads of what the service keeps for
// the open project, the tabs and the character selector.
import { S, esc, flash, api, selectCardById, $ } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import * as views from './views.js';
import * as runs from './runs.js';
import { _openPid, aiStatus, renderAiBtn, _auditModalOpen, _auditDate, _btnLabel, _btnTip } from './common.js';
import { _longNames, _longRec, _populateLongSel } from './views.js';

export { _openPid, aiStatus, renderAiBtn, _auditModalOpen, _auditDate, _btnLabel, _btnTip, _longNames, _longRec, _populateLongSel };
import { auditState } from './state.js';

const INTRO_GLOBAL = "« Lancer l'audit » prépare tout : il repère personnages, lieux et intrigues, puis calcule la cohérence à l'échelle de l'œuvre (contradictions à distance, présence et arcs, intentions non abouties, chronologie). Les onglets Par personnage, Éléments et Timeline affichent ensuite les résultats. L'IA ne réécrit rien.";
const INTRO_LONG = "Suit UN personnage de bout en bout du manuscrit (modèle à grand contexte) : trajectoire d'arc, chronologie de ses apparitions, et incohérences propres à ce personnage.";
const INTRO_ELEM = "Analyse un élément — objet, lieu ou intrigue — de bout en bout du manuscrit : cohérence de ses apparitions et de son usage. « Rechercher les éléments » les repère par IA ; choisis-en un puis « Analyser cet élément ».";
const INTRO_TIME = "Chronologie visuelle : les cartouches en abscisse (gauche = début du livre), un fil par ligne — personnage (points de présence) ou intrigue (barre de durée). On voit d'un coup qui est présent quand, et combien de temps dure chaque intrigue.";

function _panelHTML() {
  const cancel = (id) => `<button type="button" class="vb" id="${id}" data-a="cancelAudit" style="display:none">⛔ Annuler</button>`;
  return `<div class="panel aidash">
  <h2>✨ Audit de cohérence</h2>
  <div class="aitabs">
    <button type="button" class="vb aiback" data-a="closeAudit" title="Revenir à l'éditeur de texte">← Écriture</button>
    <button type="button" class="ctab on" id="aiTabGlobal" data-a="aiMode" data-arg="global">🌍 Vue globale</button>
    <button type="button" class="ctab" id="aiTabLong" data-a="aiMode" data-arg="long">🔬 Par personnage</button>
    <button type="button" class="ctab" id="aiTabElem" data-a="aiMode" data-arg="elem">🧭 Éléments</button>
    <button type="button" class="ctab" id="aiTabTime" data-a="aiMode" data-arg="time">🕸 Timeline</button>
    <span class="aispring"></span>
    <button type="button" class="vb" data-a="exportReport" data-arg="docx" title="Exporter le rapport en Word">⬇ Word</button>
    <button type="button" class="vb" data-a="exportReport" data-arg="pdf" title="Exporter le rapport en PDF">⬇ PDF</button>
    <button type="button" class="vb" id="aiExpandBtn" data-a="toggleAuditBig" title="Agrandir">⤢</button>
    <span id="aiMeta" class="muted small"></span>
  </div>
  <div id="aiKpi" class="aikpi" style="display:none"></div>
  <div id="aiGlobalView" class="aiview">
    <div class="muted small">${INTRO_GLOBAL}</div>
    <div class="airow">
      <button type="button" class="addcard" id="aiRunBtn" data-a="runAudit">▶ Lancer l'audit</button>
      ${cancel('aiCancelBtn')}
    </div>
    <div id="aiCoverage"></div>
    <div id="aiMap"></div>
    <div id="aiFilters" class="aifilters" style="display:none"></div>
    <div class="aisplit">
      <div id="aiBody" class="aiscroll"></div>
      <div id="aiPresence" class="aipresence" style="display:none"></div>
    </div>
  </div>
  <div id="aiLongView" class="aiview" style="display:none">
    <div class="muted small">${INTRO_LONG}</div>
    <div class="airow">
      <button type="button" class="vb" data-a="detectCharsForAudit" title="Repère les personnages du manuscrit (IA)">🔎 Rechercher les personnages</button>
      <select id="aiLongSel" class="aisel"></select>
      <button type="button" class="addcard" id="aiLongRun" data-a="runAuditLong">🔬 Analyser ce personnage</button>
      ${cancel('aiLongCancel')}
    </div>
    <div id="aiLongBody" class="aiscroll"></div>
  </div>
  <div id="aiElemView" class="aiview" style="display:none">
    <div class="muted small">${INTRO_ELEM}</div>
    <div class="airow">
      <button type="button" class="vb" id="aiExtractRun" data-a="extractElements" title="Repère objets, lieux et intrigues du manuscrit (IA)">🔎 Rechercher les éléments</button>
      <select id="aiElemSel" class="aisel aiselwide"></select>
      <button type="button" class="addcard" id="aiElemRun" data-a="runAuditElem">🔬 Analyser cet élément</button>
      ${cancel('aiExtractCancel')}
      <span id="aiElemCount" class="muted small"></span>
    </div>
    <div id="aiElemResults" class="aiscroll"></div>
  </div>
  <div id="aiTimeView" class="aiview" style="display:none">
    <div class="muted small">${INTRO_TIME}</div>
    <div class="airow">
      <button type="button" class="vb" id="aiThreadsRun" data-a="detectThreads">✨ Détecter les intrigues</button>
      ${cancel('aiThreadsCancel')}
      <span class="muted small">🟩 personnage · 🟧 intrigue en suspens · 🟢 intrigue dénouée</span>
    </div>
    <div id="aiTimeWrap" class="aitimewrap"><div id="aiTimeSvg"></div></div>
  </div>
</div>`;
}

const ACTIONS = {
  closeAudit: () => closeAudit(),
  aiMode: (arg) => aiMode(arg),
  runAudit: () => runs.runAudit(),
  runAuditLong: () => runs.runAuditLong(),
  runAuditElem: () => runs.runAuditElem(),
  extractElements: () => runs.extractElements(),
  detectThreads: () => runs.detectThreads(),
  detectCharsForAudit: () => runs.detectCharsForAudit(),
  detectChars: () => runs.detectChars(),
  cancelAudit: (arg, el) => runs.cancelAudit(el && el.id),
  goto: (arg) => auditGoto(arg),
  exportReport: (arg) => views.exportAuditReport(arg),
  toggleAuditBig: () => toggleAuditBig(),
  auditSev: (arg) => views._auditSev_set(arg),
  auditChar: (arg) => views._auditChar_set(arg),
  timelineRun: () => {
    aiMode('global');
    return runs.runAudit();
  },
};

function _ensurePanel() {
  const host = $('auditPane');
  if (!host) return null;
  if (!host.querySelector('.aidash')) {
    host.innerHTML = _panelHTML();
    host.addEventListener('click', (e) => {
      const a = e.target.closest('[data-a]');
      if (!a || !host.contains(a)) return;
      const f = ACTIONS[a.dataset.a];
      if (f) Promise.resolve().then(() => f(a.dataset.arg, a)).catch((err) => console.error('[audit]', err));
    });
    host.addEventListener('change', (e) => {
      if (e.target.id === 'aiLongSel') views.renderLongBody();
    });
  }
  return host;
}

/** Opens the pane on the open cloud project and fetches what the service keeps. */
export async function openAudit() {
  const pid = _openPid();
  if (!pid) {
    flash('projet cloud requis');
    return;
  }
  const host = _ensurePanel();
  if (!host) return;
  document.body.classList.add('audit-on');
  applyLang(host);
  _resetAuditUI();
  auditState._auditPid = pid;
  aiMode('global');
  aiStatus();
  views.renderPresenceMap();
  loadLastAudit(pid);
  loadLastAuditLong(pid);
  await Promise.allSettled([loadThreads(pid), loadExtract(pid)]);
  if (_openPid() !== pid || auditState._auditPid !== pid) return;
  views.renderPresenceMap();
  _populateLongSel();
  views.renderTimeline();
}

/** The enlarged mode of the panel; its button is hidden inside the pane, the only place the panel shows. */
export function toggleAuditBig() {
  const panel = document.querySelector('#auditPane .aidash');
  auditState._auditBig = !auditState._auditBig;
  if (panel) panel.classList.toggle('big', auditState._auditBig);
}

/** Hides the pane; its content stays until the next opening resets it. */
export function closeAudit() {
  document.body.classList.remove('audit-on');
}

function _empty(id) {
  const el = $(id);
  if (el) el.innerHTML = '';
}
function _hideEmpty(id) {
  const el = $(id);
  if (!el) return;
  el.innerHTML = '';
  el.style.display = 'none';
}

/** Everything of the audit cleared, so that an opening never shows another project's. */
export function _resetAuditUI() {
  const panel = document.querySelector('#auditPane .aidash');
  if (panel) panel.classList.remove('results');
  S._lastAudit = null;
  S._lastAuditLong = null;
  S._lastThreads = null;
  S._lastExtract = null;
  S._detectedChars = null;
  auditState._auditSev = 'all';
  auditState._auditChar = '';
  auditState._auditPid = null;
  for (const id of ['aiBody', 'aiElemResults', 'aiElemCount', 'aiLongBody', 'aiTimeSvg', 'aiCoverage', 'aiMap', 'aiMeta', 'aiLongSel'])
    _empty(id);
  for (const id of ['aiFilters', 'aiPresence', 'aiKpi']) _hideEmpty(id);
}

/** A project switch or a sign-out: the pane closes and forgets the project it showed. */
export function auditProjectChanged() {
  const pid = _openPid();
  if (auditState._auditPid != null && auditState._auditPid === pid) {
    // Opened while this project was loading: its views were drawn from the pile before it.
    if (document.body.classList.contains('audit-on')) {
      views.renderPresenceMap();
      _populateLongSel();
      views.renderTimeline();
    }
    return;
  }
  closeAudit();
  _resetAuditUI();
  renderAiBtn();
}

export function auditSignedOut() {
  closeAudit();
  _resetAuditUI();
  auditState._aiEnabled = false;
  renderAiBtn();
}

/** The tab switch. */
export function aiMode(m) {
  const tabs = { global: ['aiTabGlobal', 'aiGlobalView'], long: ['aiTabLong', 'aiLongView'], elem: ['aiTabElem', 'aiElemView'], time: ['aiTabTime', 'aiTimeView'] };
  if (!tabs[m]) m = 'global';
  for (const [k, [tab, view]] of Object.entries(tabs)) {
    const t = $(tab);
    const v = $(view);
    if (t) t.classList.toggle('on', k === m);
    if (v) v.style.display = k === m ? 'flex' : 'none';
  }
  if (m === 'long') _populateLongSel();
  else if (m === 'time') views.renderTimeline();
  else if (m === 'elem') views.renderElements();
}

// A loader's answer counts only while its project is still the open one.
const _stillOpen = (pid) => _openPid() === pid && auditState._auditPid === pid;

/** The stored global audit of project `id`. */
export async function loadLastAudit(id) {
  auditState._auditSev = 'all';
  auditState._auditChar = '';
  S._lastAudit = null;
  _empty('aiCoverage');
  _empty('aiMeta');
  for (const el of [$('aiFilters'), $('aiPresence')]) if (el) el.style.display = 'none';
  let j;
  let failed = false;
  try {
    j = await api('GET', '/ai/audit/' + encodeURIComponent(id));
  } catch (e) {
    failed = e;
  }
  if (!_stillOpen(id)) return;
  const body = $('aiBody');
  if (failed) {
    // A failed load is said so, not taken for a project without audit.
    if (body) body.innerHTML = `<div class="cloudbox">${esc(tr('Chargement de l’audit impossible'))} — ${esc(failed.message || '')}</div>`;
    return;
  }
  const a = j && j.audit;
  if (!a || typeof a !== 'object') {
    if (body) body.innerHTML = `<div class="muted">${esc(tr('Aucun audit pour l\'instant. Lance-le pour commencer.'))}</div>`;
    return;
  }
  S._lastAudit = a;
  const meta = $('aiMeta');
  if (meta) meta.textContent = tr('Dernier audit') + ' · ' + _auditDate(a.at) + ' · ' + tr('relance pour une version à jour');
  views.renderAudit(a);
}

async function _loadKey(id, path, key, field) {
  let v = null;
  try {
    const j = await api('GET', path + encodeURIComponent(id));
    v = j && j[key] && typeof j[key] === 'object' ? j[key] : null;
  } catch {
    v = null;
  }
  if (!_stillOpen(id)) return;
  S[field] = v;
}

export function loadLastAuditLong(id) { return _loadKey(id, '/ai/audit-long/', 'audit', '_lastAuditLong'); }
export function loadThreads(id) { return _loadKey(id, '/ai/threads/', 'threads', '_lastThreads'); }
export function loadExtract(id) { return _loadKey(id, '/ai/extract/', 'extract', '_lastExtract'); }

/** Leaves the pane for a card. */
export function auditGoto(cid) {
  closeAudit();
  selectCardById(cid);
}

