// Front door of the planning subsystem.
