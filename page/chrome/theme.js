// Custom theme: six colour overrides and the soft relief over the chosen palette,
// named themes (presets), the theme picker and the copy kept on the account.
import { S, flash, uiPrompt, confirmT, render, v, lsRead } from '../core/index.js';
import { api } from '../core/api.js';
import { emit } from '../core/hooks.js';
import { setRole } from '../core/roles.js';
import { tr } from '../core/lang.js';
import { PALS, palMeta, PAL_IDS, storedPalette } from './palettes.js';
import { $ } from '../core/dom.js';
import { chromeState } from './state.js';

const CT_KEY = 'zemq:customtheme';
const PRESETS_KEY = 'zemq:themepresets';
const ACTIVE_KEY = 'zemq:activetheme';
const PAL_KEY = 'zemq:palette';
const REDRAW_MS = 60;
const PUSH_MS = 900;

// Colour grid order; each key overrides these palette tokens.
export const TLAB_KEYS = ['bg', 'surface', 'text', 'muted', 'accent', 'border'];
export const TLAB_LABELS = { bg: 'Fond', surface: 'Surfaces', text: 'Texte', muted: 'Texte doux', accent: 'Accent', border: 'Bordures' };
export const TLAB_TOKENS = {
  bg: ['--bg'],
  surface: ['--card', '--card2', '--panel1', '--panel2', '--box-bg', '--editor1', '--editor2', '--pop-bg'],
  text: ['--ink'],
  muted: ['--ink2'],
  accent: ['--lime', '--lime2', '--limehi'],
  border: ['--line', '--line2'],
};
const ALL_TOKENS = TLAB_KEYS.flatMap((k) => TLAB_TOKENS[k]);
const HEX = /^#[0-9a-f]{6}$/i;

const _set = (k, val) => { try { localStorage.setItem(k, val); return true; } catch { return false; } };
const _curPalette = () => lsRead(PAL_KEY) || 'papier';
const _emptyTheme = () => ({ tokens: {}, relief: false, bg: null });

// ---- custom theme

export function loadCustomTheme() {
  chromeState.CUSTOM_THEME = _emptyTheme();
  chromeState._activePresetId = null;
  // Unreadable: the defaults stay.
  const o = lsRead(CT_KEY, { json: true });
  if (o && typeof o === 'object') {
    chromeState.CUSTOM_THEME = {
      tokens: o.tokens && typeof o.tokens === 'object' && !Array.isArray(o.tokens) ? o.tokens : {},
      relief: !!o.relief,
      bg: o.bg === undefined ? null : o.bg,
    };
  }
  chromeState._activePresetId = lsRead(ACTIVE_KEY) || null;
}

export function saveCustomTheme() {
  _set(CT_KEY, JSON.stringify(chromeState.CUSTOM_THEME));
  _syncTheme();
}

// Only a colour as the colour input gives it ever becomes an inline token.
const _colour = (c) => (typeof c === 'string' && HEX.test(c) ? c.toLowerCase() : '');

function _setTokens(el, tokens) {
  for (const k of TLAB_KEYS) {
    const c = _colour(tokens && tokens[k]);
    if (c) for (const t of TLAB_TOKENS[k]) el.style.setProperty(t, c);
  }
}

let _redrawT = null;
export function applyCustomTheme() {
  const b = document.body;
  if (!b) return;
  for (const t of ALL_TOKENS) b.style.removeProperty(t);
  _setTokens(b, chromeState.CUSTOM_THEME.tokens);
  b.classList.toggle('relief-soft', !!chromeState.CUSTOM_THEME.relief);
  // Views that copied token values into inline colours are drawn again.
  clearTimeout(_redrawT);
  _redrawT = setTimeout(() => {
    try { render(); } catch { /* ignored */ }
    emit('theme:applied');
  }, REDRAW_MS);
}

// ---- palette

function _dropPalClasses(el) {
  if (!el) return;
  for (const c of [...el.classList]) if (c.startsWith('pal-')) el.classList.remove(c);
}

// Any string is accepted: an id without a palette rule shows the root values.
export function setPalette(id) {
  id = String(id ?? '');
  _dropPalClasses(document.documentElement);
  _dropPalClasses(document.body);
  try {
    document.body.classList.add('pal-' + id);
  } catch {
    // An id that cannot be a class (white space) leaves the root values on screen.
  }
  try { localStorage.setItem(PAL_KEY, id); } catch { /* storage full: the class still holds */ }
  applyCustomTheme();
  buildThemeSelect();
  _syncTheme();
  // Views painted in the palette's colours follow.
  emit('palette:changed', id);
}

