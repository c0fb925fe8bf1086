// Palettes. Every colour is a design token (styles/tokens.css); a palette is
// the class "pal-<id>" that overrides tokens, and exactly one sits on the body
// once the page has started (the pre-paint script puts the remembered one on
// the document element until then).
import { lsRead } from '../core/index.js';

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

/** The remembered palette, else the default one. */
export function storedPalette() {
  return lsRead(PAL_KEY) || DEFAULT_PAL;
}
