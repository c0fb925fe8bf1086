// The book as a list of blocks (title page, chapter headings, body paragraphs, the
// bible's annexes) that the word-processor writers turn into files, plus the file-name
// slug and the download every export shares. The blocks are built fresh for each
// export from the pile as it is; the project's own texts never pass through `tr`.
import { S, groupLabel, sectionsOf, progress, slicer } from '../core/index.js';
import { _htmlRuns } from './reading.js';
import { curWorld, curChars } from '../sheets/index.js';
import { tr } from '../chrome/index.js';

/**
 * File-name slug: accents dropped, every other run of non-alphanumerics one "-",
 * lower case; "livre" when nothing is left.
 * @param {*} s
 * @returns {string}
 */
export function slugf(s) {
  const t = String(s ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '')
    .replace(/[^A-Za-z0-9]+/g, '-').replace(/^-+|-+$/g, '').toLowerCase();
  return t || 'livre';
}

/**
 * Offers a Blob as a download named `name` (in the host it lands in the Downloads
 * folder under a name that never overwrites a file).
 * @param {Blob} blob
 * @param {string} name
 */
export function downloadBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  URL.revokeObjectURL(url);
}

const _str = (v) => (v == null ? '' : String(v).trim());

/**
 * The book as blocks: title page, then one chapter per card ("card") or per section
 * ("section", its cards as sub-headings), then the bible annexes `S.EXP_BIBLE` asks for.
 * Every card of the pile is exported, whatever the filters show.
 * @param {string} title
 * @param {string} author
 * @param {string} mode "section" or anything else for card mode
 * @returns {object[]} BookBlock list
 */
export function bookBlocks(title, author, mode) {
  return runNow(_blocks(title, author, mode));
}

/**
 * `bookBlocks` in slices that give the page back, with the export's progress shown.
 * @returns {Promise<object[]>}
 */
export function bookBlocksSliced(title, author, mode) {
  return runSliced(_blocks(title, author, mode), S.beats.length);
}

/** Runs an export's work (a generator that yields once per card) at once; its result. */
export function runNow(gen) {
  for (;;) {
    const r = gen.next();
    if (r.done) return r.value;
  }
}

/**
 * Runs an export's work in slices: between them the page answers its events and paints,
 * and the notice shows how many of `total` cards are done. Resolves to its result.
 * @param {Generator} gen
 * @param {number} total
 */
export async function runSliced(gen, total) {
  const slice = slicer();
  let done = 0;
  progress('export en cours…', 0, total);
  try {
    for (;;) {
      const r = gen.next();
      if (r.done) return r.value;
      done++;
      const wait = slice();
      if (wait) { progress('export en cours…', done, total); await wait; }
    }
  } finally {
    progress(null);
  }
}

// The pile as it was when the export began; a card edited meanwhile is read when its turn comes.
function* _blocks(title, author, mode) {
  const cards = S.beats.slice();
  const tp = S.EXP_TP || {};
  const B = [{ t: 'title', x: title ? String(title) : 'Sans titre' }];
  if (_str(tp.subtitle)) B.push({ t: 'subtitle', x: _str(tp.subtitle) });
  B.push({ t: 'author', x: author == null ? '' : String(author) });
  if (_str(tp.copyright)) B.push({ t: 'tpline', x: _str(tp.copyright) });
  const body = (c) => { for (const runs of _htmlRuns(c.full)) B.push({ t: 'p', runs }); };
  if (mode === 'section') {
    const label = groupLabel();
    for (const sec of sectionsOf()) {
      B.push({ t: 'h1', x: (label + ' ' + sec).trim() });
      for (const c of cards) {
        if (!c || c.p !== sec) continue;
        B.push({ t: 'h2', x: c.t == null ? '' : String(c.t) });
        body(c);
        yield;
      }
    }
  } else {
    for (const c of cards) {
      if (!c) continue;
      B.push({ t: 'h1', x: c.t == null ? '' : String(c.t) });
      body(c);
      yield;
    }
  }
  _bibleBlocks(B);
  return B;
}

