// The sync engine's lasting notices: a refused push and a conflict stay on screen until
// dealt with: a toast that fades in two seconds is not how anyone should learn that the
// service kept another text.
import { S, flash, openHist, histFmt, curCloudId } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { jumpToCard } from './jump.js';

function _bar(id) {
  if (typeof document === 'undefined') return null;
  let el = document.getElementById(id);
  if (!el) {
    el = document.createElement('div');
    el.id = id;
    el.className = 'sync-notice';
    el.setAttribute('role', 'alert');
    el.setAttribute('translate', 'no');
    el.hidden = true;
    const after = document.getElementById('folderWarn') || document.getElementById('storeWarn');
    if (after) after.after(el);
    else (document.getElementById('top') || document.body).append(el);
  }
  return el;
}

const _refusals = new Map(); // cloud id -> text

/** Whether the service refused the push of `id` (said on screen until one lands). */
export const isRefused = (id) => _refusals.has(String(id));

function _projName(id) {
  const e = (S.CLOUDPROJ || []).find((x) => x && String(x.id) === String(id));
  return e && e.nom ? String(e.nom) : '';
}

/** Says on screen, until a push of `id` lands, that the service refused it (`e`: its answer). */
export function refused(id, e) {
  const d = (e && e.data) || {};
  const name = _projName(id);
  let text;
  if (e.status === 403 && d.code === 'not_member') {
    text = tr('Tu ne fais plus partie de ce projet') + (name ? ' « ' + name + ' »' : '') + ' : '
      + tr(d.kept ? 'tes derniers textes y sont gardés comme versions de ses cartouches.' : 'le service refuse tes modifications ; elles restent conservées sur cet ordinateur.');
  } else {
    let why;
    if (e.status === 413 || d.code === 'too_large') why = tr('projet trop volumineux pour le service') + (d.detail ? ' (' + d.detail + ')' : '');
    else why = (d.error ? String(d.error) : 'HTTP ' + e.status) + (d.detail ? ' — ' + d.detail : '');
    text = tr('Le service refuse d’enregistrer ce projet') + (name ? ' « ' + name + ' »' : '') + ' : ' + why + '. '
      + tr('Ton travail est conservé sur cet ordinateur, rien n’est perdu ; il sera renvoyé à chaque modification.');
  }
  _refusals.set(String(id), '⚠ ' + text);
  _drawRefusals();
}

/** A push of `id` landed: its refusal goes. */
export function refusalClear(id) {
  if (_refusals.delete(String(id))) _drawRefusals();
}

function _drawRefusals() {
  const el = _bar('syncWarn');
  if (!el) return;
  el.textContent = [..._refusals.values()].join('\n');
  el.hidden = !_refusals.size;
}

const _conflicts = []; // {key, text, pid, cid}
const _dismissed = new Set(); // keys of the notices closed by their reader
function _when(at) {
  const ms = typeof at === 'number' ? at : Date.parse(at);
  return Number.isFinite(ms) ? histFmt(ms) : '';
}

// A value set aside, quoted in the notice that tells of it: nothing else shows it.
function _quotedValue(v) {
  if (v === undefined || v === null) return '';
  return ' « ' + (typeof v === 'string' ? v : JSON.stringify(v)) + ' »';
}

/**
 * The lasting notice of one conflict: `c` as a push answer gives it (`outcome` from the
 * pusher's side), a bell notification's fields (`mine`, what became of the reader's own
 * text), or a card deleted elsewhere that this page had written in (`outcome` "deleted").
 */
