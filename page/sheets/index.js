// Front door of the story sheets (the records of the open project: characters,
// objects, world, chronology; their dialogs, the chronology panel): what other
// folders take of them.
export { normChar, normObject, normTLE, curChars, curWorld } from './records.js';
