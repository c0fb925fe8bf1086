// Front door of the chrome subsystem.
