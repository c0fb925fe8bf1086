// The character, object and world dialogs. Each body is rebuilt whole from the
// records after an addition or a deletion; typing saves at every keystroke without
// rebuilding. Controls name their record by id (data-id on the card, data-row on an
// item or intention row) and one delegated listener per dialog finds the record again
// at each event, so an input can only reach the record it was drawn for. A project
// load closes the dialogs, and a portrait decoded after its character is gone, or
// after another project opened, is dropped.
import { S, esc, flash, confirmT, toText, curCloudId, isViewer, $ } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import {
  normChar, normObject, charsSave, objectsSave, worldField, sheetsLocked, sheetUnsaved, sheetsOnSettle, _cid,
  curChars, _curObjects, curWorld, ITEM_TYPES, OBJ_CATS,
} from './records.js';
import { sheetsState } from './state.js';

const PORTRAIT_PX = 320;
const PORTRAIT_Q = 0.82;

const SAVED = '✓ Enregistré automatiquement à chaque frappe';
const UNSAVED = '⚠ Non enregistré — le stockage local est plein';

// ---- presence count

// Letters (accented ones too), digits, underscores and combining marks make a word go on.
const WORD = '[\\p{L}\\p{M}\\p{Nd}_]';
// Under the `u` flag only syntax characters may be escaped ("\-" is an error there).
const _reEsc = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

/** A matcher of `name` as a whole word, case ignored; null for a blank name. */
export function _nameMatcher(name) {
  const n = String(name == null ? '' : name).trim().normalize('NFC');
  if (!n) return null;
  return new RegExp(`(?<!${WORD})${_reEsc(n)}(?!${WORD})`, 'iu');
}

const _cardText = (c) => [c && c.t, c && c.x, toText(c && c.full)].map((v) => String(v == null ? '' : v)).join(' ').normalize('NFC');

/** Number of cards of the open pile that mention `name` as a whole word. */
export function _charPresence(name, texts) {
  const re = _nameMatcher(name);
  if (!re) return 0;
  const all = texts || S.beats.map(_cardText);
  let n = 0;
  for (const t of all) if (re.test(t)) n++;
  return n;
}

// Card texts of the last rendering: the pile cannot change while a dialog covers it.
let _texts = null;

// ---- small builders

const _tr = (s) => esc(tr(s));
const _dis = () => (sheetsLocked() ? ' disabled' : '');

/** A section: its heading over a two-column grid. */
export const _csec = (title, inner) => `<div class="ch-sech">${_tr(title)}</div><div class="ch-grid">${inner}</div>`;

// One field: its label above an input (line) or a text area (multi).
function _field(attr, k, label, kind, full, value, extra = '') {
  const v = esc(value == null ? '' : value);
  const ctl = kind === 'multi'
    ? `<textarea ${attr}="${k}"${_dis()}${extra}>${v}</textarea>`
    : `<input type="text" ${attr}="${k}" value="${v}"${_dis()}${extra}>`;
  return `<label class="ch-f${full ? ' full' : ''}">${label == null ? '' : `<span>${_tr(label)}</span>`}${ctl}</label>`;
}

/** A character field. */
export const _cfld = (c, k, label, kind, full) => _field('data-f', k, label, kind, full, c[k]);
/** A world field. */
export const _wfld = (w, k, label, kind, full) => _field('data-w', k, label, kind, full, w[k]);
/** An object section: the label as heading over one text area. */
export const _osec = (title, inner) => `<div class="ch-sech">${_tr(title)}</div>${inner}`;
/** An object text area, two rows, as wide as the card. */
export const _ofld = (o, k) => `<textarea class="ob-ta" rows="2" data-f="${k}"${_dis()}>${esc(o[k])}</textarea>`;

// A choice among `values`, each shown by its own word; a stored value outside them
// shows the first one and stays stored until another is picked.
const _choice = (attr, k, values, cur, label = (x) => _tr(x)) => `<select ${attr}="${k}"${_dis()}>`
  + values.map((x) => `<option value="${esc(x)}"${String(x) === String(cur) ? ' selected' : ''}>${label(x)}</option>`).join('')
  + '</select>';

