// Card locks, presence and roster. Until they are built a cloud project holds no
// lock and shows no roster; the editor's read-only rule is already complete.
import { S } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { isCloudFile } from './keys.js';

export async function releaseLock(cardId) {}
export function stopHeartbeat() {}
export function startLocksPoll() {}
export function pullLocks() {}
export async function lockOnOpen(prevId, nextId) { applyEditorLockUI(); }
export function renderLockBadges() {}

export function loadRoster() {
  S.PROJ_MEMBERS = [];
  S.PRESENT = new Set();
  const el = typeof document !== 'undefined' && document.getElementById('collabRoster');
  if (el) el.style.display = 'none';
}

// Why the open card may not be edited, or '' when it may. Translated piece by piece:
// the holder's address sits inside the sentence.
export function _lockReason() {
  if (S.curRole === 'viewer') return tr('👁 Lecture seule — rôle observateur');
  if (S.CLOUD && isCloudFile(S.PROJ_FILE) && S.offline) return tr('⚠ Hors-ligne — projet partagé en lecture seule');
  const card = S.beats[S.sel];
  const lk = card && S.LOCKS[card.id];
  if (lk && S.myLockCard !== card.id) return '✍ ' + (lk.email || tr("quelqu'un")) + tr(' édite cette cartouche');
  return '';
}

export function applyEditorLockUI() {
  const pane = document.getElementById('editor');
  if (!pane || S.sel == null || !S.beats[S.sel]) return;
  const why = _lockReason();
  for (const id of ['e_t', 'e_x', 'e_p', 'e_s']) {
    const f = document.getElementById(id);
    if (f) f.disabled = !!why;
  }
  const full = document.getElementById('e_full');
  if (full) full.contentEditable = why ? 'false' : 'true';
  for (const el of pane.querySelectorAll('.vtools, .histbox')) el.style.display = why ? 'none' : '';
  let ban = pane.querySelector('.eh.roBanner');
  if (!why) { if (ban) ban.remove(); return; }
  if (!ban) {
    ban = document.createElement('div');
    ban.className = 'eh roBanner';
    ban.style.color = 'var(--warn, #e0a040)';
    const h = pane.querySelector('h1, h2, h3, h4, h5, h6');
    if (h) h.after(ban); else pane.prepend(ban);
  }
  ban.textContent = why;
}
