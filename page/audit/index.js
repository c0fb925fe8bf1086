// Front door of the AI consistency audit. The audit needs a cloud project, and
// cloud mode is not built yet.
import { S, flash } from '../core/index.js';
import { isCloudFile } from '../cloud/index.js';

export function openAudit() {
  if (!S.CLOUD || !isCloudFile(S.PROJ_FILE)) flash('projet cloud requis');
}

export function renderTimeline() {}

// Folds a text for matching: accents gone, lower case.
export function _norm(s) {
  return String(s == null ? '' : s).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}
