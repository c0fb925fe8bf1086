// Reaching a card of one of the account's projects from outside the pile (a row of the
// bell, a conflict notice): the project is opened first when another one is.
import { S, flash, switchProject, selectCardById, curCloudId } from '../core/index.js';

const OPEN_WAIT_MS = 20000; // longest wait for a project a jump switches to

const _same = (a, b) => a != null && b != null && String(a) === String(b);

/** The account's project list holds `pid`. */
export const inList = (pid) => (S.CLOUDPROJ || []).some((e) => e && _same(e.id, pid));
/** `pid` is the open cloud project. */
export const isOpen = (pid) => S.CLOUD && _same(curCloudId(), pid);

/**
 * Switches to a cloud project and waits for its load to end; false when another
 * opening overtook it or it took too long.
 */
export function openAndWait(pid) {
  const key = 'cloud:' + pid;
  switchProject(key);
  const until = Date.now() + OPEN_WAIT_MS;
  return new Promise((resolve) => {
    const look = () => {
      if (S.PROJ_FILE !== key) { resolve(false); return; }
      if (S.loadedKey === key) { resolve(true); return; }
      if (Date.now() > until) { resolve(false); return; }
      setTimeout(look, 25);
    };
    setTimeout(look, 0);
  });
}

/** Selects card `cid` of project `pid`, opening the project first; "projet introuvable" when it is not the account's. */
export async function jumpToCard(pid, cid) {
  if (pid == null || pid === '') return;
  if (isOpen(pid)) { selectCardById(cid); return; }
  if (!inList(pid)) { flash('projet introuvable'); return; }
  if (await openAndWait(pid)) selectCardById(cid);
}
