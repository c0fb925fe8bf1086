// Front door of the collaboration subsystem: the role on the open project and its rules.
// The boards, invitations and the publisher's views come with that subsystem.
import { S } from '../core/index.js';

const ROLES = ['owner', 'editor', 'viewer'];

export function setRole(r) {
  S.curRole = ROLES.includes(r) ? r : 'owner';
  const b = document.body;
  if (b) {
    for (const x of ROLES) b.classList.remove('role-' + x);
    b.classList.add('role-' + S.curRole);
  }
}

export function canStructure() {
  return !S.RO && S.curRole === 'owner';
}

export function isViewer() {
  return S.curRole === 'viewer';
}

// Signed out there are no publisher notes: the host stays empty.
export function loadEditorNotesForProject(force) {
  const el = document.getElementById('edNotesForCard');
  if (el) el.innerHTML = '';
}

export function renderMyProjects() { /* the collaboration board is not built yet */ }
export function openCollab() {}
export function openBoard() {}
export function openCohorts() {}
export function ecBackToCatalogue() {}
export function roDecorate() { /* the publisher's read-only view is not built yet */ }
