// The role rule lives with the core, which asks it for every structure change; the
// collaboration views answer under their own front door too.
export { ROLES, setRole, canStructure, isViewer } from '../core/index.js';