// Start-up settings: the remembered palette moves from the document element to
// the body, the role classes follow the remembered role.
export function initSettings() {
  const id = storedPalette();
  loadCustomTheme();
  setPalette(id);
  applyCustomTheme();
  setRole(S.curRole);
}

// ---- theme editor

export function tlabBuild() {
  const grid = $('tlabGrid');
  if (grid) {
    grid.textContent = '';
    const tokens = chromeState.CUSTOM_THEME.tokens || {};
    for (const k of TLAB_KEYS) {
      const lab = document.createElement('label');
      lab.className = 'tlab-cell';
      const span = document.createElement('span');
      span.textContent = tr(TLAB_LABELS[k]);
      const inp = document.createElement('input');
      inp.type = 'color';
      inp.dataset.key = k;
      const cur = v(TLAB_TOKENS[k][0]);
      inp.value = _colour(tokens[k]) || (HEX.test(cur) ? cur.toLowerCase() : '#808080');
      inp.addEventListener('input', () => tlabSet(k, inp.value));
      lab.append(span, inp);
      grid.appendChild(lab);
    }
  }
  const rel = $('tlabRelief');
  if (rel) rel.checked = !!chromeState.CUSTOM_THEME.relief;
}

export function tlabSet(key, value) {
  if (!TLAB_KEYS.includes(key)) return;
  if (!chromeState.CUSTOM_THEME.tokens || typeof chromeState.CUSTOM_THEME.tokens !== 'object') chromeState.CUSTOM_THEME.tokens = {};
  chromeState.CUSTOM_THEME.tokens[key] = value;
  saveCustomTheme();
  applyCustomTheme();
}

export function tlabSetRelief(on) {
  chromeState.CUSTOM_THEME.relief = !!on;
  saveCustomTheme();
  applyCustomTheme();
}

export function tlabReset() {
  chromeState.CUSTOM_THEME = _emptyTheme();
  saveCustomTheme();
  applyCustomTheme();
  tlabBuild();
  flash('thème réinitialisé');
}

// ---- named themes

export function _presetsLoad() {
  const a = lsRead(PRESETS_KEY, { json: true });
  return Array.isArray(a) ? a : [];
}

function _presetsSave(list) {
  if (!_set(PRESETS_KEY, JSON.stringify(list))) {
    flash('stockage plein (image de fond trop lourde ?)');
    return false;
  }
  _syncTheme();
  return true;
}

function _setActive(id) {
  chromeState._activePresetId = id || null;
  _set(ACTIVE_KEY, id || '');
  _syncTheme();
}

export async function tlabPresetSave() {
  const typed = await uiPrompt('Nom du thème ?', '');
  if (typed == null || !String(typed).trim()) return;
  const name = String(typed).trim();
  const theme = {
    tokens: JSON.parse(JSON.stringify(chromeState.CUSTOM_THEME.tokens || {})),
    relief: !!chromeState.CUSTOM_THEME.relief,
    base: _curPalette(),
  };
  const list = _presetsLoad();
  const low = name.toLowerCase();
  let entry = list.find((p) => p && typeof p.name === 'string' && p.name.toLowerCase() === low);
  if (entry) entry.theme = theme;
  else {
    entry = { id: 'th' + Date.now().toString(36), name, theme };
    list.push(entry);
  }
  if (!_presetsSave(list)) return;
  _setActive(entry.id);
  buildThemeSelect();
  flash(tr('thème « ') + typed + tr(' » enregistré'));
}

export function tlabPresetApply(id) {
  const p = _presetsLoad().find((x) => x && x.id === id);
  if (!p || !p.theme) return;
  _setActive(p.id);
  chromeState.CUSTOM_THEME = {
    tokens: JSON.parse(JSON.stringify(p.theme.tokens || {})),
    relief: !!p.theme.relief,
    bg: null,
  };
  saveCustomTheme();
  if (p.theme.base) setPalette(p.theme.base);
  else applyCustomTheme();
  tlabBuild();
  buildThemeSelect();
  flash(tr('thème « ') + p.name + tr(' » chargé'));
}

export async function themeSelDel() {
  const list = _presetsLoad();
  const p = list.find((x) => x && x.id === chromeState._activePresetId);
  if (!p) return;
  if (!(await confirmT(tr('Supprimer le thème « ') + p.name + tr(' » ?')))) return;
  if (!_presetsSave(list.filter((x) => x !== p))) return;
  _setActive(null);
  buildThemeSelect();
}

// ---- picker

