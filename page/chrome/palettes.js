// Palettes. Every colour is a design token (styles/tokens.css); a palette is
// the class "pal-<id>" that overrides tokens, and exactly one sits on the body
// once the page has started (the pre-paint script puts the remembered one on
// the document element until then).
import { S } from '../core/index.js';
import { setRole } from '../collab/index.js';
import { pomoPaint } from '../tools/index.js';
import { loadCustomTheme, applyCustomTheme, buildThemeSelect, _syncTheme } from './theme.js';

const PAL_KEY = 'zemq:palette';
const DEFAULT_PAL = 'papier';

// Every palette that has a class, offered or not.
export const PAL_IDS = ['papier', 'encre', 'brume', 'amethyste', 'ondine', 'ardoise', 'foret', 'agrumes'];

// The offered palettes, in picker order. "ardoise", "foret" and "agrumes" have
// classes too but no control offers them; a stored id naming them still applies.
export const PALS = [
  { id: 'papier', name: 'Papier — crème', day: true },
  { id: 'encre', name: 'Encre — sombre', day: false },
  { id: 'brume', name: 'Brume — clair', day: true },
  { id: 'amethyste', name: 'Améthyste — violet', day: true },
  { id: 'ondine', name: 'Ondine — En Ondine', day: true },
];

export function palMeta(id) {
  return PALS.find((p) => p.id === id) || PALS[0];
}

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
  pomoPaint();
  _syncTheme();
}

function _storedPalette() {
  try { return localStorage.getItem(PAL_KEY) || DEFAULT_PAL; } catch { return DEFAULT_PAL; }
}

// Start-up settings: the remembered palette moves from the document element to
// the body, the role classes follow the remembered role.
export function initSettings() {
  const id = _storedPalette();
  loadCustomTheme();
  setPalette(id);
  applyCustomTheme();
  setRole(S.curRole);
  pomoPaint();
}
