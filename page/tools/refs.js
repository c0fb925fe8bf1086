// The images pane of the tools dock: reference pictures of a cloud project, shrunk
// and re-encoded as JPEG here before they leave the machine, shown as tiles of the
// whole project and of the open card, linked, unlinked, viewed and deleted. Values
// from the service (paths, names, ids) go into attributes and data, never markup.
import { S, flash, api, apiBase, curCloudId, $, textEl } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { dockShow, dockHide, tpTab } from './dock.js';
import { toolsState } from './state.js';

const FULL_EDGE = 1600;
const FULL_Q = 0.85;
const THUMB_EDGE = 360;
const THUMB_Q = 0.78;

/** The open project's cloud id, or null. */
export function _mpid() {
  return curCloudId() || null;
}

/** The id of the selected card, or null. */
export function _curCardId() {
  const c = S.sel != null ? S.beats[S.sel] : null;
  return c && c.id ? c.id : null;
}

// The pane's fixed frame, built once.
function _frame(pane) {
  if (pane.querySelector('#refsCard')) return;
  pane.textContent = '';
  const wrap = textEl('details', 'refs-proj');
  wrap.id = 'refsProjWrap';
  wrap.append(textEl('summary', null, tr('🗂 Images du projet')));
  const grid = textEl('div');
  grid.id = 'refsProj';
  wrap.append(grid, _chooser(tr('＋ Ajouter au projet'), false));
  const head = textEl('div', 'refs-head');
  const title = textEl('div', 'refs-title', tr('Références de la cartouche'));
  title.id = 'refsCardTitle';
  head.append(title, _chooser(tr('＋ Ajouter ici'), true));
  const card = textEl('div');
  card.id = 'refsCard';
  pane.append(wrap, head, card);
  pane.addEventListener('click', _onClick);
  pane.addEventListener('dblclick', _onDblClick);
}

function _chooser(label, link) {
  const l = textEl('label', 'btn refs-add', label);
  const input = document.createElement('input');
  input.type = 'file';
  input.accept = 'image/*';
  input.multiple = true;
  input.hidden = true;
  input.dataset.link = link ? '1' : '';
  input.addEventListener('change', (e) => { refsUpload(e, link); });
  l.append(input);
  return l;
}

function _onClick(e) {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const link = t.closest('.reflink');
  if (link) { moodLink(link.dataset.id); return; }
  if (t.closest('.refdel')) return; // deleting takes a double click
  const img = t.closest('.refcell img');
  if (img) refLightbox(img.dataset.full);
}

function _onDblClick(e) {
  const del = e.target instanceof Element ? e.target.closest('.refdel') : null;
  if (del) moodDel(del.dataset.id);
}

/** One tile: the thumbnail, and its link and delete buttons. */
export function _refCell(m, cardId) {
  const cell = textEl('div', 'refcell');
  const img = document.createElement('img');
  img.loading = 'lazy';
  img.alt = typeof m.orig_name === 'string' ? m.orig_name : '';
  img.src = apiBase() + String(m.thumb || '');
  img.dataset.full = apiBase() + String(m.url || '');
  cell.append(img);
  const acts = textEl('div', 'refacts');
  if (cardId) {
    const l = textEl('button', 'reflink', '🔗');
    l.type = 'button';
    l.title = tr('Lier à la cartouche');
    l.dataset.id = m.id;
    if (Array.isArray(m.cards) && m.cards.includes(cardId)) l.classList.add('on');
    acts.append(l);
  }
  const d = textEl('button', 'refdel', '🗑');
  d.type = 'button';
  d.title = tr('Double-cliquer pour supprimer la référence');
  d.dataset.id = m.id;
  acts.append(d);
  cell.append(acts);
  return cell;
}

function _grid(items, cardId) {
  const g = textEl('div', 'refgrid');
  for (const m of items) g.append(_refCell(m, cardId));
  return g;
}

/** Draws the pane from the cache, loading the project's list first when needed. */
export async function renderRefs() {
  const pane = $('tp_refs');
  if (!pane) return;
  _frame(pane);
  const card = $('refsCard');
  const proj = $('refsProj');
  const pid = _mpid();
  if (!pid) {
    card.textContent = tr('Ouvre un projet cloud pour ajouter des références.');
    proj.textContent = '';
    return;
  }
  if (toolsState.MOOD == null || toolsState.MOOD_PID !== pid) {
    let r;
    try {
      r = await api('GET', '/media/' + encodeURIComponent(pid));
    } catch (e) {
      if (_mpid() === pid) card.textContent = e && e.message ? e.message : String(e);
      return;
    }
    // Another project opened meanwhile: its own drawing follows.
    if (_mpid() !== pid) return;
    toolsState.MOOD = Array.isArray(r && r.media) ? r.media.filter((m) => m && typeof m.id === 'string') : [];
    toolsState.MOOD_PID = pid;
  }
  const cid = _curCardId();
  const title = $('refsCardTitle');
  if (title) title.textContent = cid ? tr('Références de la cartouche') : tr('Ouvre une cartouche');
  card.textContent = '';
  if (cid) {
    const mine = toolsState.MOOD.filter((m) => Array.isArray(m.cards) && m.cards.includes(cid));
    if (mine.length) card.append(_grid(mine, cid));
    else card.textContent = tr('Aucune référence. « ＋ Ajouter ici » lie une image à cette cartouche.');
  }
  proj.textContent = '';
  if (toolsState.MOOD.length) proj.append(_grid(toolsState.MOOD, cid));
  else proj.textContent = tr('Aucune image dans le projet.');
}

