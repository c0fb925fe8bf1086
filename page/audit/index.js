// Front door of the audit subsystem.
