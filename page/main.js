// Page entry and composition root. Module scripts run once the document is parsed, so
// the whole markup is there when the start-up sequence begins.
//
// The core (page/core) and the chrome (page/chrome) import no feature. Each feature
// plugs in through page/core/hooks.js: it listens to the core's moments, fills its
// slots, answers its questions; `install()` in its install.js says where. The features
// are installed here in this order, which is the order the listeners of one moment run
// in; every front door also lists its commands for the controls that name them. Then
// the start-up sequence below runs, step by step.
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
import * as projects from './core/projects.js';
import * as jsonio from './core/jsonio.js';
import * as chrome from './chrome/index.js';
import * as store from './store/index.js';
import * as sheets from './sheets/index.js';
import * as formats from './formats/index.js';
import * as planning from './planning/index.js';
import * as cloud from './cloud/index.js';
import * as collab from './collab/index.js';
import * as audit from './audit/index.js';
import * as tools from './tools/index.js';
import * as mobile from './mobile/index.js';
import { install as installChrome } from './chrome/install.js';
import { install as installStore } from './store/install.js';
import { install as installSheets } from './sheets/install.js';
import { install as installFormats } from './formats/install.js';
import { install as installPlanning } from './planning/install.js';
import { install as installCloud } from './cloud/install.js';
import { install as installCollab } from './collab/install.js';
import { install as installAudit } from './audit/install.js';
import { install as installTools } from './tools/install.js';
import { install as installMobile } from './mobile/install.js';

// [area of the header's data-act, front door, where it plugs in]
//   chrome    first: its palette is on before anything else draws.
//   store     before cloud: on a change the folder write is scheduled before the push,
//             and at start the folder relink starts before the e-mail links are read.
const FEATURES = [
  ['chrome', chrome, installChrome],
  ['store', store, installStore],
  ['sheets', sheets, installSheets],
  ['formats', formats, installFormats],
  ['planning', planning, installPlanning],
  ['cloud', cloud, installCloud],
  ['collab', collab, installCollab],
  ['audit', audit, installAudit],
  ['tools', tools, installTools],
  ['mobile', mobile, installMobile],
];

let _installed = false;

/** Installs every feature once, in the written order, and lists the commands of every front door. */
export function installFeatures() {
  if (_installed) return;
  _installed = true;
  contribute('actions', { area: 'projects', fns: projects });
  contribute('actions', { area: 'jsonio', fns: jsonio });
  for (const [area, door, install] of FEATURES) {
    install();
    contribute('actions', { area, fns: door });
  }
}

// Every command the header names is one of the front doors': a misspelt one stops the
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
