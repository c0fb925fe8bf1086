// The audit's result views in their plain form: the global audit (coverage,
// findings, presence), the audited entities, the element selector, the threads
// and the presence counts. Every text from the service is escaped; card links
// carry the card id as data.
import { S, esc, flash } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { _allEntityNames, _countName, _plainText } from './names.js';

const $ = (id) => document.getElementById(id);
const _arr = (v) => (Array.isArray(v) ? v : []);
const _obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const _str = (v) => (v == null ? '' : String(v));

const SEV = { high: 'Élevé', warn: 'À vérifier', info: 'Info' };
const CONF = { high: 'confiance élevée', medium: 'confiance moyenne', low: 'confiance faible' };
const KIND = { character: 'personnage', place: 'lieu', object: 'objet', thread: 'intrigue' };

function _cardTitle(id) {
  const i = _arr(S.beats).findIndex((c) => c && String(c.id) === String(id));
  if (i < 0) return null;
  const t = _str(S.beats[i].t).trim();
  return t || '#' + (i + 1);
}

function _cardLink(id) {
  if (id == null || id === '') return '';
  const t = _cardTitle(id);
  if (t == null) return '';
  return `<button type="button" class="link ailink" data-a="goto" data-arg="${esc(_str(id))}">${esc(t)}</button>`;
}

function _quotes(list, mark, label) {
  const q = _arr(list).filter((x) => x && typeof x === 'object');
  if (!q.length) return '';
  const items = q.map((x) => {
    const link = _cardLink(x.card_id);
    return `<span class="aiquote">${link ? link + ' ' : ''}« ${esc(_str(x.quote))} »</span>`;
  }).join(' ');
  return `<div class="small aiev">${mark} <b>${esc(tr(label))}</b> ${items}</div>`;
}

/** One remark as an item of a findings list. */
export function findingHTML(f) {
  f = _obj(f);
  const sev = _str(f.severity);
  const label = SEV[sev] ? tr(SEV[sev]) : sev;
  const cls = SEV[sev] ? sev : 'info';
  const cat = f.category ? ' · ' + esc(_str(f.category)) : '';
  const link = _cardLink(f.card_id);
  const conf = CONF[_str(f.confidence)] ? tr(CONF[_str(f.confidence)]) : '';
  return `<div class="aifinding sev-${cls}">
  <div class="small"><span class="aisev">${esc(label)}</span>${cat}${link ? ' · ' + link : ''}${conf ? ` <span class="muted">· ${esc(conf)}</span>` : ''}</div>
  <div><b>${esc(_str(f.title))}</b></div>
  ${f.detail ? `<div class="small">${esc(_str(f.detail))}</div>` : ''}
  ${f.suggestion ? `<div class="small">💡 ${esc(_str(f.suggestion))}</div>` : ''}
  ${_quotes(f.evidence, '✓', 'Preuves')}
  ${_quotes(f.counter, '⚖', 'À nuancer')}
</div>`;
}

