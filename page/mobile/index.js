// Front door of the touch shell, mounted at start when the stored view asks for it.
// No other folder takes anything of it.
