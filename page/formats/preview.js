// Book preview: the selected card or the whole pile laid out on one long sheet of a
// print trim width, a thin line at every trim height, and the page count those lines
// give. The text is not cut into pages: the estimate is the sheet's height in trims.
import { S, esc, flash, groupLabel, $, lsRead } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { fmtBody, plainLine } from './reading.js';

/** Trim sizes in CSS pixels (96 to the inch), in the order the select offers them. */
export const TRIMS = {
  '5x8': { w: 480, h: 768, label: 'Poche 5×8″' },
  '5.25x8': { w: 504, h: 768, label: '5,25×8″' },
  '5.5x8.5': { w: 528, h: 816, label: '5,5×8,5″' },
  '6x9': { w: 576, h: 864, label: 'Grand 6×9″' },
};
/** Margin inside the page on every side, in pixels (0.5625 in). */
export const PREV_MARGIN = 54;

const TRIM_KEY = 'zemq:prevtrim';
const DEFAULT_TRIM = '5x8';
const _isTrim = (k) => typeof k === 'string' && Object.prototype.hasOwnProperty.call(TRIMS, k);

let _wired = false;
function _wire() {
  const modal = $('previewModal');
  const trim = $('prevTrim');
  if (_wired || !modal || !trim) return;
  _wired = true;
  trim.innerHTML = Object.entries(TRIMS)
    .map(([k, t]) => '<option value="' + esc(k) + '">' + esc(tr(t.label)) + '</option>').join('');
  modal.addEventListener('click', (e) => { if (e.target.closest('[data-act="close"]')) closePreview(); });
  modal.addEventListener('change', (e) => { if (e.target.closest('#prevScope, #prevTrim')) renderPreview(); });
}

/** Opens the preview of the selected card; tells the writer to select one when none is. */
export function openPreview() {
  if (S.sel == null || !S.beats[S.sel]) { flash('sélectionne une cartouche'); return; }
  const modal = $('previewModal');
  if (!modal) return;
  _wire();
  const k = lsRead(TRIM_KEY);
  if (_isTrim(k)) $('prevTrim').value = k;
  modal.classList.add('show');
  renderPreview();
}

/** Hides the preview. */
export function closePreview() {
  const modal = $('previewModal');
  if (modal) modal.classList.remove('show');
}

function _markup(scope) {
  if (scope === 'book') {
    let h = '';
    let prev = null;
    S.beats.forEach((c, i) => {
      if (!c) return;
      if (i === 0 || c.p !== prev) h += '<p class="sec">' + esc(plainLine(groupLabel() + ' ' + c.p)) + '</p>';
      prev = c.p;
      h += '<h1>' + esc(plainLine(c.t)) + '</h1>' + fmtBody(c.full);
    });
    return h;
  }
  const card = S.sel != null ? S.beats[S.sel] : null;
  return card ? '<h1>' + esc(plainLine(card.t)) + '</h1>' + fmtBody(card.full) : '';
}

/** Rebuilds the preview from the pile as it is now, at the chosen scope and trim. */
export function renderPreview() {
  const body = $('previewBody');
  if (!body) return;
  const scopeEl = $('prevScope'), trimEl = $('prevTrim');
  const scope = (scopeEl && scopeEl.value) || 'card';
  const key = _isTrim(trimEl && trimEl.value) ? trimEl.value : DEFAULT_TRIM;
  try { localStorage.setItem(TRIM_KEY, key); } catch (_) { /* remembered for this opening only */ }
  const size = TRIMS[key];

  const card = S.sel != null ? S.beats[S.sel] : null;
  const title = $('previewTitle');
  if (title) title.textContent = tr('Aperçu livre') + ' — ' + (scope === 'book' ? tr('tout le livre') : plainLine(card && card.t));

  body.className = 'fmtbody' + (S.CUR_TYPE === 'scenario' ? ' is-sp' : '');
  body.style.width = size.w + 'px';
  body.style.minHeight = size.h + 'px';
  body.style.setProperty('--trimh', size.h + 'px');
  body.innerHTML = _markup(scope) || '<p class="sec">' + esc(tr('rien à afficher')) + '</p>';

  // Half a page or more past the last line counts as one more page.
  const pages = Math.max(1, Math.round(body.getBoundingClientRect().height / size.h));
  const out = $('prevPages');
  if (out) out.textContent = '≈ ' + pages + ' ' + tr('page(s)') + ' · ' + key.replace('x', '×') + '″';
}
