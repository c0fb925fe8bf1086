// Front door of the planning views: montages, the mind map's draft state and the
// header statistics. The montage track, the mind-map stage, statistics and search
// come with this subsystem; until then their views never open.
import { S } from '../core/index.js';
import { isCloudFile, syncSchedule } from '../cloud/index.js';
import { isScript } from '../formats/index.js';

const _key = () => S.PROJ_FILE || 'default';

// Montages reach the folder file with the next card write.
export function montagesSave() {
  if (!isCloudFile(S.PROJ_FILE)) {
    try { localStorage.setItem('zemq:montages:' + _key(), JSON.stringify(S.MONTAGES)); } catch (_) { /* storage full or closed */ }
  }
  syncSchedule();
}

export function montagesLoad() {
  if (isCloudFile(S.PROJ_FILE)) {
    if (!Array.isArray(S.MONTAGES)) S.MONTAGES = [];
    return;
  }
  let list = [];
  try {
    const v = JSON.parse(localStorage.getItem('zemq:montages:' + _key()) || 'null');
    if (Array.isArray(v)) list = v;
  } catch (_) { /* unreadable: an empty list */ }
  S.MONTAGES = list;
}

export function montageShouldAutoOpen() {
  if (!isScript()) return false;
  try { if (localStorage.getItem('zemq:mtprimary:' + _key()) === '0') return false; } catch (_) { /* unreadable: default */ }
  return true;
}

export function refreshMapBtn() {
  const mm = S.PROJ_META && S.PROJ_META.mindmap;
  const b = document.body;
  const draft = !!mm && !mm.deployed && S.curRole === 'owner' && !!b && !b.classList.contains('editor-account');
  if (b) b.classList.toggle('mm-draft', draft);
  const btn = document.getElementById('mapBtn');
  if (btn) btn.style.display = draft ? '' : 'none';
}

export function openMontage() {}
export function mmStartNew() {}
export function openMindmap() {}
export function _mtEditRefresh() {}
export function _mtLiveSync() {}
export function _mtMarkup() { return ''; }
export function _mtWire() {}
export function renderStatStrip() {}
export function renderMtVersList() {}
export function renderMontage(fit) {}
export function renderStats() {}