/** The arc choice, 0 to 3. */
export const _dsel = (c) => `<div class="ch-arc"><span class="ch-f">${_tr('Arc')}</span>${_choice('data-f', 'arc', [0, 1, 2, 3], c.arc, (x) => String(x))}</div>`;

/** The portrait square: a label for a hidden image chooser, with "×" when there is one. */
export function _charPortraitCell(c) {
  const has = !!c.portrait;
  const title = _tr('Portrait — carré, une seule image');
  const inner = has
    ? `<img src="${esc(c.portrait)}" alt=""><span class="ch-pcap">${_tr('Changer')}</span>`
    : `<span class="ch-plus">＋</span><span class="ch-pcap">${_tr('PORTRAIT')}</span>`;
  return `<div class="ch-pwrap"><label class="ch-portrait${has ? ' has' : ''}" title="${title}">${inner}`
    + `<input type="file" accept="image/*" data-a="portrait" title="${title}" hidden${_dis()}></label>`
    + (has && !sheetsLocked() ? `<button type="button" class="ch-pdel" data-a="portdel" title="${_tr('Retirer le portrait')}">×</button>` : '')
    + '</div>';
}

// The top row of a card: name, presence badge, delete and fold.
function _top(rec, open, portrait) {
  const n = _charPresence(rec.name, _texts);
  return `<div class="ch-top">${portrait}<div class="ch-col">`
    + `<input type="text" class="ch-name" data-f="name" value="${esc(rec.name)}" placeholder="${_tr('Nom')}"${_dis()}>`
    + `<div class="ch-line"><span class="ch-badge" title="${_tr('cartouches qui le mentionnent')}">👁 ${n}</span><span class="ch-acts">`
    + (sheetsLocked() ? '' : `<button type="button" class="ch-x" data-a="del" title="${_tr('Supprimer')}">✕</button>`)
    + `<button type="button" class="ch-fold" data-a="toggle" title="${_tr('Déplier la fiche')}">${open ? '▾' : '▸'}</button>`
    + '</span></div></div></div>';
}

function _head(icon, word, count, addWord) {
  return `<div class="ch-h">${icon} ${_tr(word)} <span class="muted">(${count})</span>`
    + (sheetsLocked() ? '' : `<button type="button" class="vb ch-add" data-a="add">＋ ${_tr(addWord)}</button>`) + '</div>';
}

// ---- footers

function _footer(modalId, kinds) {
  const el = document.querySelector('#' + modalId + ' .saved');
  if (!el) return;
  let text = SAVED;
  let warn = false;
  if (S.RO) text = '👁 ' + tr('Lecture seule');
  else if (isViewer()) text = '👁 Lecture seule — rôle observateur';
  else if (kinds.some(sheetUnsaved)) { text = UNSAVED; warn = true; }
  el.textContent = tr(text);
  el.classList.toggle('warn', warn);
}
const _charsFooter = () => _footer('charsModal', ['chars']);
const _objectsFooter = () => _footer('objectsModal', ['objs']);
const _worldFooter = () => _footer('worldModal', ['world', 'chars']);
// A write IndexedDB answers later changes the footers of whichever dialog is open.
sheetsOnSettle(() => { _charsFooter(); _objectsFooter(); _worldFooter(); });

// ---- characters

const CHAR_SECTIONS = [
  ['Identité', [['age', 'Âge', 'line', false], ['job', 'Métier / études', 'line', true]]],
  ['Physique', [['looks', 'Apparence', 'multi', true]]],
  ['Caractère', [['qualities', 'Qualités', 'line', false], ['flaws', 'Défauts', 'line', false], ['fears', 'Peurs', 'line', true]]],
  ['Voix', [['voice', 'Façon de parler', 'multi', true]]],
  ['Moteur d\'arc', [['want', 'Désir (ce qu\'il veut)', 'line', false], ['need', 'Besoin (ce qu\'il lui faut vraiment)', 'line', false],
    ['wound', 'Blessure', 'line', false], ['lie', 'Mensonge / croyance', 'line', false]]],
  ['Relations', [['relations', 'Liens avec les autres personnages', 'multi', true]]],
];

