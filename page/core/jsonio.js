// JSON export and import of a project's cards: the writer's own safety copy.
// Only the cards travel (with their versions and card notes), plus the title and
// the work type; an import never overwrites another project than the one the file
// names: another title becomes a new project, the same title (or none) replaces the
// open project's cards.
import { S } from './state.js';
import { normCard, curProjType, isCloudFile } from './model.js';
import { flash, alertT } from './kit.js';
import { save, slug, projFlush, versionsReady } from './storage.js';
import { pileReady } from './pile.js';
import { replacePile } from './replace.js';
import { setProjectType, localNew, uniqueKey } from './projectlist.js';
import { canStructure } from './roles.js';
import { ask, emit } from './hooks.js';
import { tr } from './lang.js';
import { parseChunks, fileChunks, textChunks, ReadFailed } from './jsonslices.js';

/** The open project's title as the header shows it; "projet" when empty. */
export function projName() {
  const el = document.getElementById('projTitle');
  const t = el ? String(el.textContent || '').trim() : '';
  return t || 'projet';
}

/** Offers `text` as a download named `name` of type `mime`. */
export function dl(text, name, mime) {
  const url = URL.createObjectURL(new Blob([text], { type: mime }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  URL.revokeObjectURL(url);
}

/** Project menu "📤 Exporter .json": { title, type, cards } indented by two spaces. */
export async function exportJSON() {
  // Every card's versions go with it.
  await versionsReady();
  projFlush();
  const name = projName();
  const doc = { title: name, type: curProjType(), cards: S.beats };
  dl(JSON.stringify(doc, null, 2), slug(name) + '.json', 'application/json');
}

/**
 * The card list of a parsed file: a bare array, or the `cards` (export) or
 * `beats` (older shape) array of an object; null for anything else.
 */
export function _cardList(data) {
  if (Array.isArray(data)) return data;
  if (data && typeof data === 'object') {
    if (Array.isArray(data.cards)) return data.cards;
    if (Array.isArray(data.beats)) return data.beats;
  }
  return null;
}

/**
 * Reads a file's text (a string, or a function giving its pieces afresh: an iterable or
 * async iterable of strings) into { cards, title, type }, or { error } with the message to show. The title
 * falls back to the file name without its last extension (`fromName` then true). A long
 * text is parsed a piece at a time, the page answering meanwhile.
 */
export async function _parseImport(text, fileName) {
  let data;
  try {
    data = await parseChunks(typeof text === 'string' ? () => textChunks(text) : text);
  } catch (e) {
    if (e instanceof ReadFailed) return { error: 'Lecture du fichier impossible.' };
    return { error: tr('JSON illisible : ') + ((e && e.message) || String(e)) };
  }
  const list = _cardList(data);
  if (!list) return { error: 'Ce fichier ne contient pas de liste de cartouches.' };
  const cards = list.map((c) => normCard(c && typeof c === 'object' && !Array.isArray(c) ? c : {}));
  const obj = data && typeof data === 'object' && !Array.isArray(data) ? data : null;
  const stem = String(fileName || '').replace(/\.[^.]*$/, '').trim();
  const own = obj && obj.title ? String(obj.title).trim() : '';
  const title = own || stem;
  const type = obj && obj.type ? obj.type : null;
  return { cards, title, type, fromName: !own };
}

/** Change handler of the hidden file field `imp`. */
export function importJSON(ev) {
  const input = ev && ev.target;
  const file = input && input.files && input.files[0];
  if (!file) return Promise.resolve();
  // The file is read in pieces: a book's export read whole would hold the page.
  const reading = _parseImport(() => fileChunks(file), file.name);
  // Emptied at once so that choosing the same file again fires a change.
  input.value = '';
  return reading.then(_importParsed);
}

// The export names its file after the project's slug, so a file without a title of
// its own whose name slugs to the open project's is that project.
function namesOpenProject(r) {
  const open = projName();
  if (r.title === open) return true;
  return !!r.fromName && slug(r.title) === slug(open);
}

/**
 * Whether the whole pile may not be replaced now (an import), the reason shown when so:
 * a structure change where the role allows none, a load under way (it would put its own
 * pile over the imported cards), or a cloud project that did not load.
 */
export function pileReplaceRefused() {
  if (!canStructure()) { flash('🔒 structure réservée au propriétaire'); return true; }
  if (!pileReady()) { flash('⚠ le projet se charge encore — réessaie l’import dans un instant'); return true; }
  if (S.CLOUD && isCloudFile(S.PROJ_FILE) && !S.cloudReady) { flash('⚠ projet non chargé — rien n’est enregistré'); return true; }
  return false;
}

async function _importParsed(r) {
  if (r.error) { alertT(r.error); return; }
  if (r.title && !namesOpenProject(r)) {
    await importAsNew(r.title, r.type, r.cards);
    return;
  }
  if (pileReplaceRefused()) return;
  replacePile(r.cards, () => { if (r.type) setProjectType(r.type); });
  save();
  flash('projet importé ✓');
  // A whole pile came: written now rather than after a typing pause that is not coming.
  projFlush();
}

/**
 * Makes a new project named `title` (work type `type`, "libre" when none) holding
 * `cards`, and opens it. Resolves true when done; when the project cannot be made
 * the open project stays untouched, the user is told, and it resolves false.
 */
export async function importAsNew(title, type, cards) {
  type = type || 'libre';
  if (S.CLOUD) {
    const before = S.PROJ_FILE;
    const source = ask('project.source');
    if (source) await source.create(title, type, true);
    const opened = S.PROJ_FILE !== before && isCloudFile(S.PROJ_FILE) && S.cloudReady;
    if (!opened) {
      alertT(S.PROJ_FILE === before
        ? "Import annulé : le nouveau projet n'a pas pu être créé."
        : "Import annulé : le nouveau projet n'a pas pu être ouvert.");
      return false;
    }
    replacePile(cards);
    save();
    flash('nouveau projet importé ✓');
    return true;
  }
  if (!localNew({ name: title, file: uniqueKey(title), type }, cards)) {
    alertT("Import annulé : le nouveau projet n'a pas pu être créé.");
    return false;
  }
  emit('project:changed', { push: false, file: true });
  flash('nouveau projet importé ✓');
  return true;
}
