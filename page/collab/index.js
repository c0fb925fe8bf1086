// Front door of the collab subsystem.
