// Where the collaboration plugs in: the sharing list follows the project list, the
// publisher's notes sit under the author's sheet, the publisher's read-only view marks
// the sheet, and a publisher account enters its console.
import { S, on, contribute, onFirstUse } from '../core/index.js';
import { renderMyProjects, loadEditorNotesForProject } from './follows.js';
import { ecEnter, roDecorate, ecBackToCatalogue } from './console.js';
import { openCohorts } from './console.js';

// The sharing board and the administration come on first use.
const openCollab = onFirstUse(() => import('./board.js'), 'openCollab');
const openBoard = onFirstUse(() => import('./admin.js'), 'openBoard');

// The header's sharing, administration, cohorts and catalogue buttons; the presence
// indicator opens the sharing board too.
export const commands = {
  'collab.openCollab': openCollab,
  'collab.openBoard': openBoard,
  'collab.openCohorts': openCohorts,
  'collab.ecBackToCatalogue': ecBackToCatalogue,
};

export function install() {
  on('projects:changed', () => renderMyProjects());
  on('session:profile', ({ user, type }) => { if (type === 'editor') ecEnter(user); });
  // A publisher's new note on the open project shows at once.
  on('cloud:event', ({ ev, here }) => {
    if (!here || ev.type !== 'notif' || ev.kind !== 'editor_note') return;
    Promise.resolve().then(() => loadEditorNotesForProject(true)).catch(() => {});
  });
  contribute('editor.sheet', {
    order: 30,
    built() { if (!S.RO) loadEditorNotesForProject(); },
    // A publisher's own words are laid over the translated sheet.
    shown() { if (S.RO) roDecorate(); },
  });
}
