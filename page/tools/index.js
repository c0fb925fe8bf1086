// Front door of the tools dock (focus timer, audio player, sources search, project
// notes, images) and of the resources shop: what other folders take of it.
export { dockHide } from './dock.js';
