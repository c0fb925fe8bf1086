// Front door of the mobile subsystem.