const WORLD = [
  ['Cadre', [['era', 'Époque'], ['place', 'Lieu(x)'], ['scale', 'Échelle'], ['mood', 'Ambiance / ton'], ['register', 'Registre']]],
  ['Société & cultures', [['peoples', 'Peuples & groupes'], ['customs', 'Mœurs & coutumes'], ['languages', 'Langues'], ['classes', 'Classes / hiérarchie sociale']]],
  ['Pouvoir & conflits', [['politics', 'Pouvoir & gouvernance'], ['factions', 'Factions en présence'], ['laws', 'Lois notables'], ['stakes', 'Tensions & enjeux majeurs']]],
  ['Économie & technologie', [['resources', 'Ressources & économie'], ['tech', 'Technologie / niveau']]],
  ['Croyances & imaginaire', [['beliefs', 'Religions & croyances'], ['myths', 'Mythes & légendes'], ['magic', 'Magie / surnaturel']]],
  ['Histoire', [['history', 'Le passé qui pèse sur le présent']]],
  ['Règles du monde', [['rules', 'Règles']]],
  ['Notes libres', [['notes', 'Notes']]],
];

const CHAR_FIELDS = [
  ['alias', 'Surnom(s)'], ['age', 'Âge'], ['job', 'Métier / études'], ['looks', 'Apparence'],
  ['marks', 'Signes distinctifs'], ['qualities', 'Qualités'], ['flaws', 'Défauts'],
  ['blindFlaws', 'Défauts inconscients'], ['fears', 'Peurs'], ['values', 'Valeurs'],
  ['voice', 'Façon de parler'], ['tics', 'Tics / manies'], ['tastes', 'Goûts'], ['want', 'Désir'],
  ['need', 'Besoin'], ['wound', 'Blessure'], ['lie', 'Mensonge / croyance'], ['relations', 'Relations'],
];

/**
 * Appends to `B` the annexes `S.EXP_BIBLE` asks for, each only when it has content:
 * project sheet, world, characters, project notes.
 * @param {object[]} B
 */
export function _bibleBlocks(B) {
  const f = S.EXP_BIBLE || {};
  const line = (label, v) => {
    const s = _str(v);
    if (s) B.push({ t: 'p', runs: [{ t: tr(label) + ' : ', b: true, i: false }, { t: s, b: false, i: false }] });
  };
  const free = (text) => {
    for (const l of String(text ?? '').split(/\n+/)) if (l.trim()) B.push({ t: 'p', runs: [{ t: l.trim(), b: false, i: false }] });
  };
  const meta = S.PROJ_META && typeof S.PROJ_META === 'object' ? S.PROJ_META : {};
  if (f.fiche && (_str(meta.summary) + _str(meta.genre) + _str(meta.author))) {
    B.push({ t: 'h1', x: tr('Fiche du projet') });
    line('Auteur', meta.author);
    line('Genre', meta.genre);
    if (_str(meta.summary)) { B.push({ t: 'h2', x: tr('Résumé') }); free(meta.summary); }
    line('Contact', [_str(meta.email), _str(meta.phone)].filter(Boolean).join(' · '));
  }
  if (f.univers) {
    const w = curWorld() || {};
    const groups = WORLD.filter(([, fields]) => fields.some(([k]) => _str(w[k])));
    if (groups.length) {
      B.push({ t: 'h1', x: tr('Univers') });
      for (const [head, fields] of groups) {
        B.push({ t: 'h2', x: tr(head) });
        for (const [k, label] of fields) line(label, w[k]);
      }
    }
  }
  if (f.perso) {
    const chars = curChars() || [];
    if (chars.length) {
      B.push({ t: 'h1', x: tr('Personnages') });
      for (const c of chars) {
        if (!c) continue;
        const role = _str(c.role);
        B.push({ t: 'h2', x: (_str(c.name) || tr('Sans nom')) + (role ? ' — ' + role : '') });
        for (const [k, label] of CHAR_FIELDS) line(label, c[k]);
      }
    }
  }
  if (f.notes) {
    const notes = (Array.isArray(S.NOTES) ? S.NOTES : []).filter((n) => n && (_str(n.t) || _str(n.x)));
    if (notes.length) {
      B.push({ t: 'h1', x: tr('Notes') });
      for (const n of notes) {
        if (_str(n.t)) B.push({ t: 'h2', x: _str(n.t) });
        free(n.x);
      }
    }
  }
}