function _charSheet(c) {
  let h = '';
  for (const [title, fields] of CHAR_SECTIONS) {
    h += _csec(title, fields.map(([k, l, kind, full]) => _cfld(c, k, l, kind, full)).join(''));
    if (title === 'Moteur d\'arc') h += _dsel(c);
  }
  const x = sheetsLocked() ? () => '' : (a) => `<button type="button" class="ch-rx" data-a="${a}">×</button>`;
  h += `<div class="ch-sub">📌 ${_tr('Items (faits vérifiables)')}`
    + (sheetsLocked() ? '' : ` <button type="button" class="ch-link" data-a="itemadd">+ ${_tr('item')}</button>`) + '</div>';
  for (const it of c.items) {
    h += `<div class="ch-item" data-row="${esc(it.id)}">${_choice('data-if', 'type', ITEM_TYPES, it.type)}`
      + `<input type="text" data-if="text" value="${esc(it.text)}"${_dis()}>${x('itemdel')}</div>`;
  }
  h += `<div class="ch-sub">🎯 ${_tr('Intentions (fonction narrative)')}`
    + (sheetsLocked() ? '' : ` <button type="button" class="ch-link" data-a="intentadd">+ ${_tr('intention')}</button>`) + '</div>';
  for (const it of c.intents) {
    h += `<div class="ch-item" data-row="${esc(it.id)}"><input type="text" data-nf="text" value="${esc(it.text)}"${_dis()}>${x('intentdel')}</div>`;
  }
  return h;
}

/** Rebuilds the character dialog's body from the current records. */
export function charsRender() {
  const body = $('charsBody');
  if (!body) return;
  const list = curChars();
  _texts = S.beats.map(_cardText);
  let h = _head('🎭', 'Personnages', list.length, 'Personnage')
    + `<div class="muted small ch-hint">${_tr('Tout est facultatif. Remplis ce qui compte — surtout la voix et le moteur d\'arc, qui nourrissent l\'audit.')}</div>`;
  if (!list.length) h += `<div class="muted ch-none">${_tr('Aucun personnage. Ajoute-les pour préparer l\'audit.')}</div>`;
  for (const c of list) {
    const open = !!sheetsState._charOpen[c.id];
    h += `<div class="ch-card" data-id="${esc(c.id)}">${_top(c, open, _charPortraitCell(c))}${open ? _charSheet(c) : ''}</div>`;
  }
  body.innerHTML = h;
  _charsFooter();
}

const _char = (i) => (Number.isInteger(i) && i >= 0 ? S.PROJ_CHARS[i] : undefined);

/** "＋ Personnage": a new, empty, folded character at the end. */
export function charAdd() {
  if (sheetsLocked()) return;
  S.PROJ_CHARS.push(normChar(null));
  charsSave();
  charsRender();
}

/** "✕" on a character's card, after confirmation. */
export async function charDel(i) {
  if (sheetsLocked() || !_char(i)) return;
  const c = _char(i);
  if (!(await confirmT('Supprimer ce personnage ?'))) return;
  const at = S.PROJ_CHARS.indexOf(c);
  if (at < 0) return;
  S.PROJ_CHARS.splice(at, 1);
  charsSave();
  charsRender();
}

/** The caret: folds or unfolds the character `id`. */
export function charToggle(id) {
  sheetsState._charOpen[id] = !sheetsState._charOpen[id];
  charsRender();
}

/** One field of the character at `i` (the arc as a number, all else as text). */
export function charField(i, k, v) {
  const c = _char(i);
  if (sheetsLocked() || !c) return;
  c[k] = k === 'arc' ? Number(v) || 0 : String(v == null ? '' : v);
  charsSave();
  _charsFooter();
}

export function charItemAdd(i) {
  const c = _char(i);
  if (sheetsLocked() || !c) return;
  c.items.push({ id: _cid(), type: 'fait', text: '' });
  charsSave();
  charsRender();
}

export function charIntentAdd(i) {
  const c = _char(i);
  if (sheetsLocked() || !c) return;
  c.intents.push({ id: _cid(), text: '' });
  charsSave();
  charsRender();
}

