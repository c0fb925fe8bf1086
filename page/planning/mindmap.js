// The mind-map assistant: a new project laid out as a root, sections hanging from it and
// cards hanging from the sections, placed freely on a stage, previewed as the stack it
// stands for, then deployed as the project's pile in one step.
// The map lives in the project's meta record (`mindmap`: nodes and the deployed flag) and
// travels with it. The working map is bound to the project it was opened for: it is never
// stored into another project, and a load of another project closes it.
import {
  S, STATUTS, normCard, groupLabel, cardLabel, idxSave, save, render as renderPile, editor, refreshProjUI,
  flash, confirmT, openProjInfo, curCloudId, emit, $,
} from '../core/index.js';
import { tr } from '../chrome/index.js';

// Box geometry, in pixels: the box width, the height of a link's anchor under the top.
const BOX_W = 190, LINK_Y = 26;
const ACCENTS = ['var(--lime2)', 'var(--warn)', 'var(--info)', 'var(--lime)', '#b478e6', '#49b3a2'];
const TYPES = new Set(['root', 'section', 'card']);

const esc = (s) => String(s == null ? '' : s)
  .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// ---- Working state

/** The map being edited; `key` is the project it belongs to (null: none yet). */
export const MM = { nodes: [], sel: null, deployed: false, key: null };
let _counter = 0;
const newId = () => 'm' + Date.now().toString(36) + (++_counter);

let _wired = false;
let stage = null, links = null, list = null, count = null, hint = null;
let drag = null; // {id, dx, dy, moved}
let dnd = null; // {kind, id}
let _dropSid = null; // section shown as the re-attach target during a Shift drag

// ---- Accessors

export const byId = (id) => MM.nodes.find((n) => n.id === id);

/** Children of `pid`, top to bottom; equal heights keep their array order (stable sort). */
export function kids(pid) {
  return MM.nodes.filter((n) => n.parentId === pid).sort((a, b) => a.y - b.y);
}

export const secs = () => kids('root').filter((n) => n.type === 'section');

export function secAcc(sid) {
  const i = secs().findIndex((n) => n.id === sid);
  return ACCENTS[(i < 0 ? 0 : i) % ACCENTS.length];
}

export function acc(n) {
  if (n.type === 'root') return 'var(--ink)';
  if (n.type === 'section') return secAcc(n.id);
  const p = n.parentId != null ? byId(n.parentId) : null;
  return p && p.type === 'section' ? secAcc(p.id) : 'var(--lime)';
}

/** The plan: each section by height, followed by its cards by height, cards numbered from 1. */
export function seq() {
  const out = [];
  let order = 0;
  secs().forEach((s, i) => {
    const a = ACCENTS[i % ACCENTS.length];
    out.push({ kind: 'sec', id: s.id, title: s.title });
    for (const c of kids(s.id)) {
      if (c.type !== 'card') continue;
      out.push({ kind: 'card', id: c.id, title: c.title, status: c.status, order: ++order, sec: s.id, acc: a });
    }
  });
  return out;
}

function projName() {
  const t = $('projTitle');
  const s = t ? t.textContent : '';
  return s ? s : 'Projet';
}

export function seedMinimal() {
  const sid = newId();
  MM.nodes = [
    { id: 'root', type: 'root', title: projName(), status: null, x: 70, y: 470, parentId: null },
    { id: sid, type: 'section', title: 'I', status: null, x: 360, y: 470, parentId: 'root' },
    { id: newId(), type: 'card', title: tr(cardLabel()) + ' 1', status: '[À AJOUTER]', x: 670, y: 470, parentId: sid },
  ];
  MM.sel = sid;
  MM.deployed = false;
}

const _pos = (v) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) && n > 0 ? n : 0;
};

/**
 * A stored map as the stage can draw it, whatever wrote it: one root "root", numeric
 * positions ≥ 0, only the three node types, unique ids, sections under the root, cards
 * under an existing section or floating. Answers new records; the stored ones are left as
 * they were until the next store.
 */
