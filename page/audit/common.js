// What the audit's parts share: the open cloud project, the header button and the
// service status behind it, whether the pane is open, and the date form of results.
import { S, curCloudId, api, $ } from '../core/index.js';
import { auditState } from './state.js';

export const _btnLabel = '✨ Audit IA -alpha';
export const _btnTip = 'Audit de cohérence par IA (version alpha) : contradictions, présence, intentions non abouties, chronologie';

// The open cloud project's id, or null outside cloud mode.
export function _openPid() {
  if (!S.CLOUD) return null;
  const id = curCloudId();
  return id == null || id === '' ? null : String(id);
}

/** Asks whether the service offers the audit, then shows or hides the button. */
export async function aiStatus() {
  if (!S.CLOUD) {
    auditState._aiEnabled = false;
    renderAiBtn();
    return;
  }
  try {
    const j = await api('GET', '/ai/status');
    auditState._aiEnabled = !!(j && j.enabled === true);
  } catch {
    auditState._aiEnabled = false;
  }
  renderAiBtn();
}

/** Shown for the owner of an open cloud project, when offered, on an author account. */
export function renderAiBtn() {
  const b = $('aiBtn');
  if (!b) return;
  if (!b.dataset.ready) {
    b.dataset.ready = '1';
    b.classList.add('link');
    if (!b.title) b.title = _btnTip;
  }
  const show = !!auditState._aiEnabled && !!_openPid() && S.curRole === 'owner' && !document.body.classList.contains('editor-account');
  // Its place in the header is kept while it is hidden: nothing moves when it shows.
  b.classList.toggle('shown', show);
}

/** True exactly while the pane is open. */
export function _auditModalOpen() {
  return document.body.classList.contains('audit-on');
}

/** A date value in the web view's local date-and-time form ("" when it cannot be read). */
export function _auditDate(v) {
  try {
    if (v == null || v === '') return '';
    const d = new Date(v);
    if (Number.isNaN(d.getTime())) return '';
    return d.toLocaleString();
  } catch {
    return '';
  }
}
