// Page entry and composition root. Module scripts run once the document is parsed, so
// the whole markup is there when the start-up sequence begins.
//
// The core (page/core) and the chrome (page/chrome) import no feature. Each feature
// plugs in through page/core/hooks.js: it listens to the core's moments, fills its
// slots, answers its questions; `install()` in its install.js says where. The features
// are installed here in this order, which is the order the listeners of one moment run
// in; each install.js also lists the commands its controls call by name ("area.fn"),
// and those lists make the table the controls' names are looked up in. Then the
// start-up sequence below runs, step by step.
import {
  startPage, pageGlobals, bindHeader, quietServedErrors, bootProjects, trackHeader, followLanguage, workspaceReady,
} from './core/lifecycle.js';
import { saveInit, storageMigrate } from './core/storage.js';
import { initKit } from './core/kit.js';
import { render, pileInit } from './core/pile.js';
import { editor } from './core/editor.js';
import { fsUI } from './core/linkedfile.js';
import { initLang, applyLang } from './core/lang.js';
import { contribute, action, emit } from './core/hooks.js';
import { commands as coreCommands } from './core/install.js';
import * as chrome from './chrome/install.js';
import * as store from './store/install.js';
import * as sheets from './sheets/install.js';
import * as formats from './formats/install.js';
import * as planning from './planning/install.js';
import * as cloud from './cloud/install.js';
import * as collab from './collab/install.js';
import * as audit from './audit/install.js';
import * as tools from './tools/install.js';
import * as mobile from './mobile/install.js';

// The features, in the order they plug in:
//   chrome    first: its palette is on before anything else draws.
//   store     before cloud: on a change the folder write is scheduled before the push,
//             and at start the folder relink starts before the e-mail links are read.
const FEATURES = [chrome, store, sheets, formats, planning, cloud, collab, audit, tools, mobile];

/** Puts a list of { "area.fn": fn } into the actions slot, one entry per area. */
function addCommands(commands = {}) {
  const areas = new Map();
  for (const [spec, fn] of Object.entries(commands)) {
    const [area, name] = spec.split('.');
    if (!areas.has(area)) areas.set(area, {});
    areas.get(area)[name] = fn;
  }
  for (const [area, fns] of areas) contribute('actions', { area, fns });
}

let _installed = false;

/** Installs every feature once, in the written order, and lists every command the controls call. */
export function installFeatures() {
  if (_installed) return;
  _installed = true;
  addCommands(coreCommands);
  for (const feature of FEATURES) {
    feature.install();
    addCommands(feature.commands);
  }
}

// Every command the header names is one an install.js lists: a misspelt one stops the
// page here, before anything else runs.
function checkHeaderActions() {
  for (const el of document.querySelectorAll('#top [data-act], #top [data-change]')) {
    const spec = el.dataset.change || el.dataset.act;
    if (!spec.startsWith('#')) action(spec);
  }
}

// The start-up sequence: [the name a failing step is reported under, the step]. A step
// that throws does not stop the ones after it.
const START = [
  ['globales', pageGlobals],
  ['stockage', saveInit],
  ['migration', storageMigrate],
  ['langue', initLang],
  ['kit', initKit],
  ['cartouches', pileInit],
  ['entête', bindHeader],
  ['erreurs servies', quietServedErrors],
  ['liste', render],
  ['éditeur', editor],
  ['fichier lié', fsUI],
  // palette and theme (chrome), dock on the timer (tools), search field (planning),
  // sync handlers (cloud), timeline on resize (audit)
  ['page:start', () => emit('page:start')],
  ['projets locaux', bootProjects],
  ['entête', trackHeader],
  ['langue', followLanguage],
  ['traduction', () => applyLang(document.body)],
  // touch shell (mobile)
  ['page:translated', () => emit('page:translated')],
  // folder relink (store), stored session and e-mail links (cloud)
  ['page:started', () => emit('page:started')],
  ['espace de travail', workspaceReady],
];

performance.mark('vellora:script');

installFeatures();
checkHeaderActions();
startPage(START);