/** Draws a global audit: coverage, summary, summary band, findings and presence. */
export function renderAudit(a) {
  a = _obj(a);
  const panel = document.querySelector('#auditPane .aidash');
  if (panel) panel.classList.add('has-results');
  const cov = _obj(a.coverage);
  const total = Number(cov.cards_total) || 0;
  const done = Number(cov.cards_audited) || 0;
  const pct = total ? Math.round((done / total) * 100) : 0;
  const c = $('aiCoverage');
  if (c) {
    c.innerHTML = `<div class="small aicov"><b>${done} / ${total}</b> ${esc(tr('cartouches'))} · ${pct} %`
      + (cov.chunks ? ` · ${Number(cov.chunks) || 0} ${esc(tr('tronçons'))}` : '') + `</div>`
      + (cov.partial ? `<div class="cloudbox small">${esc(tr('Couverture partielle — manuscrit très long : l\'analyse globale porte sur les premières cartouches (l\'audit par personnage, lui, lit tout le texte).'))}</div>` : '')
      + (a.summary ? `<div class="aisummary">${esc(_str(a.summary))}</div>` : '');
  }
  const findings = _arr(a.findings);
  const kpi = $('aiKpi');
  if (kpi) {
    const n = (s) => findings.filter((f) => f && f.severity === s).length;
    const names = Object.keys(_obj(a.presence)).length;
    kpi.innerHTML = `<span class="aitile"><b>${pct} %</b> ${esc(tr('couverture'))}</span>`
      + `<span class="aitile"><b>${n('high') + n('warn') + n('info')}</b> ${esc(tr('Remarques'))}</span>`
      + `<span class="aitile sev-high"><b>${n('high')}</b> ${esc(tr('Élevé'))}</span>`
      + `<span class="aitile sev-warn"><b>${n('warn')}</b> ${esc(tr('À vérifier'))}</span>`
      + `<span class="aitile"><b>${names}</b> ${esc(tr('Personnages'))}</span>`;
    kpi.style.display = '';
  }
  const body = $('aiBody');
  if (body) {
    body.innerHTML = findings.length
      ? findings.map(findingHTML).join('')
      : `<div class="muted">✅ ${esc(tr('Aucune incohérence détectée.'))}</div>`;
  }
  const pres = $('aiPresence');
  if (pres) {
    const p = a.presence && typeof a.presence === 'object' ? a.presence : null;
    if (p) {
      pres.innerHTML = `<div class="small"><b>${esc(tr('Présence'))}</b></div>`
        + Object.entries(p).map(([k, v]) => `<div class="small aipres"><span>${esc(k)}</span> <b>${Number(v) || 0}</b></div>`).join('');
      pres.style.display = '';
    } else {
      pres.style.display = 'none';
    }
  }
}

function _entityCard(key, e) {
  e = _obj(e);
  const kind = KIND[_str(e.kind)] ? tr(KIND[_str(e.kind)]) : '';
  const fs = _arr(e.findings);
  return `<div class="aientity" data-key="${esc(key)}">
  <div><b>${esc(_str(e.name) || key)}</b> ${kind ? `<span class="muted small">· ${esc(kind)}</span>` : ''} <span class="muted small">${esc(_auditDateLocal(e.at))}</span></div>
  ${e.arc_summary ? `<div class="small">${esc(_str(e.arc_summary))}</div>` : ''}
  ${fs.length ? fs.map(findingHTML).join('') : `<div class="muted small">${esc(tr('Aucune incohérence détectée pour ce personnage.'))}</div>`}
</div>`;
}

function _auditDateLocal(v) {
  try {
    const d = new Date(v);
    return Number.isNaN(d.getTime()) ? '' : d.toLocaleString();
  } catch {
    return '';
  }
}

function _entities(kinds) {
  const map = _obj(S._lastAuditLong && S._lastAuditLong.entities);
  const out = [];
  for (const [k, v] of Object.entries(map)) {
    if (!v || typeof v !== 'object' || !Object.keys(v).length) continue;
    const kind = k.includes(':') ? k.slice(0, k.indexOf(':')) : 'character';
    if (kinds.includes(kind)) out.push([k, v]);
  }
  return out;
}

/** The cards of every audited character, or the hint when there is none. */
export function renderLongBody() {
  const b = $('aiLongBody');
  if (!b) return;
  const list = _entities(['character']);
  b.innerHTML = list.length
    ? list.map(([k, v]) => _entityCard(k, v)).join('')
    : `<div class="muted">${esc(tr('Aucun personnage analysé pour l\'instant. Choisis-en un ci-dessus puis « Analyser ce personnage ».'))}</div>`;
}

const _entryName = (e) => (e && typeof e === 'object' ? _str(e.name) || _str(e.label) : '').trim();

