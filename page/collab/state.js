// The trainer cohorts' arms and the administration panel's view, for the page's life only.
export const collabState = {
  _cohDelArm: null, // user id of the learner armed for removal
  _cohDelArmT: null, // its lapse timer
  _cohDelSessArm: null, // id of the cohort armed for deletion
  _cohDelSessArmT: null, // its lapse timer
  _cohExpArm: null, // id of the cohort armed for expiry (administrators)
  _cohExpArmT: null, // its lapse timer
  _cohSeq: 0, // views started; only the latest one draws when its read answers
  _cohBusy: new Set(), // keys of the actions whose request is on its way (their buttons wait)
  _admData: null, // the last AdminStats answer
  _admTab: 'comptes', // the tab shown: "comptes" or "news"
  _admQ: '', // the accounts filter, lower case
  _admNews: { title: '', body: '' }, // the announcement being typed, kept across redraws
  _admSending: false, // an announcement is on its way: its button waits
};
