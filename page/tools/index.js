// Front door of the tools subsystem.