export function charItemDel(i, j) {
  const c = _char(i);
  if (sheetsLocked() || !c || !c.items[j]) return;
  c.items.splice(j, 1);
  charsSave();
  charsRender();
}

export function charIntentDel(i, j) {
  const c = _char(i);
  if (sheetsLocked() || !c || !c.intents[j]) return;
  c.intents.splice(j, 1);
  charsSave();
  charsRender();
}

export function charItemField(i, j, k, v) {
  const c = _char(i);
  const it = c && c.items[j];
  if (sheetsLocked() || !it || (k !== 'type' && k !== 'text')) return;
  it[k] = String(v == null ? '' : v);
  charsSave();
  _charsFooter();
}

export function charIntentField(i, j, v) {
  const c = _char(i);
  const it = c && c.intents[j];
  if (sheetsLocked() || !it) return;
  it.text = String(v == null ? '' : v);
  charsSave();
  _charsFooter();
}

/** "×" on a portrait: removes it without asking. */
export function charPortraitDel(i) {
  const c = _char(i);
  if (sheetsLocked() || !c) return;
  c.portrait = '';
  charsSave();
  charsRender();
}

/**
 * Draws the largest centred square of `img` into a 320 × 320 canvas and gives it as
 * a JPEG data address (a transparent area comes out black).
 */
export function _squareImg(img) {
  const w = img.naturalWidth || img.width;
  const h = img.naturalHeight || img.height;
  const side = Math.min(w, h);
  const cv = document.createElement('canvas');
  cv.width = PORTRAIT_PX;
  cv.height = PORTRAIT_PX;
  cv.getContext('2d').drawImage(img, (w - side) / 2, (h - side) / 2, side, side, 0, 0, PORTRAIT_PX, PORTRAIT_PX);
  return cv.toDataURL('image/jpeg', PORTRAIT_Q);
}

/** A file chosen in the portrait square of the character at `i`. */
export function charPortrait(i, ev) {
  const input = ev && ev.target;
  const file = input && input.files && input.files[0];
  if (input) input.value = '';
  const c = _char(i);
  if (sheetsLocked() || !c) return;
  if (!file || !String(file.type || '').startsWith('image/')) { flash('image illisible'); return; }
  const id = c.id;
  const key = S.PROJ_FILE;
  const url = URL.createObjectURL(file);
  const img = new Image();
  img.onload = () => {
    URL.revokeObjectURL(url);
    let data;
    try { data = _squareImg(img); } catch (_) { flash('image illisible'); return; }
    // The decoding took a while: the character may be gone, or another project open.
    const now = S.PROJ_FILE === key ? S.PROJ_CHARS.find((x) => x && x.id === id) : null;
    if (!now || sheetsLocked()) return;
    now.portrait = data;
    charsSave();
    charsRender();
  };
  img.onerror = () => {
    URL.revokeObjectURL(url);
    flash('image illisible');
  };
  img.src = url;
}

// ---- objects

const OBJ_FIELDS = [['desc', 'Description / apparence'], ['origin', 'Provenance / origine'], ['holder', 'Détenteur actuel'],
  ['role', 'Rôle narratif'], ['secrets', 'Secrets']];

function _objSheet(o) {
  let h = _osec('Catégorie', _choice('data-f', 'cat', OBJ_CATS, o.cat));
  for (const [k, label] of OBJ_FIELDS) h += _osec(label, _ofld(o, k));
  return h;
}

/** Rebuilds the object dialog's body. */
export function objectsRender() {
  const body = $('objectsBody');
  if (!body) return;
  const list = _curObjects();
  _texts = S.beats.map(_cardText);
  let h = _head('🎒', 'Objets', list.length, 'Objet')
    + `<div class="muted small ch-hint">${_tr('Artefacts, armes, indices… Ce que tu remplis nourrit l\'audit de cohérence (apparition, détenteur, mise en place).')}</div>`;
  if (!list.length) h += `<div class="muted ch-none">${_tr('Aucun objet. Ajoute-en pour préparer l\'audit.')}</div>`;
  for (const o of list) {
    const open = !!sheetsState._objOpen[o.id];
    h += `<div class="ch-card" data-id="${esc(o.id)}">${_top(o, open, '')}${open ? _objSheet(o) : ''}</div>`;
  }
  body.innerHTML = h;
  _objectsFooter();
}