export function normNodes(raw) {
  const src = Array.isArray(raw) ? raw.filter((n) => n && typeof n === 'object' && TYPES.has(n.type)) : [];
  const out = [];
  const seen = new Set();
  const renamed = new Map(); // old id -> new id, for sections whose id had to change
  let root = null;
  for (const n of src) {
    if (n.type === 'root') {
      if (root) continue;
      root = { id: 'root', type: 'root', title: n.title == null ? '' : String(n.title), status: null, x: _pos(n.x), y: _pos(n.y), parentId: null };
      continue;
    }
    let id = typeof n.id === 'string' || typeof n.id === 'number' ? String(n.id) : '';
    if (!id || id === 'root' || seen.has(id)) {
      const fresh = newId();
      if (id && id !== 'root' && n.type === 'section' && !renamed.has(id)) renamed.set(id, fresh);
      id = fresh;
    }
    seen.add(id);
    out.push({
      id, type: n.type, title: n.title == null ? '' : String(n.title),
      status: n.type === 'card' && typeof n.status === 'string' ? n.status : null,
      x: _pos(n.x), y: _pos(n.y),
      parentId: n.type === 'section' ? 'root' : n.parentId == null ? null : String(n.parentId),
    });
  }
  if (!root) root = { id: 'root', type: 'root', title: projName(), status: null, x: 70, y: 470, parentId: null };
  const sections = new Set(out.filter((n) => n.type === 'section').map((n) => n.id));
  for (const n of out) {
    if (n.type !== 'card' || n.parentId == null) continue;
    if (!sections.has(n.parentId)) {
      const r = renamed.get(n.parentId);
      n.parentId = r && sections.has(r) ? r : null;
    }
  }
  return [root, ...out];
}

// ---- Storing

const _bound = () => MM.key != null && MM.key === S.PROJ_FILE && S.loadedKey === MM.key;

/** Stores the working map into the open project's meta record, if it is the map's project. */
export function persist() {
  if (!_bound()) return;
  if (!S.PROJ_META || typeof S.PROJ_META !== 'object') S.PROJ_META = {};
  S.PROJ_META.mindmap = { nodes: MM.nodes, deployed: !!MM.deployed };
  const cloud = !!(S.CLOUD && curCloudId());
  if (!cloud) {
    try {
      const e = (S.PROJ_LIST || []).find((p) => p && p.file === S.PROJ_FILE);
      if (e) {
        e.meta = S.PROJ_META;
        idxSave();
      }
    } catch (_) { /* written with the next successful save */ }
  }
  // A folder file (the project's own, or the folder copy of any project) follows.
  emit('project:changed', { push: cloud, file: true });
}

// ---- Life cycle

const _holder = () => S.curRole === 'owner' && !document.body.classList.contains('editor-account');
const _shown = () => { const m = $('mapModal'); return !!m && m.classList.contains('mm-on'); };

function _show() {
  const m = $('mapModal');
  if (!m) return;
  m.classList.add('mm-on');
  m.setAttribute('aria-hidden', 'false');
}

export function mmStartNew() {
  if (!_holder()) return;
  wire();
  MM.key = S.PROJ_FILE;
  seedMinimal();
  persist();
  labels();
  _show();
  render();
  // The project has just become a draft: its hint and its mark in the selector.
  refreshMapBtn();
  refreshProjUI();
}

export function openMindmap() {
  if (!_holder()) return;
  wire();
  MM.key = S.PROJ_FILE;
  const mm = S.PROJ_META && S.PROJ_META.mindmap;
  if (mm && Array.isArray(mm.nodes) && mm.nodes.length) {
    MM.nodes = normNodes(mm.nodes);
    MM.deployed = !!mm.deployed;
    MM.sel = 'root';
  } else {
    seedMinimal();
  }
  labels();
  _show();
  render();
}

