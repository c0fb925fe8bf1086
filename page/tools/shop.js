// The resources shelf: curated outside links kept by the service, shown to everyone,
// and the administrators' editor (add, edit, feature, pre-fill from the link,
// delete on a second click). The shelf keeps no copy; the editor keeps its last
// full list in SHOP_CACHE. Texts and addresses from the service are escaped on the
// way into markup, and addresses other than http(s) become "#".
import { api, $ } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import { toolsState } from './state.js';

const DEL_ARM_MS = 4000;
const CATS = { livre: 'Livre / méthode', formation: 'Formation', autre: 'Autre' };
const _msg = (t) => { const m = $('shMsg'); if (m) m.textContent = t; };
const _err = (e) => (e && e.message ? e.message : String(e));

/** Escape for markup text and attribute values; null and undefined give "". */
export function _shA(s) {
  if (s == null) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** The address when it is an http(s) one, else "#". */
export function _shSafeUrl(u) {
  const s = u == null ? '' : String(u);
  return /^https?:\/\//i.test(s) ? s : '#';
}

let _bound = false;
function _bind() {
  if (_bound) return;
  const shelf = $('shopModal');
  const admin = $('shopAdminModal');
  if (!shelf || !admin) return;
  _bound = true;
  shelf.addEventListener('click', (e) => {
    const t = e.target instanceof Element ? e.target.closest('[data-sh]') : null;
    if (!t) return;
    if (t.dataset.sh === 'close') closeShop();
    else if (t.dataset.sh === 'admin') openShopAdmin();
  });
  admin.addEventListener('click', (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    const a = t.closest('[data-sh]');
    if (a && a.dataset.sh === 'adminClose') return closeShopAdmin();
    if (a && a.dataset.sh === 'reset') return shopReset();
    if (t.closest('#shFetchBtn')) return void shopFetchMeta();
    const row = t.closest('[data-shid]');
    if (!row) return;
    const id = row.dataset.shid;
    if (t.closest('.sh-feat')) shopToggleFeat(id);
    else if (t.closest('.sh-edit')) shopEdit(id);
    else if (t.closest('.sh-del')) shopDelete(id);
  });
  const form = $('shopForm');
  if (form) form.addEventListener('submit', shopSave);
}

export function openShop() {
  _bind();
  const m = $('shopModal');
  if (!m) return;
  m.classList.add('show');
  applyLang(m);
  shopRender();
}

export function closeShop() {
  const m = $('shopModal');
  if (m) m.classList.remove('show');
}

function _card(it) {
  const feat = it.featured ? ' feat' : '';
  const badge = it.badge ? `<span class="shbadge">${_shA(it.badge)}</span>` : '';
  const img = it.image ? `<img src="${_shA(_shSafeUrl(it.image))}" alt="" loading="lazy">` : '';
  const cr = it.creator ? `<div class="shcr">${_shA(it.creator)}</div>` : '';
  return `<div class="shopcard${feat}">${badge}${img}<div class="shttl">${_shA(it.title)}</div>${cr}`
    + `<div class="shbl">${_shA(it.blurb || '')}</div>`
    + `<a class="shgo" href="${_shA(_shSafeUrl(it.url))}" target="_blank" rel="nofollow sponsored noopener">${_shA(tr('Voir'))} ↗</a></div>`;
}

/** Loads the shelf and draws it in the order received. */
export async function shopRender() {
  const body = $('shopBody');
  if (!body) return;
  body.textContent = tr('chargement…');
  let r;
  try {
    r = await api('GET', '/shop');
  } catch {
    body.textContent = tr('Boutique indisponible pour le moment.');
    return;
  }
  const items = Array.isArray(r && r.items) ? r.items.filter((x) => x && typeof x === 'object') : [];
  if (!items.length) {
    body.textContent = tr('Rien ici pour l’instant — la sélection arrive bientôt.');
    return;
  }
  body.innerHTML = `<div id="shopGrid">${items.map(_card).join('')}</div>`;
}

export function openShopAdmin() {
  _bind();
  const m = $('shopAdminModal');
  if (!m) return;
  m.classList.add('show');
  applyLang(m);
  shopReset();
  shopAdminRender();
}

export function closeShopAdmin() {
  const m = $('shopAdminModal');
  if (m) m.classList.remove('show');
}

export function shopReset() {
  for (const id of ['shId', 'shTitle', 'shCreator', 'shUrl', 'shImage', 'shBlurb', 'shBadge']) {
    const el = $(id);
    if (el) el.value = '';
  }
  const set = (id, prop, v) => { const el = $(id); if (el) el[prop] = v; };
  set('shOrder', 'value', '0');
  set('shCat', 'value', 'livre');
  set('shFeatured', 'checked', false);
  set('shActive', 'checked', true);
  _msg('');
}

function _row(it) {
  const tags = [];
  if (it.featured) tags.push('⭐');
  if (it.active !== true) tags.push(tr('⏸ inactif'));
  if (it.badge) tags.push(it.badge);
  if (it.category) tags.push(it.category);
  return `<div class="shoprow${it.active !== true ? ' off' : ''}" data-shid="${_shA(it.id)}">`
    + `<div class="shr-main"><div class="shr-t">${_shA(it.title)}</div><div class="shr-tags muted">${_shA(tags.join(' · '))}</div></div>`
    + `<button type="button" class="sh-feat" title="${_shA(tr('Mettre en avant'))}">${it.featured ? '★' : '☆'}</button>`
    + `<button type="button" class="sh-edit">${_shA(tr('Éditer'))}</button>`
    + `<button type="button" class="sh-del" title="${_shA(tr('Supprimer'))}">🗑</button></div>`;
}

/** Loads the full list into SHOP_CACHE and draws the editor's rows. */
export async function shopAdminRender() {
  const list = $('shopAdminList');
  if (!list) return;
  list.textContent = tr('chargement…');
  let r;
  try {
    r = await api('GET', '/shop/all');
  } catch (e) {
    list.textContent = tr('Erreur : ') + _err(e);
    return;
  }
  toolsState.SHOP_CACHE = Array.isArray(r && r.items) ? r.items.filter((x) => x && typeof x.id === 'string') : [];
  if (!toolsState.SHOP_CACHE.length) {
    list.textContent = tr('Aucun item. Ajoute-en un ci-dessus.');
    return;
  }
  list.innerHTML = toolsState.SHOP_CACHE.map(_row).join('');
}

const _cached = (id) => toolsState.SHOP_CACHE.find((x) => x.id === id);

/** Fills the form from the cached entry. */
export function shopEdit(id) {
  const it = _cached(id);
  if (!it) return;
  const str = (v) => (v == null ? '' : String(v));
  $('shId').value = str(it.id);
  $('shTitle').value = str(it.title);
  $('shCreator').value = str(it.creator);
  $('shUrl').value = str(it.url);
  $('shImage').value = str(it.image);
  $('shBlurb').value = str(it.blurb);
  $('shBadge').value = str(it.badge);
  $('shOrder').value = String(Number.isInteger(it.order) ? it.order : 0);
  $('shCat').value = CATS[it.category] ? it.category : 'livre';
  $('shFeatured').checked = !!it.featured;
  // As the list shows it: an entry is offered only when it says so.
  $('shActive').checked = it.active !== false;
  _msg(tr('Édition : ') + str(it.title));
}

/** The entry the form describes, texts as typed. */
export function _shopFormDoc() {
  const v = (id) => { const el = $(id); return el ? el.value : ''; };
  const order = parseInt(v('shOrder'), 10);
  return {
    title: v('shTitle'), creator: v('shCreator'), url: v('shUrl'), image: v('shImage'), blurb: v('shBlurb'),
    badge: v('shBadge'), order: Number.isFinite(order) ? order : 0, category: CATS[v('shCat')] ? v('shCat') : 'livre',
    featured: !!($('shFeatured') && $('shFeatured').checked), active: !!($('shActive') && $('shActive').checked),
  };
}

const NO_TAG = ['⚠️ Lien Amazon SANS tag affilié — aucune commission.',
  'Utilise un lien court affilié, ajoute « ?tag=… » au lien, ou configure la clé serveur AMAZON_ASSOC_TAG.'];

/** Saves the form's entry; answers false so the form never navigates. */
export function shopSave(e) {
  if (e && e.preventDefault) e.preventDefault();
  _shopSave();
  return false;
}

async function _shopSave() {
  const doc = _shopFormDoc();
  const id = $('shId') ? $('shId').value : '';
  if (!doc.title || !/^https?:\/\//i.test(doc.url)) {
    _msg(tr('Titre et URL (https) requis.'));
    return;
  }
  _msg(tr('Enregistrement…'));
  let r;
  try {
    r = id ? await api('PUT', '/shop/' + encodeURIComponent(id), doc) : await api('POST', '/shop', doc);
  } catch (err) {
    _msg(tr('Erreur : ') + _err(err));
    return;
  }
  shopReset();
  await shopAdminRender();
  if (r && r.amazonNoTag === true) _msg(NO_TAG.map((t) => tr(t)).join(' '));
}

/** Inverts `featured` of a cached entry, sending only that field. */
export async function shopToggleFeat(id) {
  const it = _cached(id);
  if (!it) return;
  try {
    await api('PUT', '/shop/' + encodeURIComponent(id), { featured: !it.featured });
  } catch (err) {
    _msg(tr('Erreur : ') + _err(err));
    return;
  }
  await shopAdminRender();
}

/** Arms the entry on a first click; deletes it on a second within 4 s. */
export async function shopDelete(id) {
  const it = _cached(id);
  if (!it) return;
  if (toolsState._shDelArm !== id) {
    toolsState._shDelArm = id;
    _msg(tr('Re-clique 🗑 pour confirmer la suppression de « ') + String(it.title == null ? '' : it.title) + ' ».');
    const stamp = Symbol('arm');
    _armedAt.set(id, stamp);
    setTimeout(() => { if (toolsState._shDelArm === id && _armedAt.get(id) === stamp) toolsState._shDelArm = null; }, DEL_ARM_MS);
    return;
  }
  toolsState._shDelArm = null;
  try {
    await api('DELETE', '/shop/' + encodeURIComponent(id));
  } catch (err) {
    _msg(tr('Erreur : ') + _err(err));
    return;
  }
  shopReset();
  await shopAdminRender();
}
// The arming each timer belongs to: an earlier timer never lapses a later arming.
const _armedAt = new Map();

const WORDS = [['title', 'titre', 'shTitle'], ['image', 'image', 'shImage'], ['blurb', 'description', 'shBlurb'], ['creator', 'auteur', 'shCreator']];

/** Pre-fills the empty fields from the page the link points to. */
export async function shopFetchMeta() {
  const url = ($('shUrl') ? $('shUrl').value : '').trim();
  if (!/^https?:\/\//i.test(url)) {
    _msg(tr('Colle d’abord une URL (https).'));
    return;
  }
  const btn = $('shFetchBtn');
  if (btn) btn.disabled = true;
  _msg(tr('Lecture de la page…'));
  try {
    const r = await api('POST', '/shop/scrape', { url });
    const found = [];
    for (const [key, word, field] of WORDS) {
      const v = r && typeof r[key] === 'string' ? r[key] : '';
      if (!v) continue;
      found.push(tr(word));
      const el = $(field);
      if (el && !el.value.trim()) el.value = v;
    }
    if (found.length) _msg(tr('Récupéré : ') + found.join(', ') + '. ' + tr('Vérifie et complète.'));
    else _msg(r && typeof r.note === 'string' && r.note ? r.note : tr('Rien trouvé — remplis à la main.'));
  } catch (err) {
    _msg(tr('Échec : ') + _err(err));
  } finally {
    if (btn) btn.disabled = false;
  }
}