const _obj = (i) => (Number.isInteger(i) && i >= 0 ? S.PROJ_OBJECTS[i] : undefined);

export function objAdd() {
  if (sheetsLocked()) return;
  S.PROJ_OBJECTS.push(normObject(null));
  objectsSave();
  objectsRender();
}

export async function objDel(i) {
  if (sheetsLocked() || !_obj(i)) return;
  const o = _obj(i);
  if (!(await confirmT('Supprimer cet objet ?'))) return;
  const at = S.PROJ_OBJECTS.indexOf(o);
  if (at < 0) return;
  S.PROJ_OBJECTS.splice(at, 1);
  objectsSave();
  objectsRender();
}

export function objToggle(id) {
  sheetsState._objOpen[id] = !sheetsState._objOpen[id];
  objectsRender();
}

export function objField(i, k, v) {
  const o = _obj(i);
  if (sheetsLocked() || !o) return;
  o[k] = String(v == null ? '' : v);
  objectsSave();
  _objectsFooter();
}

// ---- world

const WORLD_SECTIONS = [
  ['Cadre', [['era', 'Époque', 'line'], ['place', 'Lieu(x)', 'line'], ['scale', 'Échelle (ville, pays, monde…)', 'line'],
    ['mood', 'Ambiance / ton', 'line'], ['register', 'Registre', 'line']]],
  ['Société & cultures', [['peoples', 'Peuples & groupes', 'multi'], ['customs', 'Mœurs & coutumes', 'multi'],
    ['languages', 'Langues', 'line'], ['classes', 'Classes / hiérarchie sociale', 'line']]],
  ['Pouvoir & conflits', [['politics', 'Pouvoir & gouvernance', 'multi'], ['factions', 'Factions en présence', 'multi'],
    ['laws', 'Lois notables', 'line'], ['stakes', 'Tensions & enjeux majeurs', 'multi', true]]],
  ['Économie & technologie', [['resources', 'Ressources & économie', 'multi'], ['tech', 'Technologie / niveau', 'multi']]],
  ['Croyances & imaginaire', [['beliefs', 'Religions & croyances', 'multi'], ['myths', 'Mythes & légendes', 'multi'],
    ['magic', 'Magie / surnaturel', 'multi', true]]],
  ['Histoire', [['history', 'Le passé qui pèse sur le présent', 'multi', true]]],
];

/** Rebuilds the world dialog's body. */
export function worldRender() {
  const body = $('worldBody');
  if (!body) return;
  const w = curWorld();
  let h = `<div class="muted small ch-hint">${_tr('Les piliers du world-building. Tout est facultatif — un roman contemporain remplira surtout « cadre » et « société ».')}</div>`;
  for (const [title, fields] of WORLD_SECTIONS) h += _csec(title, fields.map(([k, l, kind, full]) => _wfld(w, k, l, kind, !!full)).join(''));
  h += _csec('Règles du monde', `<div class="ch-f full"><span class="muted small">${_tr('Ce qui est possible / impossible — le garde-fou de cohérence de l\'audit.')}</span>`
    + `<textarea data-w="rules" class="wd-rules"${_dis()}>${esc(w.rules)}</textarea></div>`);
  h += _csec('Notes libres', _wfld(w, 'notes', 'Tout ce qui ne rentre pas ailleurs', 'multi', true));
  body.innerHTML = h;
  _worldFooter();
}

// ---- opening, closing and the dialogs' listeners

function _noProject() {
  if (!S.RO && !S.PROJ_FILE && curCloudId() == null) { flash('ouvre d\'abord un projet'); return true; }
  return false;
}

// Position of the record a control belongs to, found again by its card's id.
function _at(list, el) {
  const card = el.closest('.ch-card');
  const id = card && card.dataset.id;
  return id == null ? -1 : list.findIndex((r) => r && r.id === id);
}
const _rowAt = (rows, el) => {
  const row = el.closest('[data-row]');
  return row ? rows.findIndex((r) => r && r.id === row.dataset.row) : -1;
};

