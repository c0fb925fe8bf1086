// The audio player of the dock: a playlist of the writer's own files in memory,
// transport, seek, volume and stereo balance through one Web Audio graph, and two
// visualizers fed by its analyser. Only the volume is stored ("apvol").
// The graph is built once, at the first play or the first opening of the big
// visualizer: from then on the element's sound goes through it, so a suspended
// context is resumed whenever playback starts.
import { S, idbGet, v, $, lsRead } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { dockShow } from './dock.js';
import { toolsState } from './state.js';

const AU = () => $('audio');
const AUDIO_EXT = /\.(mp3|m4a|aac|ogg|oga|wav|flac|opus|webm)$/i;
const VOL_KEY = 'apvol';
const MSG_MS = 2600;
const EMPTY_TITLE = '◄►  pas de piste — charge ta musique';

/** "mm:ss" of a number of seconds, 0 for a missing or negative value. */
export function apFmt(s) {
  const n = Math.max(0, Math.floor(Number(s) || 0));
  return String(Math.floor(n / 60)).padStart(2, '0') + ':' + String(n % 60).padStart(2, '0');
}

/** A file name without its last extension. */
export function trackName(fileName) {
  const n = String(fileName == null ? '' : fileName);
  const i = n.lastIndexOf('.');
  return i >= 0 ? n.slice(0, i) : n;
}

/** The track's address: its object URL, made from its folder handle on first use. */
export async function urlFor(t) {
  if (!t) return '';
  if (t.url) return t.url;
  if (t.handle) {
    const f = await t.handle.getFile();
    t.url = URL.createObjectURL(f);
    return t.url;
  }
  return '';
}

function _play() {
  const au = AU();
  if (!au) return;
  try {
    const p = au.play();
    if (p && typeof p.catch === 'function') p.catch(() => { /* refused: the track stays shown */ });
  } catch (_) { /* refused */ }
}

/** Plays track `i`; while its file is read a later choice wins, so what plays is what shows. */
export async function apPlayIndex(i) {
  if (!Number.isInteger(i) || i < 0 || i >= S.pl.length) return;
  toolsState.apCur = i;
  const seq = ++toolsState.apPlaySeq;
  const t = S.pl[i];
  let url = '';
  try { url = await urlFor(t); } catch (_) { url = ''; }
  if (seq !== toolsState.apPlaySeq) return;
  const au = AU();
  if (!au) return;
  if (url) au.src = url;
  else { au.removeAttribute('src'); au.load(); }
  const title = $('apTitle');
  if (title) title.textContent = (i + 1) + '. ' + t.name;
  renderApList();
  _play();
}

export function apToggle() {
  const au = AU();
  if (toolsState.apCur < 0) {
    if (S.pl.length) apPlayIndex(0);
    return;
  }
  if (!au) return;
  if (au.paused) _play();
  else au.pause();
}

export function apStop() {
  const au = AU();
  if (!au) return;
  au.pause();
  try { au.currentTime = 0; } catch (_) { /* no media yet */ }
}

export function apNext() {
  const n = S.pl.length;
  if (!n) return;
  apPlayIndex(toolsState.apShufOn ? Math.floor(Math.random() * n) : (toolsState.apCur + 1) % n);
}

export function apPrev() {
  const n = S.pl.length;
  if (!n) return;
  apPlayIndex(((toolsState.apCur - 1 + n) % n + n) % n);
}

export function apShuffle() {
  toolsState.apShufOn = !toolsState.apShufOn;
  const b = $('apShufBtn');
  if (b) b.classList.toggle('on', toolsState.apShufOn);
}

export function apRepeat() {
  toolsState.apRepOn = !toolsState.apRepOn;
  const b = $('apRepBtn');
  if (b) b.classList.toggle('on', toolsState.apRepOn);
}

const _known = (d) => Number.isFinite(d) && d > 0;

/** Seeks to v/1000 of the track; nothing while the duration is unknown. */
export function apSeekTo(val) {
  const au = AU();
  if (!au || !_known(au.duration)) return;
  au.currentTime = (Number(val) / 1000) * au.duration;
}

export function apVolume(val) {
  const au = AU();
  const n = Math.min(1, Math.max(0, Number(val)));
  if (au && Number.isFinite(n)) au.volume = n;
  try { localStorage.setItem(VOL_KEY, String(val)); } catch (_) { /* storage full: the slider still holds */ }
}

/** Pan of the graph; before the graph exists the slider keeps the value. */
export function apBalance(val) {
  const n = Number(val);
  if (toolsState.apPan && Number.isFinite(n)) toolsState.apPan.pan.value = Math.min(1, Math.max(-1, n));
}

