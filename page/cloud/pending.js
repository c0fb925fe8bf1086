// Stand-ins for the cloud operations still to come (support, invitations,
// account data): each behaves as the page does without them,
// so a signed-in page keeps its local project and nothing is owed.
import { S, alertT } from '../core/index.js';

export function openSupport() { /* the support form comes later */ }
export function showInviteWelcome(token) { /* invitations come later */ }

export function exportMyData() {
  if (!S.CLOUD) alertT('Connexion requise.');
}
export function deleteAccount() {
  if (!S.CLOUD) alertT('Connexion requise.');
}
