// The audit pane's own state: whether the account has it, the runs in flight, the filters.
export const auditState = {
  _aiEnabled: false, // the service offers the audit to this account
  _auditAbort: null, // cancel handle of the run started last
  _auditRuns: [], // runs in flight: {pair, ctl, pid}
  _auditSev: 'all', // findings severity filter
  _auditChar: '', // findings name filter
  _auditBig: false, // enlarged audit panel (nothing opens it)
  _auditPid: null, // cloud id the pane's content belongs to
};