function _swatch(base, tokens) {
  const sw = document.createElement('span');
  sw.className = 'thsw';
  // The swatch shows its own palette whatever palette the page wears.
  if (base && PAL_IDS.includes(base)) sw.classList.add('pal-' + base);
  _setTokens(sw, tokens);
  sw.innerHTML = '<i></i><i></i><i></i><b></b>';
  return sw;
}

function _item(value, sw, name, current, own) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'thsel-item' + (current ? ' cur' : '');
  b.dataset.value = value;
  const n = document.createElement('span');
  n.className = 'thsel-name';
  n.textContent = name;
  // Palette names stay as they are in every language; a named theme's is the writer's own.
  n.setAttribute('translate', 'no');
  b.append(sw, n);
  return b;
}

function _groupTitle(text) {
  const d = document.createElement('div');
  d.className = 'thsel-group';
  d.textContent = tr(text);
  return d;
}

export function buildThemeSelect() {
  const sel = $('themeSel');
  if (!sel) return;
  const pal = _curPalette();
  const list = _presetsLoad();
  const active = list.find((p) => p && p.id === chromeState._activePresetId && p.theme);
  const cur = $('themeSelCur');
  const nm = $('themeSelName');
  if (cur) {
    cur.textContent = '';
    cur.appendChild(active ? _swatch(active.theme.base || pal, active.theme.tokens) : _swatch(pal, null));
  }
  if (nm) {
    nm.textContent = active ? String(active.name) : palMeta(pal).name;
    nm.setAttribute('translate', 'no');
  }
  const menu = $('themeSelMenu');
  if (menu) {
    menu.textContent = '';
    menu.appendChild(_groupTitle('Palettes'));
    for (const p of PALS) menu.appendChild(_item('pal:' + p.id, _swatch(p.id, null), p.name, !active && p.id === pal));
    const named = list.filter((p) => p && typeof p.id === 'string' && p.theme);
    if (named.length) {
      menu.appendChild(_groupTitle('Mes thèmes'));
      for (const p of named)
        menu.appendChild(_item('preset:' + p.id, _swatch(p.theme.base || pal, p.theme.tokens), String(p.name), p === active, true));
    }
  }
  const del = $('themeDelBtn');
  if (del) del.hidden = !active;
}

let _outside = null;
export function themeSelToggle(ev) {
  if (ev && ev.stopPropagation) ev.stopPropagation();
  const sel = $('themeSel');
  if (!sel) return;
  if (sel.classList.contains('open')) { themeSelClose(); return; }
  sel.classList.add('open');
  setTimeout(() => {
    if (_outside || !sel.classList.contains('open')) return;
    _outside = (e) => { if (!sel.contains(e.target)) themeSelClose(); };
    document.addEventListener('mousedown', _outside, true);
  }, 0);
}

export function themeSelClose() {
  const sel = $('themeSel');
  if (sel) sel.classList.remove('open');
  if (_outside) document.removeEventListener('mousedown', _outside, true);
  _outside = null;
}

export function themeSelectPick(value) {
  themeSelClose();
  value = String(value || '');
  if (value.startsWith('pal:')) {
    _setActive(null);
    chromeState.CUSTOM_THEME = _emptyTheme();
    saveCustomTheme();
    setPalette(value.slice(4));
    applyCustomTheme();
    tlabBuild();
    buildThemeSelect();
  } else if (value.startsWith('preset:')) {
    tlabPresetApply(value.slice(7));
  }
}

// ---- account copy

// The account the pulled theme belongs to: a push goes only to that same session,
// so one account's theme never lands in the next one signed in on this machine.
let _themeSession = null;
const _session = () => S.TOKEN || lsRead('zemq:token') || null;
let _pushT = null;

function _themeRecord() {
  return {
    palette: _curPalette(),
    custom: { tokens: chromeState.CUSTOM_THEME.tokens || {}, relief: !!chromeState.CUSTOM_THEME.relief, bg: chromeState.CUSTOM_THEME.bg ?? null },
    presets: _presetsLoad(),
    active: chromeState._activePresetId || null,
  };
}

const _mayPush = () => S.CLOUD && !chromeState._themeApplying && chromeState._themeCloudLoaded && _themeSession && _themeSession === _session();

export function _syncTheme() {
  if (!_mayPush()) return;
  clearTimeout(_pushT);
  _pushT = setTimeout(() => {
    _pushT = null;
    if (!_mayPush()) return;
    Promise.resolve()
      .then(() => api('POST', '/auth/theme', { theme: _themeRecord() }))
      .catch(() => { /* the theme in force stays; the next change tries again */ });
  }, PUSH_MS);
}