let _msgTimer = null;
/** Shows a message under the playlist for 2600 ms. */
export function apMsg(m) {
  const el = $('apMsg');
  if (!el) return;
  el.textContent = m;
  clearTimeout(_msgTimer);
  _msgTimer = setTimeout(() => { if (el.textContent === m) el.textContent = ''; }, MSG_MS);
}

export function renderApList() {
  const count = $('apCount');
  if (count) count.textContent = String(S.pl.length);
  const box = $('apList');
  if (!box) return;
  box.textContent = '';
  if (!S.pl.length) {
    const row = document.createElement('div');
    row.className = 'ap-row ap-empty';
    row.textContent = tr('Vide — glisse tes fichiers audio ici, ou clique ＋ Fichiers.');
    box.append(row);
    return;
  }
  const frag = document.createDocumentFragment();
  S.pl.forEach((t, i) => {
    const row = document.createElement('div');
    row.className = 'ap-row' + (i === toolsState.apCur ? ' cur' : '');
    row.dataset.i = String(i);
    const n = document.createElement('span');
    n.className = 'n';
    n.textContent = String(i + 1);
    const name = document.createElement('span');
    name.className = 'nm';
    name.textContent = (i === toolsState.apCur ? '▶ ' : '') + t.name;
    row.append(n, name);
    frag.append(row);
  });
  box.append(frag);
}

function _append(files) {
  for (const f of files) S.pl.push({ name: trackName(f.name), url: URL.createObjectURL(f) });
}

function _afterAdd(msg) {
  apMsg(msg);
  dockShow();
  renderApList();
  if (toolsState.apCur < 0 && S.pl.length) apPlayIndex(0);
}

/** The file chooser's change: every chosen file joins the playlist. */
export function apAddFiles(event) {
  const input = (event && event.target) || $('apFiles');
  const files = input && input.files ? [...input.files] : [];
  if (input) input.value = '';
  _append(files);
  _afterAdd(S.pl.length + ' ' + tr('titres'));
}

const _isAudio = (f) => !!f && ((typeof f.type === 'string' && f.type.startsWith('audio/')) || AUDIO_EXT.test(String(f.name || '')));

/** Dropped files: only audio ones join the playlist. */
export function apAddAudioFiles(files) {
  const kept = [...(files || [])].filter(_isAudio);
  if (!kept.length) {
    apMsg(tr('fichiers audio uniquement'));
    return;
  }
  _append(kept);
  _afterAdd(kept.length + ' ' + tr(kept.length > 1 ? 'ajoutés' : 'ajouté'));
}

/** Replaces the playlist with the audio files of a folder (not its subfolders); plays nothing. */
export async function apLoadDir(handle) {
  const tracks = [];
  for await (const entry of handle.values()) {
    if (entry.kind === 'file' && AUDIO_EXT.test(entry.name)) tracks.push({ name: trackName(entry.name), handle: entry });
  }
  tracks.sort((a, b) => a.name.localeCompare(b.name));
  S.pl = tracks;
  apMsg(tracks.length + ' ' + tr('titres'));
  dockShow();
  renderApList();
}

/** Reloads a remembered music folder whose read permission is already granted. */
export async function apRestoreDir() {
  try {
    const h = await idbGet('musicdir');
    if (!h || typeof h.queryPermission !== 'function') return;
    if ((await h.queryPermission({ mode: 'read' })) !== 'granted') return;
    await apLoadDir(h);
  } catch (_) { /* nothing remembered, or no longer readable */ }
}

// ---- Audio graph and visualizers

/** Builds the graph once: element → panner → analyser → output. */
export function apInitViz() {
  if (toolsState.AC) return;
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    const ac = new Ctx();
    toolsState.AC = ac;
    const ana = ac.createAnalyser();
    ana.fftSize = 64;
    ana.smoothingTimeConstant = 0.72;
    const pan = typeof ac.createStereoPanner === 'function' ? ac.createStereoPanner() : null;
    const src = ac.createMediaElementSource(AU());
    if (pan) { src.connect(pan); pan.connect(ana); } else src.connect(ana);
    ana.connect(ac.destination);
    toolsState.apPan = pan;
    const bal = $('apBalBar');
    if (pan && bal) apBalance(bal.value);
    toolsState.anaL = ana;
    toolsState.freq = new Uint8Array(ana.frequencyBinCount);
    requestAnimationFrame(apMiniDraw);
  } catch (e) {
    console.warn('viz', e);
  }
}

