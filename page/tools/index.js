// Front door of the tools dock and the resources shop; the dock itself comes with
// this subsystem.
import { S } from '../core/index.js';
import { isCloudFile } from '../cloud/index.js';
import { tr } from '../chrome/index.js';

export function tpTab(name) {}
export function openShop() {}
export function toggleRefs() {}
export function pomoPaint() {}

export function renderRefs() {
  const el = document.getElementById('tp_refs');
  if (el && !(S.CLOUD && isCloudFile(S.PROJ_FILE))) el.textContent = tr('Ouvre un projet cloud pour ajouter des références.');
}

// The work area is the viewport minus the header: tell the style sheet how tall it is.
export function waMeasure() {
  const h = document.querySelector('header');
  if (h) document.documentElement.style.setProperty('--htop', Math.round(h.getBoundingClientRect().height) + 'px');
}
