// Front door of the collaboration subsystem: the role on the open project and its rules.
// The boards, invitations, the publisher's views and the trainer space come with that subsystem.
import { S } from '../core/index.js';

export { ROLES, setRole, canStructure, isViewer } from './roles.js';
export {
  openCollab, closeCollab, collabTab, renderBoardCollab, boardLoadMembers, boardRevoke, boardCancel, boardResend,
  openBcInvite, closeBcInvite, submitBcInvite, copyLink, _roleLabel,
} from './board.js';

export {
  loadFollows, renderFollowers, renderFollowing, followRespond, followRevoke, renderMyProjects, setProjectShareMode,
  loadEditorNotesForProject, renderEditorNotesForCard, authorDelEdNote, _fstat, _edTypeLabel, _ednDate,
} from './follows.js';
export {
  openBoard, closeAdmin, renderBoardAdmin, _admLoadCredit, _usd, _admSize, admTab, admSearch, _admRenderComptes,
  _admRenderUsersTable, _admRenderNews, adminDeleteUser, adminBroadcast,
} from './admin.js';
export {
  ecEnter, ecReload, ecRenderFollowing, ecLoadCatalogue, ecRenderCatalogue, _ecFollowCtl, ecFollowAuthor, ecRevoke,
  ecOpenProject, roDecorate, roRenderEdNotes, roAddNote, ecLoadNotes, ecDelNote, ecBackToCatalogue,
} from './console.js';
export {
  openCohorts, closeCohorts, cohortListView, cohortCreate, cohortDetail, cohortAddStudents, cohortRelance, cohortRemove,
  cohortExpire, cohortDeleteSession, cohortBroadcast, cohortOpenProject, cohortNote,
} from './cohorts.js';
