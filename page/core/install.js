// The core's commands the header's project menu calls. The core plugs into nothing:
// page/main.js runs its start-up steps and composes these with the features' commands.
import { newProject, delProject, openProjInfo } from './projects.js';
import { exportJSON, importJSON } from './jsonio.js';

export const commands = {
  'projects.newProject': newProject,
  'projects.openProjInfo': openProjInfo,
  'projects.delProject': delProject,
  'jsonio.exportJSON': exportJSON,
  'jsonio.importJSON': importJSON,
};
