// Front door of the store subsystem: the desktop folder store. No other folder takes
// anything of it: the header's project menu and the sign-in screen reach it through
// the commands its install.js lists.