export function close() {
  const m = $('mapModal');
  drag = null;
  dnd = null;
  _dropSid = null;
  if (!m) return;
  m.classList.remove('mm-on');
  m.setAttribute('aria-hidden', 'true');
}

/** The workspace's draft state; also closes a map left open over another project. */
export function refreshMapBtn() {
  if (_shown() && !_bound()) close();
  const mm = S.PROJ_META && S.PROJ_META.mindmap;
  const b = document.body;
  if (!b) return;
  const draft = !!mm && typeof mm === 'object' && mm.deployed !== true && S.curRole === 'owner' && !b.classList.contains('editor-account');
  b.classList.toggle('mm-draft', draft);
  // Drawn only in the draft state, so the list's own add button stays the only one otherwise.
  const h = $('mmDraftHint');
  if (!h) return;
  if (!draft) {
    h.textContent = '';
    return;
  }
  if (h.firstChild) return;
  h.innerHTML = '<div class="mm-dh-ico">🧭</div>'
    + '<div class="mm-dh-t">' + esc(tr('Ce projet se structure avec la carte mentale')) + '</div>'
    + '<div class="mm-dh-p">' + esc(tr('La pile se remplira quand tu déploieras la carte. En attendant, ouvre-la pour poser tes sections et cartouches.')) + '</div>'
    + '<button type="button" class="addcard" id="mmDraftOpen">' + esc(tr('🧭 Ouvrir la carte')) + '</button>';
  h.querySelector('button').addEventListener('click', openMindmap);
}

// ---- Deployment

export async function deploy() {
  if (!_bound()) return close();
  const plan = seq();
  if (!plan.some((e) => e.kind === 'card')) return flash('Ajoute au moins une cartouche.');
  let text = '';
  for (const e of plan) {
    if (e.kind === 'sec') text += '\n' + tr(groupLabel()) + ' ' + e.title + '\n';
    else text += '  • ' + e.title + '\n';
  }
  const ok = await confirmT(tr('Déployer cette structure dans la pile ?') + '\n' + text + '\n'
    + tr('⚠ Remplace le contenu actuel du projet. Après déploiement, la carte est retirée.'));
  // The question covers the assistant, but a load may still have happened behind it.
  if (!ok || !_bound()) return;
  const secTitle = new Map(plan.filter((e) => e.kind === 'sec').map((e) => [e.id, e.title]));
  const cards = plan.filter((e) => e.kind === 'card')
    .map((e) => normCard({ t: e.title, p: secTitle.get(e.sec), s: e.status || '[À DÉVELOPPER]' }));
  S.beats.splice(0, S.beats.length, ...cards);
  S.sel = null;
  MM.deployed = true;
  persist();
  // The whole save: local copy, push, and the folder file written now rather than later.
  save();
  emit('project:changed', { push: false, file: 'now' });
  if (S.montageOpen) S.montageOrder = S.beats.map((_, i) => i);
  renderPile();
  editor();
  close();
  refreshMapBtn();
  refreshProjUI();
  flash('Structure déployée dans la pile ✓ — la carte est retirée.');
  const sum = S.PROJ_META && S.PROJ_META.summary;
  if (!sum) setTimeout(() => openProjInfo(), 160);
}

// ---- The stage

function wire() {
  if (_wired) return;
  stage = $('mmStage');
  links = $('mmLinks');
  list = $('mmList');
  count = $('mmCount');
  hint = $('mmHint');
  if (!stage || !list) return;
  _wired = true;
  bindStage();
  bindList();
  const d = $('mmDeploy');
  if (d) d.addEventListener('click', () => { deploy().catch((e) => console.error('[mindmap] deploy', e)); });
  const l = $('mmLater');
  if (l) l.addEventListener('click', close);
}

const _set = (id, t) => { const el = $(id); if (el) el.textContent = tr(t); };