/** The element selector (objects, places, threads of the extraction) and the audited elements. */
export function renderElements() {
  const sel = $('aiElemSel');
  const x = _obj(S._lastExtract);
  const groups = [['object', 'Objets & accessoires', x.objects], ['place', 'Lieux', x.places], ['thread', 'Intrigues', x.threads]];
  let count = 0;
  if (sel) {
    const keep = sel.value;
    let h = '';
    for (const [kind, label, list] of groups) {
      const names = _arr(list).map(_entryName).filter(Boolean);
      if (!names.length) continue;
      count += names.length;
      h += `<optgroup label="${esc(tr(label))}">` + names.map((n) => `<option value="${esc(kind + '|' + n)}">${esc(n)}</option>`).join('') + '</optgroup>';
    }
    sel.innerHTML = h || `<option value="">${esc(tr('Aucun élément'))}</option>`;
    if (keep && [...sel.options].some((o) => o.value === keep)) sel.value = keep;
  }
  const c = $('aiElemCount');
  if (c) c.textContent = count ? String(count) : '';
  const r = $('aiElemResults');
  if (r) {
    const list = _entities(['object', 'place', 'thread']);
    r.innerHTML = list.map(([k, v]) => _entityCard(k, v)).join('');
  }
}

/** The threads in card order (from the detection, else from the extraction). */
export function renderTimeline() {
  const box = $('aiTimeSvg');
  if (!box) return;
  let threads = _arr(S._lastThreads && S._lastThreads.threads);
  if (!threads.length) threads = _arr(S._lastExtract && S._lastExtract.threads);
  if (!threads.length) {
    box.innerHTML = `<div class="muted">${esc(tr('Aucune intrigue pour l\'instant.'))}</div>`;
    return;
  }
  box.innerHTML = threads.filter((t) => t && typeof t === 'object').map((t) => {
    const st = t.status === 'resolved' ? 'dénouée' : 'en suspens';
    return `<div class="aithread ${t.status === 'resolved' ? 'done' : 'open'}"><b>${esc(_str(t.label))}</b>`
      + ` <span class="muted small">${_cardLink(t.start_card)} → ${_cardLink(t.end_card)} · ${esc(tr(st))}</span>`
      + (t.note ? `<div class="small">${esc(_str(t.note))}</div>` : '') + '</div>';
  }).join('');
}

/** Presence counts of the auditable names, recounted from the live pile. */
export function renderPresenceMap() {
  const m = $('aiMap');
  if (!m) return;
  const cards = _arr(S.beats);
  if (!cards.length) {
    m.innerHTML = '';
    return;
  }
  const names = _allEntityNames();
  if (!names.length) {
    m.innerHTML = `<div class="muted small">${esc(tr('Aucun personnage connu.'))} <button type="button" class="link" data-a="detectChars">✨ ${esc(tr('Détecter les personnages'))}</button></div>`;
    return;
  }
  const texts = cards.map(_plainText);
  const totals = names.map((n) => [n, texts.reduce((s, t) => s + _countName(t, n), 0)]).filter(([, k]) => k > 0);
  totals.sort((a, b) => b[1] - a[1]);
  if (!totals.length) {
    m.innerHTML = `<div class="muted small">${esc(tr('Ces personnages n\'apparaissent dans aucune cartouche (noms non trouvés dans le texte).'))}</div>`;
    return;
  }
  m.innerHTML = `<div class="small aimaphead"><b>${esc(tr('Carte de présence'))}</b></div><div class="small">`
    + totals.slice(0, 12).map(([n, k]) => `<span class="aichip">${esc(n)} <b>${k}</b></span>`).join(' ') + '</div>';
}

/** The report export belongs to the report module; without an audit there is nothing to export. */
export function exportReport() {
  if (!S._lastAudit) {
    flash('Lance d\'abord un audit à exporter.');
    return;
  }
  console.warn('[audit] export du rapport non disponible');
}
