// The folder store's working state: the browser engine's handle and the open file's own fields.
export const storeState = {
  _dsDir: null, // linked folder's handle (browser directory-picker engine)
  _dsOpenId: null, // cloud id the open folder project's file carries, kept on write-back
  _dsOpenBase: null, // cloud time the open folder project's file was based on, kept on write-back
  _dsTimer: null, // pending delayed folder write
  _dsSince: null, // time of the first change that write owes (null: none owed)
  _dsSinceKey: null, // the project key that change was made under
};
