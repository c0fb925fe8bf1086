// Where the features plug into the core. The core never imports a feature: it emits
// moments ("this happened"), reads slots ("views here are made of parts") and asks
// questions ("features answer; without one, the default"). Each feature's install()
// subscribes, contributes and answers; page/main.js installs them in a fixed order,
// which is the order the listeners of one moment run in.
// Every name is declared once below: a misspelt name throws at once.
// This module imports nothing, so it can be loaded anywhere.

/** Moments: name -> who emits it, and what it carries. */
export const MOMENTS = Object.freeze({
  'page:start': 'core startPage, after the first drawing of list and editor; nothing',
  'page:translated': 'core startPage, after the first translation of the whole page; nothing',
  'page:started': 'core startPage, last; nothing',
  'project:leaving': 'core loadProject, before a local or folder project is opened; {key}',
  'project:switched': 'core switchProject, after the header selector opened another project; {key}',
  'project:loading': 'core afterLoad, once selection, history, type, role and local meta are reset; {key, ownLoader}',
  'project:loaded': 'core afterLoad, after pile, pane, header and notes are drawn; {key}',
  'project:changed': 'core save, notes, sheet, type and import; a feature that stores project data; {push, file}: true, "now" or false',
  'projects:changed': 'core saveProjInfo, once the project list changed; nothing',
  'card:selected': 'core selectCard; {prevId, id}',
  'card:jumping': 'core selectCardById, before it selects; {id}',
  'pile:rendered': 'core render, once the first tiles are in; nothing',
  'pile:tiles': 'core render, once every tile is in; the list element',
  'pile:versions': 'core storage or the cloud copy, once the versions of a pile opened without them are in; nothing',
  'pile:refreshed': 'core render2, tiles refreshed in place; {card} when one card alone was edited, else nothing',
  'pile:changed': 'core pile, once the cards or the selected card changed, for the pane to follow; {selected: a card was selected}',
  'history:changed': 'core versions, once the history view opened, closed or moved, or a version was restored or deleted; nothing',
  'role:changed': 'core setRole; the role',
  'lang:applied': 'core applyLang over the whole page; nothing',
  'lang:changed': 'core setLang; the language',
  'palette:changed': 'chrome setPalette, the custom theme laid over it; the palette id',
  'theme:applied': 'chrome applyCustomTheme, once the views in its colours are drawn again; nothing',
  'session:expired': 'core api, on a 401 answer of the service; nothing',
  'session:entered': 'cloud cloudEnter, once in cloud mode; nothing',
  'session:profile': 'cloud refreshAdmin, once the account profile answered; {user, type: "editor" or "author"}',
  'session:leaving': 'cloud sign-out, first, while the token and the open project are still the account\'s; {expired, hold(promise)}: the sign-out waits for what is held (3 s at most; not after a refused token), the sign-out request for all of it',
  'session:left': 'cloud sign-out, once the token and cloud mode are gone (the open project not yet); nothing',
  'cloud:event': 'cloud event stream, every event; {ev, here: about the open project}',
});

/** Slots: name -> what one item is. Items are read in ascending `order`. */
export const SLOTS = Object.freeze({
  'editor.pane': '{order, draw(pane) -> true when it took the pane, select?() -> true when it handled the selection}',
  'editor.sheet': '{order, built?(host, card) before the sheet is translated, shown?(host, card) after}',
  'editor.bar': '{order, act: the format bar data-act name, run()}',
  actions: '{area, fns}: the commands controls name as "area.fn" in data-act and data-change',
});

/** Questions: name -> [what it asks, the answer when no feature answers]. */
export const QUESTIONS = Object.freeze({
  'card.body': ['the body editor of the open card: {load(card, ed, bar), persist(ed)} or null for rich text', () => null],
  'card.reading': ['the reading form of a card body (html, full), or null for rich text', () => null],
  'project.source': ['the signed-in project source: {open(id), create(name, type, silent, meta), ensureFirst()} or null', () => null],
  'pile.versions': ['versions of the open pile that a feature reads later (a kept cloud copy): {owed(key, ids?) -> bool, ready(ids?) -> promise of bool; ids: card ids, all without} or null', () => null],
  'cloud.launch': ['the linked folder at a cloud launch: {relinked() -> promise, linked() -> bool, open(id)} or null', () => null],
});

const _listeners = new Map();
const _items = new Map();
const _answers = new Map();

function _known(table, kind, name) {
  if (!Object.prototype.hasOwnProperty.call(table, name)) throw new RangeError('unknown ' + kind + ': ' + name);
}

/** Subscribes to a moment; returns the unsubscribe. */
export function on(moment, fn) {
  _known(MOMENTS, 'moment', moment);
  if (typeof fn !== 'function') throw new TypeError('listener of ' + moment + ' is not a function');
  const list = _listeners.get(moment) || [];
  const entry = { fn };
  _listeners.set(moment, [...list, entry]);
  return () => _listeners.set(moment, (_listeners.get(moment) || []).filter((x) => x !== entry));
}

/** Runs fn; a throw or a rejection is reported under `label`, and the caller goes on. */
export function guarded(label, fn) {
  try {
    const r = fn();
    if (r && typeof r.then === 'function') r.then(null, (e) => console.error(label, e));
  } catch (e) {
    console.error(label, e);
  }
}

/** Tells every listener, in subscription order; one that throws or rejects does not stop the others. */
export function emit(moment, detail) {
  _known(MOMENTS, 'moment', moment);
  for (const { fn } of _listeners.get(moment) || []) guarded('[' + moment + ']', () => fn(detail));
}

/** Adds an item to a slot; returns its removal. */
export function contribute(name, item) {
  _known(SLOTS, 'slot', name);
  const entry = { item };
  _items.set(name, [...(_items.get(name) || []), entry]);
  return () => _items.set(name, (_items.get(name) || []).filter((x) => x !== entry));
}

/** The items of a slot, ascending `order` (equal orders keep their arrival). */
export function slot(name) {
  _known(SLOTS, 'slot', name);
  return (_items.get(name) || []).map((x) => x.item)
    .map((item, i) => [item, i])
    .sort((a, b) => (a[0].order || 0) - (b[0].order || 0) || a[1] - b[1])
    .map(([item]) => item);
}

/** Installs the answer to a question (one per question); returns its removal. */
export function answer(question, fn) {
  _known(QUESTIONS, 'question', question);
  if (_answers.has(question)) throw new Error('question already answered: ' + question);
  _answers.set(question, fn);
  return () => { if (_answers.get(question) === fn) _answers.delete(question); };
}

/** The installed answer, else the default. */
export function ask(question, ...args) {
  _known(QUESTIONS, 'question', question);
  const fn = _answers.get(question) || QUESTIONS[question][1];
  return fn(...args);
}

/** The command a control names as "area.fn", from the actions slot; an unknown one throws. */
export function action(spec) {
  const [area, fn] = String(spec).split('.');
  for (const { area: a, fns } of slot('actions')) {
    if (a === area && fns && typeof fns[fn] === 'function') return fns[fn];
  }
  throw new RangeError('unknown action: ' + spec);
}
