// The linked JSON file: a write-through copy of the pile into a file the user picks.
// Its bar is hidden and nothing reveals it, so `fileHandle` stays null in practice.
// Each change of a project that is not a cloud one queues a write.
import { S } from './state.js';
import { normCard, isCloudFile } from './model.js';
import { flash, alertT, confirmT } from './kit.js';
import { projSave, idbGet, idbSet } from './storage.js';
import { replacePile } from './replace.js';
import { on } from './hooks.js';

/** The web view offers both File System Access pickers (fixed at load). */
export const FS = typeof window !== 'undefined'
  && typeof window.showSaveFilePicker === 'function'
  && typeof window.showOpenFilePicker === 'function';

const JSON_TYPE = [{ description: 'JSON', accept: { 'application/json': ['.json'] } }];
let _writeTimer = null;

/** Fills the hidden bar of the linked file. */
export function fsUI() {
  const bar = document.getElementById('fsbar');
  if (!bar) return;
  bar.textContent = '';
  const btn = (label, fn) => {
    const b = document.createElement('button');
    b.className = 'btn';
    b.innerHTML = label;
    b.addEventListener('click', fn);
    return b;
  };
  if (!FS) {
    const chip = document.createElement('span');
    chip.className = 'chip';
    chip.innerHTML = 'Auto-save fichier indispo → <b>Exporter .json</b>';
    bar.append(chip);
    return;
  }
  if (S.fileHandle) {
    const chip = document.createElement('span');
    chip.className = 'chip';
    const b = document.createElement('b');
    b.textContent = S.fileHandle.name || '';
    chip.append('🔗 lié : ', b);
    bar.append(chip, btn('×', unlink));
    return;
  }
  bar.append(btn('Créer &amp; lier .json', createLink), btn('Ouvrir &amp; lier .json', openLink));
  idbGet('handle').then((h) => {
    if (!h || S.fileHandle) return;
    const b = btn('', reconnect);
    b.textContent = '↻ Reconnecter «' + (h.name || '') + '»';
    bar.append(b);
  }, () => {});
}

export function queueWrite() {
  if (!S.fileHandle) return;
  clearTimeout(_writeTimer);
  _writeTimer = setTimeout(writeFile, 500);
}

export async function writeFile() {
  const h = S.fileHandle;
  if (!h) return;
  try {
    if ((await h.queryPermission({ mode: 'readwrite' })) !== 'granted') return;
    const w = await h.createWritable();
    await w.write(JSON.stringify(S.beats, null, 2));
    await w.close();
    flash('fichier ✓');
  } catch (e) {
    console.warn('[fichier lié] écriture échouée', e);
  }
}

export async function ensureRW(h) {
  if ((await h.queryPermission({ mode: 'readwrite' })) === 'granted') return true;
  return (await h.requestPermission({ mode: 'readwrite' })) === 'granted';
}

const _cancelled = (e) => e && e.name === 'AbortError';

export async function createLink() {
  try {
    const h = await window.showSaveFilePicker({ suggestedName: 'nouveau-projet.json', types: JSON_TYPE });
    if (!(await ensureRW(h))) return;
    S.fileHandle = h;
    await idbSet('handle', h);
    await writeFile();
    fsUI();
  } catch (e) {
    if (!_cancelled(e)) alertT('Erreur : ' + (e && e.message));
  }
}

export async function openLink() {
  try {
    const [h] = await window.showOpenFilePicker({ types: JSON_TYPE });
    if (!(await ensureRW(h))) return;
    let data = null;
    try { data = JSON.parse(await (await h.getFile()).text()); } catch (_) { data = null; }
    if (Array.isArray(data) && data.length && (await confirmT('Charger ce fichier ? (remplace la liste actuelle)'))) {
      replacePile(data.map(normCard));
    }
    S.fileHandle = h;
    await idbSet('handle', h);
    projSave();
    await writeFile();
    fsUI();
  } catch (e) {
    if (!_cancelled(e)) alertT('Erreur : ' + (e && e.message));
  }
}

export async function reconnect() {
  try {
    const h = await idbGet('handle');
    if (!h || !(await ensureRW(h))) return;
    S.fileHandle = h;
    await writeFile();
    fsUI();
  } catch (e) {
    console.warn('[fichier lié] reconnexion échouée', e);
  }
}

export async function unlink() {
  S.fileHandle = null;
  try { await idbSet('handle', null); } catch (e) { console.warn('[fichier lié]', e); }
  fsUI();
}

on('project:changed', () => { if (!isCloudFile(S.PROJ_FILE)) queueWrite(); });