/**
 * Forgets the account's theme state: called when the session ends, while its token
 * still stands. A push still waiting goes out now, to this account, so that a change
 * made just before signing out is not lost; returns that request (or nothing).
 */
export function themeSignedOut() {
  let sent;
  if (_pushT && _mayPush()) {
    sent = api('POST', '/auth/theme', { theme: _themeRecord() }).catch(() => {});
  }
  clearTimeout(_pushT);
  _pushT = null;
  chromeState._themeCloudLoaded = false;
  _themeSession = null;
  return sent;
}

export async function syncThemePull() {
  if (!S.CLOUD || chromeState._themeApplying) return;
  try {
    const r = await api('GET', '/auth/me');
    if (!S.CLOUD) return;
    _applyThemeFromCloud(r && r.user ? r.user.theme : null);
  } catch { /* offline or refused: the theme in force stays */ }
}

const MAX_PRESETS = 100;
const MAX_NAME = 120;
const ID_RE = /^[A-Za-z0-9_-]{1,64}$/;

function _cleanTokens(t) {
  if (t == null) return {};
  if (typeof t !== 'object' || Array.isArray(t)) return null;
  const out = {};
  for (const [k, c] of Object.entries(t)) {
    if (!TLAB_KEYS.includes(k)) return null;
    if (c === '' || c == null) continue;
    if (!_colour(c)) return null;
    out[k] = c.toLowerCase();
  }
  return out;
}

/**
 * The account's record in the form the page uses, or null when any part of it is
 * not what this page writes (colours other than #rrggbb, unknown palettes, a list
 * too long, names that are not text): such a record is refused whole.
 */
export function _cleanThemeRecord(th) {
  if (!th || typeof th !== 'object' || Array.isArray(th)) return null;
  const palette = th.palette == null || th.palette === '' ? 'papier' : th.palette;
  if (typeof palette !== 'string' || !PAL_IDS.includes(palette)) return null;
  const c = th.custom == null ? {} : th.custom;
  if (typeof c !== 'object' || Array.isArray(c)) return null;
  const tokens = _cleanTokens(c.tokens);
  if (!tokens) return null;
  const presetsIn = th.presets == null ? [] : th.presets;
  if (!Array.isArray(presetsIn) || presetsIn.length > MAX_PRESETS) return null;
  const presets = [];
  for (const p of presetsIn) {
    if (!p || typeof p !== 'object' || typeof p.id !== 'string' || !ID_RE.test(p.id)) return null;
    if (typeof p.name !== 'string' || !p.name.trim() || p.name.length > MAX_NAME) return null;
    const t = p.theme;
    if (!t || typeof t !== 'object' || Array.isArray(t)) return null;
    const pt = _cleanTokens(t.tokens);
    if (!pt) return null;
    if (t.base != null && (typeof t.base !== 'string' || !PAL_IDS.includes(t.base))) return null;
    const theme = { tokens: pt, relief: !!t.relief };
    if (t.base) theme.base = t.base;
    presets.push({ id: p.id, name: p.name, theme });
  }
  const active = typeof th.active === 'string' && presets.some((p) => p.id === th.active) ? th.active : null;
  return { palette, custom: { tokens, relief: !!c.relief }, presets, active };
}

export function _applyThemeFromCloud(theme) {
  chromeState._themeApplying = true;
  chromeState._themeCloudLoaded = true;
  _themeSession = _session();
  try {
    if (theme && typeof theme === 'object') {
      const rec = _cleanThemeRecord(theme);
      if (rec) {
        _set(PRESETS_KEY, JSON.stringify(rec.presets));
        chromeState.CUSTOM_THEME = { tokens: rec.custom.tokens, relief: rec.custom.relief, bg: null };
        saveCustomTheme();
        chromeState._activePresetId = rec.active;
        _set(ACTIVE_KEY, rec.active || '');
        setPalette(rec.palette);
        applyCustomTheme();
        tlabBuild();
        buildThemeSelect();
      } else {
        console.warn('[thème] thème du compte refusé : valeurs inattendues');
      }
    } else {
      // No theme on the account yet: this machine's theme becomes the account's.
      chromeState._themeApplying = false;
      _syncTheme();
    }
  } catch { /* the theme in force stays */ }
  chromeState._themeApplying = false;
}

// Clicks inside the picker's list pick the item.
export function themeSelBind() {
  const menu = $('themeSelMenu');
  if (!menu || menu.dataset.bound) return;
  menu.dataset.bound = '1';
  menu.addEventListener('click', (e) => {
    const b = e.target.closest('.thsel-item');
    if (b && menu.contains(b)) themeSelectPick(b.dataset.value);
  });
}
