// The audit's result views: the global audit (coverage, summary band, severity
// chips, findings, presence column), the audited entities, the element selector,
// the presence map and the threads timeline. Every text from the service and
// every name is escaped; card links and names travel as data attributes.
import { S, esc, toText, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { _allEntityNames, _countName, _plainText, _norm, _readingElems } from './names.js';
import { _auditDate } from './common.js';
import { auditState } from './state.js';

const _arr = (v) => (Array.isArray(v) ? v : []);
const _obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const _str = (v) => (v == null ? '' : String(v));

export const SEV = {
  high: { label: 'Élevé', color: 'var(--warn)', order: 0 },
  warn: { label: 'À vérifier', color: '#f2a03d', order: 1 },
  info: { label: 'Info', color: 'var(--ink3)', order: 2 },
};
const CONF = { high: ['confiance élevée', '#31c56a'], medium: ['confiance moyenne', '#f2a03d'], low: ['confiance faible', 'var(--ink3)'] };
export const KIND = { character: 'personnage', place: 'lieu', object: 'objet', thread: 'intrigue' };

export const _sevLabel = (s) => (SEV[s] ? tr(SEV[s].label) : _str(s));
const _sevColor = (s) => (SEV[s] ? SEV[s].color : 'var(--ink3)');
const _sevOrder = (s) => (SEV[s] ? SEV[s].order : 3);

/** Findings by severity (high, warn, info, others); equal severities keep their order. */
export function _sortFindings(list) {
  return _arr(list).filter((f) => f && typeof f === 'object')
    .map((f, i) => [f, i]).sort((a, b) => _sevOrder(a[0].severity) - _sevOrder(b[0].severity) || a[1] - b[1]).map((x) => x[0]);
}

function _card(id) {
  if (id == null || id === '') return null;
  return _arr(S.beats).find((c) => c && String(c.id) === String(id)) || null;
}

function _cardLink(id) {
  const c = _card(id);
  if (!c) return '';
  const t = _str(c.t).trim() || tr('cartouche');
  return `<button type="button" class="link ailink" data-a="goto" data-arg="${esc(_str(id))}">↗ ${esc(t)}</button>`;
}

function _evLine(list, mark, label, color) {
  const items = _arr(list);
  if (!items.length) return '';
  const parts = items.map((x) => {
    x = _obj(x);
    const link = _cardLink(x.card_id);
    const q = _str(x.quote);
    return (link ? link + ' ' : '') + (q ? `<span class="muted">« ${esc(q)} »</span>` : '');
  });
  return `<div class="aiev" style="color:${color}"><b>${mark} ${esc(tr(label))} :</b> ${parts.join(' · ')}</div>`;
}

/** The evidence layer of one finding: confidence, proofs, counter-proofs. */
export function _findingExtra(f) {
  f = _obj(f);
  const c = CONF[_str(f.confidence)];
  return `<div class="aiconf" style="color:${c ? c[1] : 'var(--ink3)'}">${c ? esc(tr(c[0])) : ''}</div>`
    + _evLine(f.evidence, '✓', 'Preuves', 'var(--ink2)')
    + _evLine(f.counter, '⚖', 'À nuancer', '#c77f16');
}

/** One finding block; `small` for the entity cards. */
export function findingHTML(f, small) {
  f = _obj(f);
  const sev = _str(f.severity);
  const col = _sevColor(sev);
  const link = _cardLink(f.card_id);
  return `<div class="aifinding${small ? ' small' : ''}" data-sev="${esc(sev)}" style="border-left-color:${col}">
  <div class="aifhead" style="color:${col}"><b>${esc(_sevLabel(sev))}</b> <span class="muted">· ${esc(_str(f.category))}</span>${link ? ' ' + link : ''}</div>
  <div class="aiftitle">${esc(_str(f.title))}</div>
  ${f.detail ? `<div class="aifdetail">${esc(_str(f.detail))}</div>` : ''}
  ${f.suggestion ? `<div class="aifsugg">💡 ${esc(_str(f.suggestion))}</div>` : ''}
  ${_findingExtra(f)}
</div>`;
}

const _pct = (cov) => {
  const total = Number(cov.cards_total) || 0;
  const done = Number(cov.cards_audited) || 0;
  return { total, done, pct: total ? Math.round((done / total) * 100) : 0 };
};

function _show(el, on) {
  if (el) el.style.display = on ? '' : 'none';
}

/** Draws the whole-manuscript view of `a`, or clears it when there is none. */
export function renderAudit(a) {
  const panel = document.querySelector('#auditPane .aidash');
  const cov = $('aiCoverage');
  const body = $('aiBody');
  const kpi = $('aiKpi');
  const chips = $('aiFilters');
  const pres = $('aiPresence');
  if (!a || typeof a !== 'object') {
    if (panel) panel.classList.remove('results');
    if (body) body.innerHTML = '';
    if (cov) cov.innerHTML = '';
    for (const el of [chips, pres, kpi]) _show(el, false);
    return;
  }
  if (panel) panel.classList.add('results');
  const c = _obj(a.coverage);
  const { total, done, pct } = _pct(c);
  if (cov) {
    cov.innerHTML = `<div class="aicovbox"><div class="aicovline"><span>${esc(tr('Couverture'))} — ${done}/${total} ${esc(tr('cartouches'))} · ${Number(c.chunks) || 0} ${esc(tr('tronçons'))}</span><b>${pct} %</b></div>`
      + `<div class="aibar"><div style="width:${pct}%"></div></div>`
      + (c.partial === true ? `<div class="aipartial">⚠ ${esc(tr('Couverture partielle — manuscrit très long : l\'analyse globale porte sur les premières cartouches (l\'audit par personnage, lui, lit tout le texte).'))}</div>` : '')
      + (a.summary ? `<div class="aisummary">${esc(_str(a.summary))}</div>` : '') + '</div>';
  }
  const presence = Object.entries(_obj(a.presence));
  if (pres) {
    if (presence.length) {
      const rows = presence.map(([n, k], i) => [n, Number(k) || 0, i]).sort((x, y) => y[1] - x[1] || x[2] - y[2]);
      pres.innerHTML = `<div class="aipreshead"><b>${esc(tr('Présence'))}</b></div>`
        + rows.map(([n, k]) => `<div class="aipres${n === auditState._auditChar ? ' on' : ''}" data-a="auditChar" data-arg="${esc(n)}" title="${esc(tr('Filtrer les remarques liées'))}"><span>${esc(n)}</span><b>${k}</b></div>`).join('');
      _show(pres, true);
    } else {
      pres.innerHTML = '';
      _show(pres, false);
    }
  }
  const findings = _arr(a.findings).filter((f) => f && typeof f === 'object');
  const n = { high: 0, warn: 0, info: 0 };
  for (const f of findings) if (Object.prototype.hasOwnProperty.call(n, f.severity)) n[f.severity]++;
  if (kpi) {
    const tile = (v, label, color) => `<div class="aitile"><div class="aitv"${color ? ` style="color:${color}"` : ''}>${v}</div><div class="aitl">${esc(tr(label))}</div></div>`;
    kpi.innerHTML = tile(pct + ' %', 'Couverture') + tile(n.high + n.warn + n.info, 'Remarques')
      + tile(n.high, 'Élevé', n.high > 0 ? 'var(--warn)' : '') + tile(n.warn, 'À vérifier', n.warn > 0 ? '#f2a03d' : '')
      + tile(presence.length, 'Personnages');
    _show(kpi, true);
  }
  if (chips) {
    if (findings.length) {
      const chip = (s, label, k) => `<button type="button" class="aichip${auditState._auditSev === s ? ' on' : ''}" data-a="auditSev" data-arg="${s}">${esc(tr(label))} (${k})</button>`;
      chips.innerHTML = chip('all', 'Tout', findings.length) + chip('high', 'Élevé', n.high) + chip('warn', 'À vérifier', n.warn) + chip('info', 'Info', n.info);
      _show(chips, true);
    } else {
      chips.innerHTML = '';
      _show(chips, false);
    }
  }
  if (!body) return;
  if (!findings.length) {
    body.innerHTML = `<div class="aiok">✅ ${esc(tr('Aucune incohérence détectée.'))}</div>`;
    return;
  }
  let list = findings.slice();
  if (auditState._auditSev && auditState._auditSev !== 'all') list = list.filter((f) => f.severity === auditState._auditSev);
  if (auditState._auditChar) {
    const q = String(auditState._auditChar).toLowerCase();
    list = list.filter((f) => _str(f.title).toLowerCase().includes(q) || _str(f.detail).toLowerCase().includes(q));
  }
  body.innerHTML = list.length
    ? _sortFindings(list).map((f) => findingHTML(f)).join('')
    : `<div class="muted">${esc(tr('Aucune remarque pour ce filtre.'))}</div>`;
}

export function _auditSev_set(s) {
  auditState._auditSev = ['all', 'high', 'warn', 'info'].includes(s) ? s : 'all';
  renderAudit(S._lastAudit);
}

export function _auditChar_set(n) {
  n = _str(n);
  auditState._auditChar = auditState._auditChar === n ? '' : n;
  renderAudit(S._lastAudit);
}

/** The card of one audited entity. */
export function _elemRecHTML(rec) {
  rec = _obj(rec);
  const kind = KIND[_str(rec.kind)] ? tr(KIND[_str(rec.kind)]) : '';
  const fs = _sortFindings(rec.findings);
  const at = rec.at ? ' · ' + esc(_auditDate(rec.at)) : '';
  return `<div class="aientity">
  <div class="aienthead"><b>${esc(_str(rec.name))}</b> <span class="aikind muted">${esc(kind)}</span><span class="muted small">${at}</span></div>
  ${rec.arc_summary ? `<div class="aiarc">${esc(_str(rec.arc_summary))}</div>` : ''}
  ${fs.length ? fs.map((f) => findingHTML(f, true)).join('') : `<div class="aiok">✅ ${esc(tr('Aucune incohérence.'))}</div>`}
</div>`;
}

/** The audited entities of the map, in its order, kept by kind. */
export function _auditedEntries(kinds) {
  const map = _obj(S._lastAuditLong && S._lastAuditLong.entities);
  const out = [];
  for (const [k, v] of Object.entries(map)) {
    if (!v || typeof v !== 'object' || !Object.keys(v).length) continue;
    const colon = k.indexOf(':');
    const kind = colon > 0 ? k.slice(0, colon) : (_str(v.kind) || 'character');
    if (kinds.includes(kind)) out.push(v);
  }
  return out;
}

/** The cards of every audited entity whose kind is in `kinds`. */
export function _auditedCardsHTML(kinds = ['character']) {
  return _auditedEntries(kinds).map(_elemRecHTML).join('');
}

/** The cards of every audited character, or the hint when there is none. */
export function renderLongBody() {
  const b = $('aiLongBody');
  if (!b) return;
  const h = _auditedCardsHTML(['character']);
  b.innerHTML = h || `<div class="muted">${esc(tr('Aucun personnage analysé pour l\'instant. Choisis-en un ci-dessus puis « Analyser ce personnage ».'))}</div>`;
}

// ---- Places of the scene headings

const MARK_BOUND = /^(?:int\.?\/?ext\.?|int\.?|ext\.?)(?![A-Za-z0-9_])/i;
const MARK_STRIP = [/^int\.?\/?ext\.?/i, /^int\.?/i, /^ext\.?/i];
const TIME_TAIL = /\s*[-–—]\s*(?:jour|nuit|matin|soir|aube|cr[ée]puscule|continu|plus tard|later)(?![A-Za-z0-9_]).*$/i;

/** A scene heading cleaned into a place name, or '' when there is none. */
export function _placeOfHeading(h) {
  let s = _str(h).replace(/\s+/g, ' ').trim();
  for (const re of MARK_STRIP) {
    const m = s.match(re);
    if (m) {
      s = s.slice(m[0].length).replace(/^ */, '').replace(/^[.\-–—] */, '');
      break;
    }
  }
  s = s.replace(TIME_TAIL, '').trim();
  return s.length > 50 ? '' : s;
}

/** Place names read from the scene headings of the cards, most frequent first. */
export function _scriptPlaceNames() {
  const groups = new Map();
  for (const c of _arr(S.beats)) {
    if (!c) continue;
    let heads = _readingElems(c.full, ['el-scene', 'sp-scene']);
    if (!heads || !heads.length) {
      heads = toText(c.full || '').split(/\r?\n|\r/).map((l) => l.trim()).filter((l) => MARK_BOUND.test(l));
    }
    for (const h of heads) {
      const p = _placeOfHeading(h);
      if (!p) continue;
      const k = _norm(p);
      const g = groups.get(k);
      if (!g) groups.set(k, { n: p, count: 1 });
      else {
        g.count++;
        if (p.length < g.n.length) g.n = p;
      }
    }
  }
  return [...groups.values()].sort((a, b) => b.count - a.count).map((g) => g.n);
}

const _entryName = (e) => (e && typeof e === 'object' ? (_str(e.name).trim() || _str(e.label).trim()) : _str(e).trim());

/** The element selector (objects, places, threads), its count and the element cards. */
export function renderElements() {
  const x = _obj(S._lastExtract);
  const groups = [
    ['object', 'Objets & accessoires', _arr(x.objects).map((e) => [_entryName(e), _str(_obj(e).note)])],
    ['place', 'Lieux', _scriptPlaceNames().map((n) => [n, '']).concat(_arr(x.places).map((e) => [_entryName(e), _str(_obj(e).note)]))],
    ['thread', 'Intrigues', _arr(x.threads).map((e) => [_str(_obj(e).label).trim(), _str(_obj(e).note)])],
  ];
  const ents = _obj(S._lastAuditLong && S._lastAuditLong.entities);
  let count = 0;
  let h = '';
  for (const [kind, label, list] of groups) {
    const items = [];
    const byKey = new Map();
    for (const [raw, note] of list) {
      const n = _str(raw).trim();
      if (!n) continue;
      const k = _norm(n);
      const it = byKey.get(k);
      if (it) {
        if (!it.note && note) it.note = note;
        continue;
      }
      const ni = { n, note };
      byKey.set(k, ni);
      items.push(ni);
    }
    if (!items.length) continue;
    count += items.length;
    h += `<optgroup label="${esc(tr(label))}">` + items.map((it) => {
      const done = Object.prototype.hasOwnProperty.call(ents, kind + ':' + it.n) ? '  ✓' : '';
      return `<option value="${esc(kind + '|' + it.n)}"${it.note ? ` title="${esc(it.note)}"` : ''}>${esc(it.n + done)}</option>`;
    }).join('') + '</optgroup>';
  }
  const sel = $('aiElemSel');
  if (sel) {
    const keep = sel.value;
    sel.innerHTML = h || `<option value="">${esc(tr('Aucun élément connu'))}</option>`;
    if (keep) {
      if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
      else sel.selectedIndex = -1;
    } else if (sel.options.length) sel.selectedIndex = 0;
  }
  const c = $('aiElemCount');
  if (c) c.textContent = count ? count + ' ' + tr('éléments') : '';
  const r = $('aiElemResults');
  if (r) {
    r.innerHTML = _auditedCardsHTML(['object', 'place', 'thread'])
      || `<div class="muted">${esc(tr('Aucun élément analysé pour l\'instant. Choisis-en un ci-dessus puis « Analyser cet élément ».'))}</div>`;
  }
}

// ---- Presence map

const _short = (s) => {
  s = _str(s).replace(/\s+/g, ' ').trim();
  return s.length > 10 ? s.slice(0, 9) + '…' : s;
};

/** Cards in rows, the most present names in columns, counted from the live pile. */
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
  const counts = cards.map((c) => {
    const t = _plainText(c);
    return names.map((n) => _countName(t, n));
  });
  const kept = names.map((n, j) => ({ n, j, total: counts.reduce((s, row) => s + row[j], 0) }))
    .filter((x) => x.total > 0).sort((a, b) => b.total - a.total || a.j - b.j).slice(0, 12);
  if (!kept.length) {
    m.innerHTML = `<div class="muted small">${esc(tr('Ces personnages n\'apparaissent dans aucune cartouche (noms non trouvés dans le texte).'))}</div>`;
    return;
  }
  let max = 1;
  for (const row of counts) for (const x of kept) max = Math.max(max, row[x.j]);
  const head = '<tr><th class="aimapcorner"></th>' + kept.map((x) => `<th title="${esc(x.n)}">${esc(_short(x.n))}</th>`).join('') + '</tr>';
  const rows = cards.map((c, i) => {
    const title = _str(c && c.t);
    const lbl = (i + 1) + '· ' + (title.trim() ? _short(title) : '#' + (i + 1));
    const cells = kept.map((x) => {
      const k = counts[i][x.j];
      const bg = k > 0 ? ` style="background:rgba(157, 194, 58, ${(0.18 + 0.82 * k / max).toFixed(2)})"` : '';
      return `<td class="aimapn" title="${esc(x.n + ' · ' + k)}"${bg}>${k || ''}</td>`;
    }).join('');
    return `<tr><td class="aimapcard" data-a="goto" data-arg="${esc(_str(c && c.id))}" title="${esc(title)}">${esc(lbl)}</td>${cells}</tr>`;
  }).join('');
  m.innerHTML = `<div class="aimaptitle"><b>${esc(tr('Carte de présence'))}</b> <span class="muted">— ${esc(tr('cartouches en lignes, personnages en colonnes'))}</span></div>`
    + `<div class="aimapframe"><table class="aimap"><thead>${head}</thead><tbody>${rows}</tbody></table></div>`;
}

export { renderTimeline, _timelineSVG, _timelineData, _idxOfCard } from './timeline.js';
export { exportAuditReport, exportReport } from './report.js';

/** The auditable names. */
export function _longNames() {
  return _allEntityNames();
}

/** The record of `name` under its kind key, else under the plain name, else null. */
export function _longRec(name, kind) {
  const map = S._lastAuditLong && S._lastAuditLong.entities;
  if (!map || typeof map !== 'object') return null;
  const k = (kind || 'character') + ':' + name;
  if (map[k]) return map[k];
  return map[name] || null;
}

/** Rebuilds the character selector (keeping its choice) and its body. */
export function _populateLongSel() {
  const sel = $('aiLongSel');
  if (!sel) return;
  const names = _longNames();
  if (!names.length) {
    sel.innerHTML = `<option value="">${esc(tr('Aucun personnage connu'))}</option>`;
  } else {
    const keep = sel.value;
    sel.innerHTML = names.map((n) => `<option value="${esc(n)}">${esc(n)}${_longRec(n, 'character') ? '  ✓' : ''}</option>`).join('');
    if (keep && names.includes(keep)) sel.value = keep;
  }
  renderLongBody();
}
