// Front door of the consistency audit: the pane, its stored results and its runs,
// against the cloud service's /ai routes, for the owner of an open cloud project.
// No other folder takes anything of it: the header's button and the bell's notices
// reach it through the commands its install.js lists.
