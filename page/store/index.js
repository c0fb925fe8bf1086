// Front door of the store subsystem.