function labels() {
  const t = $('mmTitle');
  if (t) t.textContent = tr(groupLabel()) + ' → ' + tr(cardLabel()) + ' · ' + projName();
  _set('mmSub', 'Pose ta structure puis « Déployer ». Tant que tu ne déploies pas, la carte reste disponible.');
  _set('mmDeploy', '🚀 Déployer la structure');
  _set('mmLater', '💾 Fermer (gardée pour plus tard)');
  _set('mmAsideT', 'Aperçu de la pile');
  _set('mmAsideSub', 'Glisse une ligne/en-tête pour réordonner — la carte suit.');
}

const _bare = (s) => String(tr(s) || '').replace(/^\[/, '').replace(/\]$/, '');

function boxHtml(n, num) {
  const a = acc(n);
  const kind = n.type === 'root' ? tr('Projet') : n.type === 'section' ? tr(groupLabel()) : tr(cardLabel());
  let tools = '';
  if (n.type !== 'root') {
    tools += '<button type="button" class="mm-i dng" data-a="del" tabindex="-1" title="'
      + esc(tr('Supprimer') + ' — ' + tr('double-clic pour renommer')) + '">✕</button>';
  }
  if (n.type !== 'card') {
    tools += '<button type="button" class="mm-i" data-a="add" tabindex="-1" title="'
      + esc(tr('Ajouter ') + tr(n.type === 'root' ? groupLabel() : cardLabel())) + '">＋</button>';
  }
  let ft = '';
  if (n.type === 'card') {
    ft = '<div class="ft">' + (num ? '<span class="mm-ord">' + num + '</span>' : '')
      + '<span class="mm-chip" data-a="st" title="' + esc(tr('Changer le statut')) + '">'
      + esc(n.status ? _bare(n.status) : '—') + '</span></div>';
  }
  const cls = 'mm-node ' + n.type + (n.id === MM.sel ? ' sel' : '') + (n.id === _dropSid ? ' drop' : '');
  return '<div class="' + cls + '" data-id="' + esc(n.id) + '" style="left:' + n.x + 'px;top:' + n.y + 'px;--_a:' + a + '">'
    + (tools ? '<div class="mm-tools">' + tools + '</div>' : '')
    + '<div class="k">' + esc(kind) + '</div>'
    + '<div class="tt" translate="no">' + esc(n.title) + '</div>' + ft
    + (n.id === _dropSid ? '<div class="mm-cap">' + esc(tr('⤵ rattacher')) + '</div>' : '')
    + '</div>';
}

/** Full redraw of the stage, the preview and the hint; then the map is stored. */
export function render() {
  if (!_wired) return;
  for (const el of Array.from(stage.querySelectorAll('.mm-node'))) el.remove();
  const plan = seq();
  const num = new Map(plan.filter((e) => e.kind === 'card').map((e) => [e.id, e.order]));
  let html = '';
  for (const n of MM.nodes) html += boxHtml(n, num.get(n.id));
  stage.insertAdjacentHTML('beforeend', html);
  let d = '';
  for (const n of MM.nodes) {
    const p = n.parentId != null ? byId(n.parentId) : null;
    if (!p) continue;
    const x1 = p.x + BOX_W, y1 = p.y + LINK_Y, x2 = n.x, y2 = n.y + LINK_Y, mx = (x1 + x2) / 2;
    d += 'M' + x1 + ' ' + y1 + ' C' + mx + ' ' + y1 + ' ' + mx + ' ' + y2 + ' ' + x2 + ' ' + y2 + ' ';
  }
  const path = links && links.querySelector('path');
  if (path) path.setAttribute('d', d.trim());
  renderList(plan);
  updateBar();
  persist();
}