export function conflictNotice(c, pid = curCloudId(), fromBell = false) {
  if (!c || typeof c !== 'object') return;
  const other = c.other && typeof c.other === 'object' ? c.other : { by: c.by, at: c.at, self: c.self };
  const cid = c.id != null ? c.id : c.card_id;
  const key = [pid, cid, c.field || '', c.version_ts || other.at || '', c.outcome || c.mine || ''].join('|');
  if (_dismissed.has(key) || _conflicts.some((x) => x.key === key)) return;
  const title = c.title ? String(c.title) : tr('sans titre');
  const by = other.self === true ? tr('ton autre page') : other.by ? String(other.by) : tr('un co-auteur');
  const when = _when(other.at);
  const card = (c.part || 'json_data') === 'json_data';
  const outcome = fromBell ? c.mine : c.outcome;
  let text;
  if (outcome === 'deleted') {
    text = '⚠ « ' + title + ' » ' + tr('a été supprimée par un co-auteur pendant que tu l’écrivais : ton texte est gardé sur cette page et renvoyé au service.');
  } else if (outcome === 'restored' && !fromBell) {
    text = '⚠ « ' + title + ' » ' + tr('avait été supprimée par') + ' ' + by + ' ' + tr('pendant que tu l’écrivais : elle revient avec ton texte, et son auteur en est prévenu.');
  } else if (outcome === 'restored') {
    text = '⚠ « ' + title + ' » ' + tr('que tu avais supprimée revient :') + ' ' + by + ' ' + tr('y écrivait, et son texte y est gardé.');
  } else if (outcome === 'former_kept') {
    text = '⚠ ' + by + ' ' + tr('retiré du projet, a envoyé ses derniers textes : ils sont gardés dans l’historique des cartouches, marqués « copie en conflit ».');
  } else {
    text = '⚠ ' + tr('Conflit sur') + ' « ' + title + ' » ' + tr('avec') + ' ' + by + (when ? ' (' + when + ')' : '') + ' : ';
    const mineLost = fromBell ? outcome === 'yours_in_history' : outcome === 'kept_stored';
    if (fromBell && outcome !== 'yours_in_history' && outcome !== 'yours_kept') {
      text += tr('les deux textes sont gardés : l’autre est dans l’historique de la cartouche, marqué « copie en conflit ».');
    } else if (!card) {
      if (fromBell && mineLost) text += tr('sa valeur a pris la place de la tienne, que le service a mise de côté.');
      else text += tr(mineLost ? 'sa valeur est gardée, la tienne a été mise de côté par le service.' : 'ta valeur est gardée, la sienne a été mise de côté par le service.');
      if (c.set_aside !== undefined) text += ' ' + tr(mineLost ? 'Ta valeur :' : 'Sa valeur :') + _quotedValue(c.set_aside);
    } else if (fromBell && mineLost) {
      text += tr('son texte a pris la place du tien ; le tien est dans l’historique de la cartouche, marqué « copie en conflit ».');
    } else {
      text += tr(mineLost ? 'son texte est gardé ; le tien est dans l’historique de la cartouche, marqué « copie en conflit ».' : 'ton texte est gardé ; le sien est dans l’historique de la cartouche, marqué « copie en conflit ».');
    }
  }
  _conflicts.push({ key, text, pid, cid: card && cid ? cid : null });
  _drawConflicts();
}

function _drawConflicts() {
  const el = _bar('syncConflict');
  if (!el) return;
  el.textContent = '';
  for (const c of _conflicts) {
    const row = document.createElement('div');
    row.className = 'sync-row';
    const t = document.createElement('span');
    t.textContent = c.text;
    row.append(t);
    if (c.cid != null) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'sync-hist';
      b.textContent = tr("📜 Voir l'historique");
      b.addEventListener('click', () => { _showHistory(c.pid, c.cid).catch((e) => console.warn('[sync]', e)); });
      row.append(b);
    }
    const x = document.createElement('button');
    x.type = 'button';
    x.className = 'sync-close';
    x.textContent = '×';
    x.title = tr('Fermer');
    x.addEventListener('click', () => {
      _dismissed.add(c.key);
      _conflicts.splice(_conflicts.indexOf(c), 1);
      _drawConflicts();
    });
    row.append(x);
    el.append(row);
  }
  el.hidden = !_conflicts.length;
}

async function _showHistory(pid, cid) {
  if (String(curCloudId()) !== String(pid)) {
    await jumpToCard(pid, cid);
    if (String(curCloudId()) !== String(pid)) return;
  }
  const i = S.beats.findIndex((c) => c && String(c.id) === String(cid));
  if (i < 0) { flash('cartouche introuvable'); return; }
  openHist(i);
}
