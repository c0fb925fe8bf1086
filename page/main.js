// Page entry and composition root. Module scripts run once the document is parsed, so
// the whole markup is there when the start-up sequence begins.
//
// The core (page/core) and the chrome (page/chrome) import no feature. Each feature
// plugs in through page/core/hooks.js: it listens to the core's moments, fills its
// slots, answers its questions; `install()` in its install.js says where. The features
// are installed here in this order, which is the order the listeners of one moment run
// in; every front door also lists its commands for the controls that name them.
//
// The start-up sequence (core/lifecycle.js startPage) then runs:
//   storage, migration, language, kit, pile, header   core
//   first list, editor and linked file                core
//   page:start       palette and theme (chrome), dock on the timer (tools), search field
//                    (planning), sync handlers (cloud), timeline on resize (audit)
//   local boot, header tracking, whole-page translation   core
//   page:translated  touch shell (mobile)
//   page:started     folder relink (store), stored session and e-mail links (cloud)
import { startPage } from './core/lifecycle.js';
import { contribute } from './core/hooks.js';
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

performance.mark('vellora:script');

installFeatures();
startPage();