function renderList(plan) {
  if (count) count.textContent = '(' + plan.filter((e) => e.kind === 'card').length + ')';
  if (!plan.length) {
    list.innerHTML = '<div class="mm-empty">' + esc(tr('Carte vide.')) + '</div>';
    return;
  }
  const sl = tr(groupLabel());
  list.innerHTML = plan.map((e) => (e.kind === 'sec'
    ? '<div class="mm-sh" draggable="true" data-k="sec" data-id="' + esc(e.id) + '">⠿ ' + esc(sl) + ' <span translate="no">' + esc(e.title) + '</span></div>'
    : '<div class="mm-row" draggable="true" data-k="card" data-id="' + esc(e.id) + '" style="border-left-color:' + e.acc + '">'
      + '<span class="n">' + e.order + '</span><span class="t" translate="no">' + esc(e.title) + '</span>'
      + '<span class="s">' + esc(e.status ? _bare(e.status) : '') + '</span></div>')).join('');
}

function updateBar() {
  if (hint) hint.textContent = tr('Sur chaque carte : ＋ ajouter · ✕ supprimer · double-clic pour renommer · clic sur le statut pour le changer. MAJ + glisser une carte sur une section pour la rattacher.');
}

/** Marks one box as selected without rebuilding anything. */
function hl(id) {
  const want = id || MM.sel;
  for (const el of stage.querySelectorAll('.mm-node')) el.classList.toggle('sel', el.dataset.id === want);
}

// ---- Edits

function cycleStatus(id) {
  const n = byId(id);
  if (!n || n.type !== 'card') return;
  const i = STATUTS.indexOf(n.status);
  n.status = i < 0 ? STATUTS[0] : STATUTS[(i + 1) % STATUTS.length];
  render();
}

function addChildOf(id) {
  const n = byId(id);
  if (!n) return;
  if (n.type === 'root') addSec();
  else if (n.type === 'section') addCard(n);
}

function addSec() {
  const root = byId('root');
  if (!root) return;
  const ss = secs();
  const y = ss.length ? Math.max(...ss.map((s) => s.y)) + 150 : root.y;
  const n = { id: newId(), type: 'section', title: String(ss.length + 1), status: null, x: root.x + 290, y, parentId: 'root' };
  MM.nodes.push(n);
  MM.sel = n.id;
  render();
}

function addCard(sec) {
  const cs = kids(sec.id).filter((c) => c.type === 'card');
  const y = cs.length ? Math.max(...cs.map((c) => c.y)) + 90 : sec.y;
  const n = {
    id: newId(), type: 'card', title: tr(cardLabel()) + ' ' + tr('(à nommer)'), status: '[À AJOUTER]',
    x: sec.x + 310, y, parentId: sec.id,
  };
  MM.nodes.push(n);
  MM.sel = n.id;
  render();
}

async function delNodeAsk(id) {
  const n = byId(id);
  if (!n || n.type === 'root') return;
  if (n.type === 'section') {
    const cs = MM.nodes.filter((c) => c.parentId === n.id);
    if (cs.length) {
      const all = await confirmT(tr('Supprimer aussi les cartes de cette section ?') + '\n\n'
        + tr('OK : tout supprimer.') + '\n' + tr('Annuler : détacher les cartes (elles restent flottantes, à rattacher).'));
      if (!_bound() || !byId(id)) return;
      if (all) MM.nodes = MM.nodes.filter((c) => c.parentId !== n.id);
      else for (const c of cs) c.parentId = null;
    }
  }
  MM.nodes = MM.nodes.filter((c) => c.id !== id);
  MM.sel = 'root';
  render();
}

function startRename(id) {
  const n = byId(id);
  const box = n && stage.querySelector('.mm-node[data-id="' + CSS.escape(id) + '"]');
  const tt = box && box.querySelector('.tt');
  if (!tt || tt.isContentEditable) return;
  try { tt.contentEditable = 'plaintext-only'; } catch (_) { tt.contentEditable = 'true'; }
  if (!tt.isContentEditable) tt.contentEditable = 'true';
  tt.classList.add('editing');
  let done = false;
  const commit = () => {
    if (done) return;
    done = true;
    // Only the text counts: whatever markup a paste brought in, and its line breaks.
    const text = (tt.textContent || '').replace(/\s*[\r\n]+\s*/g, ' ').trim();
    const cur = byId(id);
    if (cur && text) cur.title = text;
    render();
  };
  tt.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      tt.blur();
    }
  });
  tt.addEventListener('paste', (e) => {
    const t = e.clipboardData && e.clipboardData.getData('text/plain');
    if (t == null) return;
    e.preventDefault();
    document.execCommand('insertText', false, t.replace(/\s*[\r\n]+\s*/g, ' '));
  });
  tt.addEventListener('blur', commit);
  tt.focus();
  setTimeout(() => {
    if (document.activeElement !== tt) return;
    const r = document.createRange();
    r.selectNodeContents(tt);
    const s = getSelection();
    s.removeAllRanges();
    s.addRange(r);
  }, 0);
}

