// Front door of the cloud subsystem.
