// Front door of the collaboration subsystem: the role on the open project and its rules,
// the boards, invitations, the publisher's views and the trainer space. No other folder
// takes anything of it: the header's buttons and the presence indicator reach it
// through the commands its install.js lists.