/** The section whose catch area holds the card's centre; the lowest in plan order wins. */
function secUnder(card) {
  const cx = card.x + 95, cy = card.y + 30;
  let hit = null;
  for (const s of secs()) {
    if (cx >= s.x - 14 && cx <= s.x + 204 && cy >= s.y - 14 && cy <= s.y + 96) hit = s;
  }
  return hit;
}

function orig() {
  const r = stage.getBoundingClientRect();
  return { left: r.left, top: r.top };
}

function _target(card) {
  if (!card || card.type !== 'card') return null;
  const s = secUnder(card);
  return s && s.id !== card.parentId ? s : null;
}

function bindStage() {
  stage.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const box = e.target.closest('.mm-node');
    if (!box || !stage.contains(box)) return;
    const id = box.dataset.id;
    const n = byId(id);
    if (!n) return;
    MM.sel = id;
    const act = e.target.closest('[data-a]');
    if (act && box.contains(act)) {
      e.preventDefault();
      const a = act.dataset.a;
      if (a === 'st') cycleStatus(id);
      else if (a === 'add') addChildOf(id);
      else if (a === 'del') delNodeAsk(id).catch((err) => console.error('[mindmap] delete', err));
      return;
    }
    const tt = e.target.closest('.tt');
    if (tt && tt.isContentEditable) return;
    const o = orig();
    drag = { id, dx: e.clientX - o.left - n.x, dy: e.clientY - o.top - n.y, moved: false };
    // Captured on the stage, which outlives every redraw of the boxes under the pointer.
    try { stage.setPointerCapture(e.pointerId); } catch (_) { /* pointer gone */ }
    hl(id);
  });
  stage.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const n = byId(drag.id);
    if (!n) { drag = null; return; }
    drag.moved = true;
    const o = orig();
    n.x = Math.max(0, e.clientX - o.left - drag.dx);
    n.y = Math.max(0, e.clientY - o.top - drag.dy);
    const t = e.shiftKey ? _target(n) : null;
    _dropSid = t ? t.id : null;
    render();
  });
  const end = (e, cancelled) => {
    if (!drag) return;
    const d = drag;
    drag = null;
    _dropSid = null;
    const n = byId(d.id);
    if (!n) return;
    let attached = false;
    if (!cancelled && e.shiftKey) {
      const t = _target(n);
      if (t) {
        n.parentId = t.id;
        n.x = t.x + 310;
        attached = true;
        flash('« ' + n.title + ' » ' + tr('rattachée à') + ' ' + tr(groupLabel()) + ' ' + t.title);
      }
    }
    if (attached || d.moved) render();
  };
  stage.addEventListener('pointerup', (e) => end(e, false));
  stage.addEventListener('pointercancel', (e) => end(e, true));
  stage.addEventListener('dblclick', (e) => {
    // With the pointer captured the event may be aimed at the stage: find the box under it.
    const under = document.elementFromPoint(e.clientX, e.clientY) || e.target;
    const box = under.closest && under.closest('.mm-node');
    if (!box || !stage.contains(box) || under.closest('[data-a]')) return;
    startRename(box.dataset.id);
  });
}

// ---- Stack preview

const marks = () => Array.from(list.children).filter((el) => el.matches('.mm-sh, .mm-row'));

