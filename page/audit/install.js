// Where the audit plugs in: its button follows the role and the account, its pane is
// closed on another project and on signing out, its timeline follows the window and theme.
import { on } from '../core/index.js';
import { renderAiBtn, aiStatus, auditProjectChanged, auditSignedOut, openAudit } from './pane.js';
import { renderTimeline } from './timeline.js';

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
  on('project:loading', () => auditProjectChanged());
  on('session:profile', ({ type }) => {
    renderAiBtn();
    if (type !== 'editor') aiStatus();
  });
  on('session:left', () => auditSignedOut());
  on('theme:applied', () => { if (_timelineShown()) renderTimeline(); });
  on('page:start', () => {
    let resizeT = null;
    window.addEventListener('resize', () => {
      clearTimeout(resizeT);
      resizeT = setTimeout(() => {
        if (!_timelineShown()) return;
        try { renderTimeline(); } catch (e) { console.error('[démarrage] frise', e); }
      }, RESIZE_MS);
    });
  });
}