function _wireChars(body) {
  body.addEventListener('input', (ev) => {
    const t = ev.target;
    const i = _at(S.PROJ_CHARS, t);
    if (i < 0) return;
    const c = S.PROJ_CHARS[i];
    if (t.dataset.f) {
      charField(i, t.dataset.f, t.value);
      if (t.dataset.f === 'name') _badge(t, c.name);
    } else if (t.dataset.if) {
      charItemField(i, _rowAt(c.items, t), t.dataset.if, t.value);
    } else if (t.dataset.nf) {
      charIntentField(i, _rowAt(c.intents, t), t.value);
    }
  });
  body.addEventListener('change', (ev) => {
    const t = ev.target;
    if (t.dataset.a === 'portrait') charPortrait(_at(S.PROJ_CHARS, t), ev);
  });
  body.addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-a]');
    if (!b || !body.contains(b)) return;
    const a = b.dataset.a;
    if (a === 'add') { charAdd(); return; }
    const card = b.closest('.ch-card');
    if (a === 'toggle') { if (card) charToggle(card.dataset.id); return; }
    const i = _at(S.PROJ_CHARS, b);
    if (i < 0) return;
    const c = S.PROJ_CHARS[i];
    if (a === 'del') charDel(i);
    else if (a === 'portdel') charPortraitDel(i);
    else if (a === 'itemadd') charItemAdd(i);
    else if (a === 'intentadd') charIntentAdd(i);
    else if (a === 'itemdel') charItemDel(i, _rowAt(c.items, b));
    else if (a === 'intentdel') charIntentDel(i, _rowAt(c.intents, b));
  });
}

function _wireObjects(body) {
  body.addEventListener('input', (ev) => {
    const t = ev.target;
    const i = _at(S.PROJ_OBJECTS, t);
    if (i < 0 || !t.dataset.f) return;
    objField(i, t.dataset.f, t.value);
    if (t.dataset.f === 'name') _badge(t, S.PROJ_OBJECTS[i].name);
  });
  body.addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-a]');
    if (!b || !body.contains(b)) return;
    const a = b.dataset.a;
    if (a === 'add') { objAdd(); return; }
    const card = b.closest('.ch-card');
    if (a === 'toggle') { if (card) objToggle(card.dataset.id); return; }
    const i = _at(S.PROJ_OBJECTS, b);
    if (i >= 0 && a === 'del') objDel(i);
  });
}

function _wireWorld(body) {
  body.addEventListener('input', (ev) => {
    const t = ev.target;
    if (!t.dataset.w) return;
    worldField(t.dataset.w, t.value);
    _worldFooter();
  });
}

// The badge follows the name while it is typed.
function _badge(input, name) {
  const card = input.closest('.ch-card');
  const b = card && card.querySelector('.ch-badge');
  if (b) b.textContent = '👁 ' + _charPresence(name, _texts);
}

const DIALOGS = {
  charsModal: { body: 'charsBody', wire: _wireChars, render: charsRender },
  objectsModal: { body: 'objectsBody', wire: _wireObjects, render: objectsRender },
  worldModal: { body: 'worldBody', wire: _wireWorld, render: worldRender },
};
const _wired = new Set();

function _open(id) {
  if (_noProject()) return;
  const m = $(id);
  const d = DIALOGS[id];
  if (!m) return;
  if (!_wired.has(id)) {
    _wired.add(id);
    const body = $(d.body);
    if (body) d.wire(body);
    m.addEventListener('click', (ev) => {
      if (ev.target.closest('[data-sheet-close]')) _close(id);
    });
  }
  d.render();
  m.classList.add('show');
  applyLang(m);
}

function _close(id) {
  const m = $(id);
  if (m) m.classList.remove('show');
}

export const openChars = () => _open('charsModal');
export const openObjects = () => _open('objectsModal');
export const openWorld = () => _open('worldModal');
export const closeChars = () => _close('charsModal');
export const closeObjects = () => _close('objectsModal');
export const closeWorld = () => _close('worldModal');

/** Closes every sheet dialog: another project's records are about to be shown. */
export function closeSheetDialogs() {
  for (const id of Object.keys(DIALOGS)) _close(id);
}