function _resume() {
  if (toolsState.AC && toolsState.AC.state === 'suspended') toolsState.AC.resume().catch(() => {});
}

/** The mini visualizer beside the clock: 16 frequency bars with falling peaks, every frame. */
export function apMiniDraw() {
  requestAnimationFrame(apMiniDraw);
  const cv = $('apViz');
  if (!cv || !toolsState.anaL) return;
  const g = cv.getContext('2d');
  if (!g) return;
  const W = cv.width;
  const H = cv.height;
  toolsState.anaL.getByteFrequencyData(toolsState.freq);
  g.fillStyle = v('--viz-bg');
  g.fillRect(0, 0, W, H);
  const grad = g.createLinearGradient(0, H, 0, 0);
  grad.addColorStop(0, v('--viz-g0'));
  grad.addColorStop(0.5, v('--viz-g1'));
  grad.addColorStop(0.8, v('--viz-g2'));
  grad.addColorStop(1, v('--viz-g3'));
  const peakCol = v('--viz-peak');
  const bw = W / 16;
  for (let i = 0; i < 16; i++) {
    const val = (toolsState.freq[i + 1] || 0) / 255;
    const h = Math.max(1, val * (H - 2));
    const x = i * bw + 0.5;
    g.fillStyle = grad;
    g.fillRect(x, H - h, bw - 1.2, h);
    toolsState.peaks[i] = Math.max(toolsState.peaks[i] - 1.4, h);
    g.fillStyle = peakCol;
    g.fillRect(x, H - Math.min(H, toolsState.peaks[i]) - 1, bw - 1.2, 1);
  }
}

export function apBigToggle() {
  toolsState.bigOn = !toolsState.bigOn;
  const box = $('apBig');
  const btn = $('apBigBtn');
  if (box) box.classList.toggle('show', toolsState.bigOn);
  if (btn) btn.classList.toggle('on', toolsState.bigOn);
  if (!toolsState.bigOn) return;
  apInitViz();
  _resume();
  // After the box has grown to its height.
  setTimeout(() => {
    sizeBig();
    if (toolsState.anaL && !toolsState.wform) toolsState.wform = new Uint8Array(toolsState.anaL.fftSize);
    requestAnimationFrame(bigDraw);
  }, 300);
}

/** Gives the big canvas its displayed size as drawing size, cleared. */
export function sizeBig() {
  const cv = $('apBigCv');
  if (!cv) return;
  const r = cv.getBoundingClientRect();
  cv.width = Math.max(2, Math.round(r.width));
  cv.height = Math.max(2, Math.round(r.height));
  const g = cv.getContext('2d');
  if (!g) return;
  g.fillStyle = v('--viz-big-bg');
  g.fillRect(0, 0, cv.width, cv.height);
}

/** One frame of the big visualizer: the previous frame spirals out under new spokes. */
export function bigDraw() {
  if (!toolsState.bigOn) return;
  requestAnimationFrame(bigDraw);
  const cv = $('apBigCv');
  if (!cv || !cv.width || !cv.height) return;
  const g = cv.getContext('2d');
  if (!g) return;
  const W = cv.width;
  const H = cv.height;
  toolsState.bigT += 1;
  const au = AU();
  const idle = !toolsState.anaL || !au || au.paused;
  if (toolsState.anaL) {
    toolsState.anaL.getByteFrequencyData(toolsState.freq);
    if (toolsState.wform) toolsState.anaL.getByteTimeDomainData(toolsState.wform);
    const f = toolsState.freq;
    toolsState.bass = (f[0] + f[1] + f[2] + f[3]) / 1020;
    let t = 0;
    for (let i = f.length - 6; i < f.length; i++) t += f[i];
    toolsState.treble = t / 1530;
  }
  if (idle) {
    toolsState.bass = 0.10 + 0.06 * Math.sin(0.04 * toolsState.bigT);
    toolsState.treble = 0.08;
  }
  const cx = W / 2;
  const cy = H / 2;
  g.save();
  g.globalAlpha = 0.9;
  g.translate(cx, cy);
  g.rotate(0.004 + 0.02 * toolsState.treble);
  const k = 1.015 + 0.06 * toolsState.bass;
  g.scale(k, k);
  g.translate(-cx, -cy);
  g.drawImage(cv, 0, 0);
  g.restore();
  g.fillStyle = v('--viz-trail');
  g.fillRect(0, 0, W, H);

  const R = Math.min(W, H);
  const N = toolsState.freq ? toolsState.freq.length : 24;
  g.globalCompositeOperation = 'lighter';
  for (let i = 0; i < N; i++) {
    const lv = idle ? 0.13 + 0.13 * Math.sin(0.05 * toolsState.bigT + 0.55 * i) : toolsState.freq[i] / 255;
    const a = (i / N) * Math.PI * 2 + 0.01 * toolsState.bigT;
    const r0 = 0.07 * R;
    const r1 = r0 + 0.46 * R * lv + 0.04 * R;
    const hue = 100 + 70 * lv;
    const cos = Math.cos(a);
    const sin = Math.sin(a);
    g.strokeStyle = 'hsla(' + hue + ',100%,' + (42 + 45 * lv) + '%,0.55)';
    g.lineWidth = 1.4 + 3.2 * lv;
    g.beginPath();
    g.moveTo(cx + cos * r0, cy + sin * r0);
    g.lineTo(cx + cos * r1, cy + sin * r1);
    g.stroke();
    g.fillStyle = 'hsla(' + hue + ',100%,72%,0.85)';
    g.beginPath();
    g.arc(cx + cos * r1, cy + sin * r1, 1.3 + 3 * lv, 0, Math.PI * 2);
    g.fill();
  }
  if (toolsState.wform && !idle) {
    const n = toolsState.wform.length;
    g.beginPath();
    for (let j = 0; j < n; j++) {
      const a = (j / n) * Math.PI * 2;
      const r = 0.30 * R + ((toolsState.wform[j] - 128) / 128) * 0.10 * R;
      const x = cx + Math.cos(a) * r;
      const y = cy + Math.sin(a) * r;
      if (j) g.lineTo(x, y); else g.moveTo(x, y);
    }
    g.closePath();
    g.strokeStyle = v('--viz-wave');
    g.lineWidth = 1.2;
    g.stroke();
  }
  g.globalCompositeOperation = 'source-over';
}

