// The touch shell's working state.
export const mobileState = {
  _mobView: 'list', // the touch shell's screen: "list", "editor" or "notes"
  _mobCardId: null, // id of the card open in the touch editor
  _mobProj: null, // the project key the touch editor's card belongs to
  _mobSaveT: null, // the touch editor's pending delayed save
  _mobNewType: 'livre', // work type chosen in the touch shell's new-project sheet
};
