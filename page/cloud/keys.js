// Project keys and roles belong to the project model; the cloud answers them under
// its own front door too.
export { isCloudFile, curCloudId, roleForFile } from '../core/index.js';
