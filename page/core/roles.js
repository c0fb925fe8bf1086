// The role on the open project and the two checks the rest of the page asks. The
// owner may change everything; an editor writes the cards' content but not the
// structure; a viewer only reads. The publisher's read-only view (`RO`) closes the
// structure whatever the role.
import { S } from './state.js';
import { emit } from './hooks.js';

export const ROLES = ['owner', 'editor', 'viewer'];

/** Applies a role (an unknown one counts as owner) and its body class. */
export function setRole(r) {
  S.curRole = ROLES.includes(r) ? r : 'owner';
  const b = typeof document !== 'undefined' ? document.body : null;
  if (b) {
    for (const x of ROLES) b.classList.remove('role-' + x);
    b.classList.add('role-' + S.curRole);
  }
  emit('role:changed', S.curRole);
}

/** Order, sections, adding, splitting and deleting cards: the owner's, outside the read-only view. */
export function canStructure() {
  return !S.RO && S.curRole === 'owner';
}

export function isViewer() {
  return S.curRole === 'viewer';
}
