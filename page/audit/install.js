// Where the audit plugs in: its button follows the role and the account, its pane is
// closed on another project and on signing out, its timeline follows the window and theme.
import { on, onFirstUse } from '../core/index.js';
import { renderAiBtn, aiStatus } from './common.js';
import { auditState } from './state.js';

// The pane, its views, runs and report come when the audit is first opened; until
// then there is nothing of a project in it to clear.
let _pane = null;
const pane = () => import('./pane.js').then((m) => (_pane = m));
const openAudit = onFirstUse(pane, 'openAudit');
const renderTimeline = onFirstUse(() => import('./timeline.js'), 'renderTimeline');

const RESIZE_MS = 200;

// The threads timeline is drawn to the pane's size and in the theme's colours.
function _timelineShown() {
  const tv = document.getElementById('aiTimeView');
  return document.body.classList.contains('audit-on') && tv && getComputedStyle(tv).display !== 'none';
}

// The header's audit button; a notice of a finished audit opens it too.
export const commands = {
  'audit.openAudit': openAudit,
};

export function install() {
  on('role:changed', () => renderAiBtn());
  // The audit pane never shows one project's results under another's title.
  on('project:loading', () => (_pane ? _pane.auditProjectChanged() : renderAiBtn()));
  on('session:profile', ({ type }) => {
    renderAiBtn();
    if (type !== 'editor') aiStatus();
  });
  on('session:left', () => {
    if (_pane) { _pane.auditSignedOut(); return; }
    auditState._aiEnabled = false;
    renderAiBtn();
  });
  on('theme:applied', () => { if (_timelineShown()) renderTimeline().catch((e) => console.error('[audit] frise', e)); });
  on('page:start', () => {
    let resizeT = null;
    window.addEventListener('resize', () => {
      clearTimeout(resizeT);
      resizeT = setTimeout(() => {
        if (!_timelineShown()) return;
        renderTimeline().catch((e) => console.error('[démarrage] frise', e));
      }, RESIZE_MS);
    });
  });
}
