// Look-ups in four public free-licence sources, straight from the page: three
// French-language wikis through their search and page-summary interfaces, and the
// Open Library book search. Everything a service answers goes in as text (markup in
// snippets is parsed in an inert document first); links are only ever http(s).
// Answers are taken in order: a search or a summary that a later one replaced is
// dropped when it arrives, and a call that does not answer within 10 s fails.
import { inertDoc, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { toolsState } from './state.js';

// Host names are a setting of the build (VELLORA_SRC_HOSTS, a JSON record keyed like
// SRCS plus "ol"); their public hosts by default.
const HOSTS = {
  wp: 'fr.wikipedia.org', ws: 'fr.wikisource.org', wt: 'fr.wiktionary.org', ol: 'openlibrary.org',
  ...(typeof __SRC_HOSTS__ !== 'undefined' && __SRC_HOSTS__ && typeof __SRC_HOSTS__ === 'object' ? __SRC_HOSTS__ : {}),
};

/** The sources, keyed by the value of the source menu. */
export const SRCS = {
  wp: { label: 'Wikipédia', type: 'mw', host: HOSTS.wp },
  ws: { label: 'Wikisource (textes)', type: 'mw', host: HOSTS.ws },
  wt: { label: 'Wiktionnaire (définitions)', type: 'mw', host: HOSTS.wt },
  ol: { label: 'Livres · OpenLibrary', type: 'ol' },
};
export const OL_HOST = HOSTS.ol;
export const SRC_TIMEOUT_MS = 10000;
const OFFLINE = "Pas d'accès réseau (Wikipédia nécessite une connexion).";

/** The address when it is an absolute http or https one, else null. */
export function httpUrl(s) {
  try {
    const u = new URL(String(s));
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch (_) {
    return null;
  }
}

/** Text of a bit of markup (tags removed, character references decoded), parsed inertly. */
export function plainText(html) {
  const doc = inertDoc(html == null ? '' : String(html));
  if (!doc || !doc.body) return String(html == null ? '' : html).replace(/<[^>]*>/g, '');
  return doc.body.textContent || '';
}

const _str = (x) => (x == null ? '' : String(x));

// GET as JSON, given up after SRC_TIMEOUT_MS (the body's reading included).
function _getJSON(url) {
  const ctl = typeof AbortController !== 'undefined' ? new AbortController() : null;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error('délai dépassé'));
      if (ctl) ctl.abort();
    }, SRC_TIMEOUT_MS);
    fetch(url, ctl ? { signal: ctl.signal } : undefined)
      .then((res) => res.json())
      .then(resolve, reject)
      .finally(() => clearTimeout(timer));
  });
}

function _link(url) {
  const a = document.createElement('a');
  a.href = url;
  a.target = '_blank';
  a.rel = 'noopener';
  a.textContent = '↗ ' + tr('ouvrir');
  return a;
}

function _note(text) {
  const d = document.createElement('div');
  d.className = 'muted';
  d.textContent = text;
  return d;
}

function _hitBox(title, secondary) {
  const box = document.createElement('div');
  box.className = 'wikin';
  const b = document.createElement('b');
  b.textContent = title;
  const sn = document.createElement('div');
  sn.className = 'sn';
  sn.textContent = secondary;
  const ex = document.createElement('div');
  ex.className = 'ex';
  box.append(b, sn, ex);
  return box;
}

/** Searches the chosen source for the query and fills the results. */
export async function srcSearch() {
  const res = $('wikiRes');
  const q = ($('wikiQ') ? $('wikiQ').value : '').trim();
  const selKey = $('srcSel') ? $('srcSel').value : 'wp';
  const key = Object.prototype.hasOwnProperty.call(SRCS, selKey) ? selKey : 'wp';
  const src = SRCS[key];
  const seq = ++toolsState.srcSeq;
  if (!res) return;
  if (!q) { res.textContent = ''; return; }
  res.replaceChildren(_note(tr('recherche…')));
  let boxes;
  try {
    if (src.type === 'mw') {
      const url = 'https://' + src.host + '/w/api.php?action=query&list=search&srsearch=' + encodeURIComponent(q)
        + '&srlimit=6&format=json&origin=*';
      const j = await _getJSON(url);
      const hits = j && j.query && Array.isArray(j.query.search) ? j.query.search : [];
      boxes = hits.filter((h) => h && typeof h === 'object').map((h) => {
        const box = _hitBox(_str(h.title), plainText(h.snippet) + '…');
        box.dataset.title = _str(h.title);
        box.dataset.host = src.host;
        return box;
      });
    } else {
      const url = 'https://' + OL_HOST + '/search.json?limit=6&fields=title,author_name,first_publish_year,key&q='
        + encodeURIComponent(q);
      const j = await _getJSON(url);
      const docs = j && Array.isArray(j.docs) ? j.docs.slice(0, 6) : [];
      boxes = docs.filter((d) => d && typeof d === 'object').map((d) => {
        const author = Array.isArray(d.author_name) && d.author_name.length ? _str(d.author_name[0]) : '';
        const year = d.first_publish_year;
        const box = _hitBox(_str(d.title), author + (year != null && year !== '' ? ' · ' + _str(year) : ''));
        const k = _str(d.key);
        const url2 = httpUrl('https://' + OL_HOST + (k.startsWith('/') ? '' : '/') + k);
        if (url2) box.querySelector('.ex').append(_link(url2));
        return box;
      });
    }
  } catch (_) {
    if (seq === toolsState.srcSeq) res.replaceChildren(_note(tr(OFFLINE)));
    return;
  }
  if (seq !== toolsState.srcSeq) return;
  if (!boxes.length) res.replaceChildren(_note(tr('Aucun résultat.')));
  else res.replaceChildren(...boxes);
}

/** Opens the page summary of a wiki hit inside its box, or closes it. */
export async function wikiOpen(box, title, host) {
  const ex = box && box.querySelector('.ex');
  if (!ex) return;
  if (ex.dataset.open === '1') {
    ex.textContent = '';
    delete ex.dataset.open;
    box._seq = (box._seq || 0) + 1;
    return;
  }
  const seq = (box._seq = (box._seq || 0) + 1);
  ex.textContent = '…';
  const t = _str(title);
  try {
    const j = await _getJSON('https://' + host + '/api/rest_v1/page/summary/' + encodeURIComponent(t));
    if (seq !== box._seq) return;
    const page = j && j.content_urls && j.content_urls.desktop ? httpUrl(j.content_urls.desktop.page) : null;
    const url = page || httpUrl('https://' + host + '/wiki/' + encodeURIComponent(t));
    const extract = j && typeof j.extract === 'string' && j.extract ? j.extract : tr("(pas d'extrait)");
    ex.replaceChildren(document.createTextNode(extract + ' '));
    if (url) ex.append(_link(url));
    ex.dataset.open = '1';
  } catch (_) {
    if (seq !== box._seq) return;
    ex.textContent = tr('(extrait indisponible)');
    delete ex.dataset.open;
  }
}

/** Binds the pane: Enter and the button search; a click on a wiki hit opens its summary. */
export function initSources() {
  const pane = $('tp_sources');
  if (!pane) return;
  const q = $('wikiQ');
  if (q) q.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); srcSearch(); } });
  pane.addEventListener('click', (e) => {
    if (e.target.closest('[data-src="go"]')) { srcSearch(); return; }
    if (e.target.closest('a')) return;
    const box = e.target.closest('.wikin');
    if (box && box.dataset.host) wikiOpen(box, box.dataset.title, box.dataset.host);
  });
}
