// Stand-ins for the cloud operations still to come (projects and sync,
// support, invitations, account data): each behaves as the page does without them,
// so a signed-in page keeps its local project and nothing is owed.
import { S, flash, alertT } from '../core/index.js';

export function syncSchedule() { /* no sync engine: nothing is owed */ }
export function syncPushCurrent() { /* nothing to push */ }
export async function syncPull() { /* no list to pull */ }
export async function syncFlush() { /* nothing to push */ }

export async function cloudOpen(id) { /* reached only from cloud projects */ }
export async function cloudNew(name, type, silent, meta) {
  flash('création impossible (hors-ligne ?)');
}
export async function ensureFirstProject() { /* comes with the cloud projects */ }
export function openSupport() { /* the support form comes later */ }
export function showInviteWelcome(token) { /* invitations come later */ }

export function exportMyData() {
  if (!S.CLOUD) alertT('Connexion requise.');
}
export function deleteAccount() {
  if (!S.CLOUD) alertT('Connexion requise.');
}