function insIndex(y) {
  const m = marks();
  for (let i = 0; i < m.length; i++) {
    const r = m[i].getBoundingClientRect();
    if (r.top + r.height / 2 > y) return i;
  }
  return m.length;
}

function clearLine() {
  const dl = $('mmDL');
  if (dl) dl.remove();
}

function showLine(y) {
  const i = insIndex(y);
  clearLine();
  const dl = document.createElement('div');
  dl.className = 'mm-dl';
  dl.id = 'mmDL';
  const m = marks();
  if (i < m.length) list.insertBefore(dl, m[i]);
  else list.appendChild(dl);
}

function doDrop(y) {
  if (!dnd) return;
  const i = insIndex(y);
  const above = marks().slice(0, i);
  if (dnd.kind === 'card') {
    let target = null, k = 0;
    for (const el of above) {
      if (el.dataset.k === 'sec') { target = el.dataset.id; k = 0; } else if (el.dataset.id !== dnd.id) k++;
    }
    if (target == null) {
      const first = secs()[0];
      if (!first) return;
      target = first.id;
      k = 0;
    }
    placeCard(dnd.id, target, k);
  } else {
    placeSec(dnd.id, above.filter((el) => el.dataset.k === 'sec' && el.dataset.id !== dnd.id).length);
  }
}

const _mid = (a, b) => (a + b) / 2;

function placeCard(cid, sid, index) {
  const c = byId(cid), s = byId(sid);
  if (!c || c.type !== 'card' || !s || s.type !== 'section') return;
  const others = kids(sid).filter((n) => n.type === 'card' && n.id !== cid);
  if (!others.length) c.y = s.y;
  else if (index <= 0) c.y = others[0].y - 90;
  else if (index >= others.length) c.y = others[others.length - 1].y + 90;
  else c.y = _mid(others[index - 1].y, others[index].y);
  c.y = Math.max(0, c.y);
  c.parentId = sid;
  c.x = s.x + 310;
  MM.sel = cid;
}

function placeSec(sid, index) {
  const s = byId(sid), root = byId('root');
  if (!s || s.type !== 'section' || !root) return;
  const others = secs().filter((n) => n.id !== sid);
  if (!others.length) s.y = root.y;
  else if (index <= 0) s.y = others[0].y - 140;
  else if (index >= others.length) s.y = others[others.length - 1].y + 140;
  else s.y = _mid(others[index - 1].y, others[index].y);
  s.y = Math.max(0, s.y);
  MM.sel = sid;
}

function bindList() {
  const row = (e) => {
    const r = e.target.closest && e.target.closest('.mm-sh, .mm-row');
    return r && list.contains(r) ? r : null;
  };
  list.addEventListener('mouseover', (e) => {
    const r = row(e);
    if (r) hl(r.dataset.id);
  });
  list.addEventListener('mouseleave', () => hl(''));
  list.addEventListener('click', (e) => {
    const r = row(e);
    const n = r && byId(r.dataset.id);
    if (!n) return;
    MM.sel = n.id;
    const w = $('mmWrap');
    if (w) w.scrollTo({ left: Math.max(0, n.x - 220), top: Math.max(0, n.y - 220), behavior: 'smooth' });
    render();
  });
  list.addEventListener('dragstart', (e) => {
    const r = row(e);
    if (!r) return;
    dnd = { kind: r.dataset.k, id: r.dataset.id };
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = 'move';
      try { e.dataTransfer.setData('text/plain', r.dataset.id); } catch (_) { /* read-only */ }
    }
  });
  list.addEventListener('dragover', (e) => {
    if (!dnd) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    showLine(e.clientY);
  });
  list.addEventListener('drop', (e) => {
    if (!dnd) return;
    e.preventDefault();
    clearLine();
    doDrop(e.clientY);
    dnd = null;
    render();
  });
  list.addEventListener('dragend', () => {
    clearLine();
    dnd = null;
  });
}
