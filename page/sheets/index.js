// Front door of the sheets subsystem.