// ---- Wiring, once the markup is there

/** Binds the pane's controls and the element's events; restores the volume. */
export function initPlayer() {
  const au = AU();
  const pane = $('tp_player');
  if (!au || !pane) return;
  let vol = 0.8;
  const s = lsRead(VOL_KEY);
  if (s != null && s !== '' && Number.isFinite(Number(s))) vol = Math.min(1, Math.max(0, Number(s)));
  au.volume = vol;
  const volBar = $('apVolBar');
  if (volBar) volBar.value = String(vol);

  au.addEventListener('timeupdate', () => {
    const bar = $('apSeekBar');
    if (bar && _known(au.duration)) bar.value = String(Math.round((au.currentTime / au.duration) * 1000));
    const t = $('apTime');
    if (t) t.textContent = apFmt(au.currentTime);
  });
  au.addEventListener('loadedmetadata', () => {
    const r = $('apRate');
    if (r) r.textContent = (_known(au.duration) ? apFmt(au.duration) : '--:--') + ' · 44 kHz · stereo';
  });
  au.addEventListener('ended', () => {
    if (toolsState.apRepOn) apPlayIndex(toolsState.apCur);
    else apNext();
  });
  au.addEventListener('play', () => {
    const b = $('apPlayBtn');
    if (b) b.textContent = '⏸';
    const m = $('apMarquee');
    if (m) m.classList.remove('paused');
    apInitViz();
    _resume();
  });
  au.addEventListener('pause', () => {
    const b = $('apPlayBtn');
    if (b) b.textContent = '▶';
    const m = $('apMarquee');
    if (m) m.classList.add('paused');
  });

  const acts = {
    apPrev, apToggle, apStop, apNext, apShuffle, apRepeat, apBigToggle,
    apPick: () => { const f = $('apFiles'); if (f) f.click(); },
  };
  pane.addEventListener('click', (e) => {
    const b = e.target.closest('[data-ap]');
    if (b && acts[b.dataset.ap]) { acts[b.dataset.ap](); return; }
    const row = e.target.closest('.ap-row[data-i]');
    if (row) apPlayIndex(Number(row.dataset.i));
  });
  pane.addEventListener('input', (e) => {
    const t = e.target;
    if (t.id === 'apSeekBar') apSeekTo(t.value);
    else if (t.id === 'apVolBar') apVolume(t.value);
    else if (t.id === 'apBalBar') apBalance(t.value);
  });
  const files = $('apFiles');
  if (files) files.addEventListener('change', apAddFiles);
  window.addEventListener('resize', () => { if (toolsState.bigOn) sizeBig(); });

  const title = $('apTitle');
  if (title && toolsState.apCur < 0) title.textContent = tr(EMPTY_TITLE);
  renderApList();
  apRestoreDir();
}