export function openRefs() {
  dockShow();
  tpTab('refs');
}

export function toggleRefs() {
  const pane = $('tp_refs');
  const open = !document.body.classList.contains('noplayer');
  if (open && pane && pane.style.display !== 'none') dockHide();
  else openRefs();
}

let _lbBound = false;
/** Shows one image over everything; a click or Escape closes it. */
export function refLightbox(src) {
  let lb = $('refLightbox');
  if (!lb) {
    lb = textEl('div');
    lb.id = 'refLightbox';
    document.body.append(lb);
  }
  if (!_lbBound) {
    _lbBound = true;
    lb.addEventListener('click', () => lb.classList.remove('on'));
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') lb.classList.remove('on'); });
  }
  lb.textContent = '';
  const img = document.createElement('img');
  img.src = String(src || '');
  img.alt = '';
  lb.append(img, textEl('span', 'rlx', '×'));
  lb.classList.add('on');
}

function _load(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => { URL.revokeObjectURL(url); resolve(img); };
    img.onerror = () => { URL.revokeObjectURL(url); reject(new Error(tr('image illisible'))); };
    img.src = url;
  });
}

function _draw(img, w, h, q) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  c.getContext('2d').drawImage(img, 0, 0, w, h);
  return c.toDataURL('image/jpeg', q);
}

/**
 * Shrinks an image file (never enlarges) and re-encodes it as JPEG, with a thumbnail
 * of at most 360 px. Resolves {full, thumb, w, h}; rejects "image illisible" when the
 * file cannot be decoded.
 */
export async function resizeImg(file, maxEdge, quality) {
  const img = await _load(file);
  const iw = img.naturalWidth;
  const ih = img.naturalHeight;
  if (!iw || !ih) throw new Error(tr('image illisible'));
  const s = Math.min(1, maxEdge / Math.max(iw, ih));
  const W = Math.max(1, Math.round(iw * s));
  const H = Math.max(1, Math.round(ih * s));
  const full = _draw(img, W, H, quality == null ? FULL_Q : quality);
  const t = Math.min(1, THUMB_EDGE / Math.max(W, H));
  const thumb = _draw(img, Math.max(1, Math.round(W * t)), Math.max(1, Math.round(H * t)), THUMB_Q);
  return { full, thumb, w: W, h: H };
}

/** Uploads the chosen images one after another; `link` ties them to the open card. */
export async function refsUpload(e, link) {
  const input = e && e.target;
  const files = input && input.files ? [...input.files] : [];
  if (input) input.value = '';
  const pid = _mpid();
  if (!pid) { flash(tr('projet cloud requis')); return; }
  const cid = _curCardId();
  for (const f of files) {
    if (!f || typeof f.type !== 'string' || !f.type.startsWith('image/')) continue;
    try {
      const r = await resizeImg(f, FULL_EDGE, FULL_Q);
      const body = { full: r.full, thumb: r.thumb, name: f.name, w: r.w, h: r.h, cards: link && cid ? [cid] : [] };
      const ans = await api('POST', '/media/' + encodeURIComponent(pid), body);
      if (ans && ans.media && Array.isArray(toolsState.MOOD) && toolsState.MOOD_PID === pid) toolsState.MOOD.unshift(ans.media);
    } catch (err) {
      flash(err && err.message ? err.message : String(err));
    }
  }
  toolsState.MOOD_PID = null;
  await renderRefs();
}

/** Links the image to the open card, or unlinks it when it is linked. */
export async function moodLink(id) {
  const cid = _curCardId();
  const m = Array.isArray(toolsState.MOOD) ? toolsState.MOOD.find((x) => x.id === id) : null;
  if (!cid || !m) return;
  const cur = Array.isArray(m.cards) ? m.cards : [];
  const next = cur.includes(cid) ? cur.filter((c) => c !== cid) : [...cur, cid];
  try {
    await api('PATCH', '/media/' + encodeURIComponent(id) + '/links', { cards: next });
  } catch (err) {
    flash(err && err.message ? err.message : String(err));
    return;
  }
  m.cards = next;
  renderRefs();
}

/** Deletes the image at once (the double click is the confirmation). */
export async function moodDel(id) {
  try {
    await api('DELETE', '/media/' + encodeURIComponent(id));
  } catch (err) {
    flash(err && err.message ? err.message : String(err));
    return;
  }
  if (Array.isArray(toolsState.MOOD)) toolsState.MOOD = toolsState.MOOD.filter((x) => x.id !== id);
  renderRefs();
}
