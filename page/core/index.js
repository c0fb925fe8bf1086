// Front door of the workspace core: other subsystems import from here only.
export { S } from './state.js';
