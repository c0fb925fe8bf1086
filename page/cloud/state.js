// The cloud's working state that no other part reads.
export const cloudState = {
  pendingInvite: null, // invitation token from an e-mailed link
  PROJ_MEMBERS: [], // members of the open cloud project
  PRESENT: new Set(), // ids of the members present
};
